// Minimal reader for 64-bit little-endian ELF shared objects: section contents, the
// dynamic symbol table and the needed libraries. Every offset is checked against the
// file size before it is used. Our own rather than libelf: three lookups in files that
// must be native shared objects need no library beside the host's (nor in halsim's
// package), and the errors say what the loader's user needs to know. The fuzz target
// elf_reader_fuzzer holds it against libelf on hostile files.
#include <elf.h>
#include <fcntl.h>
#include <halhost/elf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

namespace halhost::elf {
namespace {

// The file mapped, not read: a module is looked at before it is loaded, and a file of
// gigabytes that is no module must cost no more than one that is.
class Mapping {
public:
    // Takes over a region that mmap returned; the size must be the mapped length, since the
    // destructor unmaps with it. Copying is deleted so that the region is unmapped once.
    Mapping(const void *data, std::size_t size) : data_(data), size_(size) {}
    ~Mapping() { munmap(const_cast<void *>(data_), size_); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(data_); }
    std::size_t size() const { return size_; }

private:
    const void *data_;
    std::size_t size_;
};

// A view of a mapped file. The raw pointers lead into the mapping, which the shared pointer keeps
// alive for as long as a copy of the File exists. Results that outlive the File must therefore be
// copied out, as the lookups below do with vectors and strings.
struct File {
    std::shared_ptr<Mapping> mapping;
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    const Elf64_Shdr *sections = nullptr;
    std::size_t section_count = 0;
    const char *section_names = nullptr;
    std::size_t section_names_size = 0;
};

// A null error means the caller does not want the text; the failure itself shows in the empty
// optional.
void set_error(std::string *error, const std::string &text) {
    if (error != nullptr) {
        *error = text;
    }
}

// Subtracts rather than adds, because offset + size could wrap around. In a file of 100 bytes,
// offset 90 with size 20 fails as 20 > 10. An offset near the top of the 64-bit range fails the
// first test, so the subtraction cannot go below zero.
bool in_file(const File &file, std::uint64_t offset, std::uint64_t size) {
    return offset <= file.size && size <= file.size - offset;
}

// A section's bytes as they are in the file, when they lie in it uncompressed (a
// compressed section's bytes are not its contents).
bool contents_in_file(const File &file, const Elf64_Shdr &section) {
    // A SHT_NOBITS section, such as .bss, takes up no room in the file, so its offset and size
    // describe no bytes to read.
    return section.sh_type != SHT_NOBITS && (section.sh_flags & SHF_COMPRESSED) == 0 &&
           in_file(file, section.sh_offset, section.sh_size);
}

#if defined(__x86_64__)
// The machine this host is built for. A module for another one could not be loaded into this
// process, so open() refuses it; -1 turns that check off.
constexpr int own_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int own_machine = EM_AARCH64;
#elif defined(__riscv)
constexpr int own_machine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int own_machine = EM_PPC64;
#else
constexpr int own_machine = -1;  // not checked
#endif

std::string machine_name(int machine) {
    switch (machine) {
        case EM_X86_64:
            return "x86-64";
        case EM_AARCH64:
            return "AArch64";
        case EM_RISCV:
            return "RISC-V";
        case EM_PPC64:
            return "64-bit PowerPC";
        default:
            return "machine number " + std::to_string(machine);
    }
}

// Closes the descriptor however open() leaves.
struct Descriptor {
    int fd;
    ~Descriptor() {
        // Negative when ::open failed, and then there is nothing to close.
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Goes from cheap checks to costly ones: the kind of file, the header, then the mapping and the
// section table. A returned File has a section table and a section name table that lie inside the
// file. The other sections are not checked here, so a caller must pass each one through
// contents_in_file before reading its bytes.
std::optional<File> open(const std::string &path, std::string *error) {
    File file;
    std::error_code ec;
    // Asked before opening, because opening a FIFO for reading would wait for a writer.
    if (!std::filesystem::is_regular_file(path, ec)) {
        set_error(error, path + ": not a regular file");
        return std::nullopt;
    }
    const Descriptor in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    // Asked again of the open descriptor, since the path may by now lead to another file. The size
    // used below thus belongs to the file that is read and mapped.
    if (in.fd < 0 || fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        set_error(error, path + ": cannot open");
        return std::nullopt;
    }
    // The header first, read: whether the rest is worth mapping.
    Elf64_Ehdr header{};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The order matters: the header fields are looked at only after the file has proved long
    // enough and the whole header has been read.
    if (size < sizeof header || pread(in.fd, &header, sizeof header, 0) != sizeof header ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        set_error(error, path + ": not a 64-bit little-endian ELF file");
        return std::nullopt;
    }
    // The dynamic loader loads only the current version (in both places the header
    // gives it), and libelf reads no other.
    const unsigned version =
        header.e_ident[EI_VERSION] != EV_CURRENT ? header.e_ident[EI_VERSION] : header.e_version;
    // Holds the identification bytes' version if that is not the current one, otherwise the header
    // field's. So only a file with both current gets past, and the message names the one that is
    // wrong.
    if (version != EV_CURRENT) {
        set_error(error, path + ": ELF version " + std::to_string(version) + ", not the current " +
                             std::to_string(EV_CURRENT));
        return std::nullopt;
    }
    if (own_machine >= 0 && header.e_machine != own_machine) {
        set_error(error, path + ": an ELF file for " + machine_name(header.e_machine) +
                             ", not for this machine (" + machine_name(own_machine) + ")");
        return std::nullopt;
    }
    // Matters where size_t is narrower than 64 bits: the length given to mmap would be cut short.
    if (size > std::numeric_limits<std::size_t>::max()) {
        set_error(error, path + ": too large");
        return std::nullopt;
    }
    // The mapping stays valid after the descriptor is closed on return. The size is not zero,
    // which mmap would refuse, because the file holds at least a header.
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.fd, 0);
    if (data == MAP_FAILED) {
        set_error(error, path + ": cannot map: " + std::strerror(errno));
        return std::nullopt;
    }
    file.mapping = std::make_shared<Mapping>(data, size);
    file.data = file.mapping->data();
    file.size = file.mapping->size();
    // The table is used in place as an array of Elf64_Shdr, so the entry size must match and the
    // offset must be aligned. The product cannot overflow, as e_shnum has 16 bits: at most 65535 *
    // 64 bytes. A file with no sections fails the last test, since no name table index is below 0.
    if (header.e_shentsize != sizeof(Elf64_Shdr) ||
        !in_file(file, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)) ||
        header.e_shoff % alignof(Elf64_Shdr) != 0 || header.e_shstrndx >= header.e_shnum) {
        set_error(error, path + ": bad section header table");
        return std::nullopt;
    }
    file.sections = reinterpret_cast<const Elf64_Shdr *>(file.data + header.e_shoff);
    file.section_count = header.e_shnum;
    const Elf64_Shdr &names = file.sections[header.e_shstrndx];
    if (!contents_in_file(file, names)) {
        set_error(error, path + ": bad section name table");
        return std::nullopt;
    }
    file.section_names = reinterpret_cast<const char *>(file.data + names.sh_offset);
    file.section_names_size = names.sh_size;
    return file;
}

// The table need not end in a zero byte, so the search stops at its end: a table of 4 bytes
// holding a zero and then "abc" gives "abc" for offset 1. An offset outside the table gives an
// empty string, not an error.
std::string string_at(const char *table, std::size_t size, std::size_t offset) {
    if (offset >= size) {
        return "";
    }
    return std::string(table + offset, strnlen(table + offset, size - offset));
}

// Reserved indexes that symbols carry, such as SHN_ABS, normally lie above the section count and
// so get an empty name too.
std::string section_name(const File &file, std::size_t index) {
    if (index == 0 || index >= file.section_count) {
        return "";
    }
    return string_at(file.section_names, file.section_names_size, file.sections[index].sh_name);
}

// The first of that type; entry 0 of the table is no section.
const Elf64_Shdr *find_section(const File &file, std::uint32_t type) {
    for (std::size_t i = 1; i < file.section_count; ++i) {
        if (file.sections[i].sh_type == type) {
            return &file.sections[i];
        }
    }
    return nullptr;
}

}  // namespace

// Returns a copy of the bytes, because the mapping goes away with the File on return.
std::optional<std::vector<std::uint8_t>> section(const std::string &path, const std::string &name,
                                                 std::string *error) {
    auto file = open(path, error);
    if (!file) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < file->section_count; ++i) {
        const Elf64_Shdr &sec = file->sections[i];
        if (section_name(*file, i) != name) {
            continue;
        }
        // The first section of that name decides: if its contents cannot be read from the file, a
        // later one of the same name is not tried.
        if (!contents_in_file(*file, sec)) {
            set_error(error, path + ": section " + name + " has no contents in the file");
            return std::nullopt;
        }
        const auto *begin = file->data + sec.sh_offset;
        return std::vector<std::uint8_t>(begin, begin + sec.sh_size);
    }
    set_error(error, path + ": no section " + name);
    return std::nullopt;
}

// Splits at zero bytes and drops empty strings, so padding between strings leaves no entries: "a",
// two zeros and "b" give "a" and "b". A last string without its zero byte is kept.
std::vector<std::string> strings_of(const std::vector<std::uint8_t> &bytes) {
    std::vector<std::string> list;
    std::string current;
    for (const auto byte : bytes) {
        if (byte == 0) {
            if (!current.empty()) {
                list.push_back(current);
            }
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    if (!current.empty()) {
        list.push_back(current);
    }
    return list;
}

// Lists undefined symbols as well, marked as such, so a caller can see both what the object offers
// and what it wants from others.
std::optional<std::vector<Symbol>> dynamic_symbols(const std::string &path, std::string *error) {
    auto file = open(path, error);
    if (!file) {
        return std::nullopt;
    }
    const Elf64_Shdr *dynsym = find_section(*file, SHT_DYNSYM);
    // sh_link is the index of the string table that holds the names, so it is checked before it is
    // used. The entry size and the remainder are checked because the loop below steps through the
    // table by sizeof(Elf64_Sym).
    if (dynsym == nullptr || dynsym->sh_link >= file->section_count ||
        dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_size % sizeof(Elf64_Sym) != 0 ||
        !contents_in_file(*file, *dynsym)) {
        set_error(error, path + ": no usable dynamic symbol table");
        return std::nullopt;
    }
    const Elf64_Shdr &strtab = file->sections[dynsym->sh_link];
    if (!contents_in_file(*file, strtab)) {
        set_error(error, path + ": bad dynamic string table");
        return std::nullopt;
    }
    const char *strings = reinterpret_cast<const char *>(file->data + strtab.sh_offset);
    std::vector<Symbol> list;
    const std::size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is reserved and describes no symbol.
    for (std::size_t i = 1; i < count; ++i) {
        Elf64_Sym sym;
        // Copied out because this section's offset was not checked for alignment, as the section
        // header table's was.
        std::memcpy(&sym, file->data + dynsym->sh_offset + i * sizeof sym, sizeof sym);
        const bool defined = sym.st_shndx != SHN_UNDEF;
        // A symbol can be defined and still have no section name, as an absolute one does.
        const std::string sec =
            defined && sym.st_shndx < file->section_count ? section_name(*file, sym.st_shndx) : "";
        list.push_back(
            Symbol{string_at(strings, strtab.sh_size, sym.st_name), defined, sec, sym.st_size});
    }
    return list;
}

std::optional<std::vector<std::string>> needed_libraries(const std::string &path,
                                                         std::string *error) {
    auto file = open(path, error);
    if (!file) {
        return std::nullopt;
    }
    const Elf64_Shdr *dynamic = find_section(*file, SHT_DYNAMIC);
    if (dynamic == nullptr || dynamic->sh_link >= file->section_count ||
        dynamic->sh_size % sizeof(Elf64_Dyn) != 0 || !contents_in_file(*file, *dynamic)) {
        set_error(error, path + ": no dynamic section");
        return std::nullopt;
    }
    const Elf64_Shdr &strtab = file->sections[dynamic->sh_link];
    if (!contents_in_file(*file, strtab)) {
        set_error(error, path + ": bad dynamic string table");
        return std::nullopt;
    }
    const char *strings = reinterpret_cast<const char *>(file->data + strtab.sh_offset);
    std::vector<std::string> list;
    const std::size_t count = dynamic->sh_size / sizeof(Elf64_Dyn);
    // Starts at 0, unlike the loops over sections and symbols: the first dynamic entry is a real
    // one, and often a DT_NEEDED.
    for (std::size_t i = 0; i < count; ++i) {
        Elf64_Dyn entry;
        std::memcpy(&entry, file->data + dynamic->sh_offset + i * sizeof entry, sizeof entry);
        // DT_NULL ends the array; the section may be longer than what is in use.
        if (entry.d_tag == DT_NULL) {
            break;
        }
        if (entry.d_tag == DT_NEEDED) {
            // For this tag the value is an offset into the string table. The names keep the order
            // they have in the file.
            list.push_back(string_at(strings, strtab.sh_size, entry.d_un.d_val));
        }
    }
    return list;
}

}  // namespace halhost::elf
