// What Tab may complete in a halsim command line: command names first, then the names the
// command takes at that place (pins, signals, functions, threads, modules, keywords).
#pragma once

#include <string>
#include <vector>

namespace halsim {

struct Completion {
    bool file_name = false;          // the word is a file name: complete from the disk
    std::vector<std::string> words;  // the candidates that begin with the partial word
};

// before: the words of the line before the one being completed; partial: its start.
// module_dirs: where loadrt looks, for module names.
Completion complete(const std::vector<std::string> &before, const std::string &partial,
                    const std::vector<std::string> &module_dirs);

}  // namespace halsim
