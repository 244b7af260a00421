/*
 * Finds the writable address ranges of shared objects already loaded in this process and copies
 * them, with the HAL memory in use, to and from one flat buffer. Adding a module appends its
 * ranges to a list; sizing, saving and restoring walk that list in the same order, so the order of
 * adding fixes the snapshot layout. A snapshot therefore fits only the list it was saved with, and
 * the modules must stay loaded at the same addresses. Symbol lookup stands apart: it joins the
 * file's symbol table with the load address.
 */
#include "module_memory.h"

#include <elf.h>
#include <halhost/elf.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace state_search {
namespace {

// A module built with AddressSanitizer keeps poisoned red zones between its globals: the
// copies go byte by byte past the sanitizer, which would report them as overflows.
// Kept a loop (never turned into a call of memcpy, which the sanitizer intercepts).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEARCH_UNDER_CLANG_ASAN 1
#endif
#endif
#if defined(__clang__)
#define KEPT_A_LOOP clang::no_builtin("memcpy")
#else
#define KEPT_A_LOOP gnu::optimize("no-tree-loop-distribute-patterns")
#endif
[[gnu::no_sanitize_address, KEPT_A_LOOP]] void raw_copy(std::uint8_t *to, const std::uint8_t *from,
                                                        std::size_t size) {
#if defined(__SANITIZE_ADDRESS__) || defined(SEARCH_UNDER_CLANG_ASAN)
    for (std::size_t i = 0; i < size; ++i) {
        to[i] = from[i];
    }
#else
    std::memcpy(to, from, size);  // no red zones to step over: the fast copy
#endif
}

struct Search {
    std::string path;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable;  // [start, end)
    bool found = false;
    std::uintptr_t base = 0;
};

// Falls back to the path as given when it cannot be resolved, so the comparison in visit still has
// a string on both sides.
std::string real_path(const char *path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string(path);
}

// Returning 0 lets dl_iterate_phdr go on to the next object; 1 ends the walk at the match.
int visit(dl_phdr_info *info, std::size_t, void *data) {
    auto *search = static_cast<Search *>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0' ||
        real_path(info->dlpi_name) != search->path) {
        return 0;
    }
    search->found = true;
    search->base = info->dlpi_addr;
    std::uintptr_t relro_start = 0;
    std::uintptr_t relro_end = 0;
    // RELRO is looked up in a pass of its own, so the next loop does not depend on the order of
    // the program headers.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            relro_start = info->dlpi_addr + ph.p_vaddr;
            relro_end = relro_start + ph.p_memsz;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) {
            continue;
        }
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // The size in memory, not in the file, so that zero-initialised data is covered too.
        const std::uintptr_t end = start + ph.p_memsz;
        // The loader makes the RELRO part read-only after relocation; the page it ends
        // in stays writable, but nothing of the module's own state is below its end.
        if (relro_end > start && relro_start <= start) {
            // With a segment 0x3df0 to 0x4050 and RELRO 0x3df0 to 0x4000, 0x4000 to 0x4050 is
            // kept. A segment wholly inside RELRO ends up empty and is dropped below.
            start = std::min(end, relro_end);
        }
        if (start < end) {
            search->writable.emplace_back(start, end);
        }
    }
    return 1;
}

}  // namespace

bool ModuleMemory::add_module(const std::string &path, std::string *error) {
    Search search{real_path(path.c_str()), {}, false};
    dl_iterate_phdr(visit, &search);
    if (!search.found) {
        *error = "no loaded module at " + path;
        return false;
    }
    for (const auto &[start, end] : search.writable) {
        regions_.push_back(Region{reinterpret_cast<std::uint8_t *>(start), end - start});
    }
    return true;
}

void *ModuleMemory::symbol(const std::string &path, const std::string &name) {
    Search search{real_path(path.c_str()), {}, false};
    dl_iterate_phdr(visit, &search);
    const auto symbols = halhost::elf::section(path, ".symtab");
    const auto strings = halhost::elf::section(path, ".strtab");
    if (!search.found || !symbols || !strings) {
        return nullptr;
    }
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols->size(); at += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, symbols->data() + at, sizeof sym);
        if (sym.st_name < strings->size() && sym.st_shndx != SHN_UNDEF &&
            name == reinterpret_cast<const char *>(strings->data() + sym.st_name)) {
            // For a shared object st_value is relative to the load base, so the sum is the address
            // in this process.
            return reinterpret_cast<void *>(search.base + sym.st_value);
        }
    }
    return nullptr;
}

std::size_t ModuleMemory::size(std::size_t hal_top) const {
    std::size_t total = hal_top;
    for (const auto &r : regions_) {
        total += r.size;
    }
    return total;
}

void ModuleMemory::save(std::vector<std::uint8_t> &out) const {
    const auto hal = halhost::memory_in_use();
    out.resize(size(hal.size()));
    std::uint8_t *at = out.data();
    for (const auto &r : regions_) {
        raw_copy(at, r.start, r.size);
        at += r.size;
    }
    // HAL memory goes last, so the module regions keep their offsets however much of it is in use:
    // regions of 80 and 48 bytes put it at offset 128.
    raw_copy(at, hal.data(), hal.size());
}

// The snapshot carries no length: hal_top must be the HAL size it was saved with.
void ModuleMemory::restore(const std::uint8_t *snapshot, std::size_t hal_top) const {
    for (const auto &r : regions_) {
        raw_copy(r.start, snapshot, r.size);
        snapshot += r.size;
    }
    raw_copy(halhost::memory_in_use().data(), snapshot, hal_top);
}

}  // namespace state_search
