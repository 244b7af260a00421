// Reading a module's shared-object file without running it: named sections and the
// dynamic symbol table. Used by the loader and by tests of the module records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halhost::elf {

struct Symbol {
    std::string name;
    bool defined;         // defined in this file (not an undefined reference)
    std::string section;  // name of the section it lies in, empty when undefined
    std::uint64_t size;
};

// The bytes of the section with that name, or nothing when the file has none or is
// not a 64-bit little-endian ELF file (*error then says why).
std::optional<std::vector<std::uint8_t>> section(const std::string &path, const std::string &name,
                                                 std::string *error = nullptr);

// The NUL-terminated strings of a section, in order.
std::vector<std::string> strings_of(const std::vector<std::uint8_t> &bytes);

// All dynamic symbols (.dynsym) of the file, in table order.
std::optional<std::vector<Symbol>> dynamic_symbols(const std::string &path,
                                                   std::string *error = nullptr);

// The DT_NEEDED entries of the file.
std::optional<std::vector<std::string>> needed_libraries(const std::string &path,
                                                         std::string *error = nullptr);

}  // namespace halhost::elf
