// The whole state of modules loaded into our host, saved and put back in one process:
// the writable bytes of each module's own image (its file-level records and flags) and
// all of HAL memory (the instance records, the pin values, what setup allocated). The
// modules' code runs unchanged; nothing of theirs needs to know it is being saved.
#pragma once

#include <halhost/host.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace state_search {

class ModuleMemory {
public:
    // Adds the writable, non-RELRO bytes of the loaded shared object at this path (as it
    // was opened). False with *error when no loaded object has that path.
    bool add_module(const std::string &path, std::string *error);

    // The address of a symbol of the module's own symbol table (file-level variables
    // included), or null when the file has none of that name (or is stripped).
    static void *symbol(const std::string &path, const std::string &name);

    // Bytes a snapshot takes: every module region, then HAL memory up to `hal_top`.
    std::size_t size(std::size_t hal_top) const;

    // Copies the regions and HAL memory in use into out (resized to size()).
    void save(std::vector<std::uint8_t> &out) const;
    // Puts a snapshot back; its HAL bookkeeping must be put back first (see MemoryState).
    void restore(const std::uint8_t *snapshot, std::size_t hal_top) const;

private:
    struct Region {
        std::uint8_t *start;
        std::size_t size;
    };
    std::vector<Region> regions_;
};

}  // namespace state_search
