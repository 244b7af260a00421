/*
 * Works out which words could come next on a halsim command line. complete hands the words already
 * typed to place_of, which turns the command and the position into a Place: fixed keywords, kinds
 * of names, and whether a file name fits. add_names then expands each kind into the names the host
 * has at that moment, or the module files in the folders. The candidates are finally cut down to
 * those that start with the partial word, sorted and freed of duplicates. Nothing is cached
 * between calls, so newly loaded modules and new signals show up at once.
 */
#include "completion.h"

#include <halhost/host.h>

#include <algorithm>
#include <filesystem>

#include "session.h"

namespace halsim {
namespace {

// Settable, Values and Any are combinations, which add_names resolves by calling itself for their
// parts.
enum class Names {
    Commands,
    Pins,
    Signals,
    Params,
    Settable,  // what setp and getp take: pins and parameters
    Values,    // what wait, expect, trace and sample read: pins, signals and parameters
    Functs,
    Threads,
    Modules,
    Loaded,
    Any
};

// Appends to *out and leaves what is there, so several kinds and the keywords can share one list.
// Duplicates are allowed here, because complete removes them.
void add_names(Names names, const std::vector<std::string> &module_dirs,
               std::vector<std::string> *out) {
    switch (names) {
        case Names::Commands:
            for (const auto &name : Session::command_names()) {
                out->push_back(name);
            }
            break;
        case Names::Pins:
            for (const auto &pin : halhost::pins()) {
                out->push_back(pin.name());
            }
            break;
        case Names::Signals:
            for (const auto &signal : halhost::signals()) {
                out->push_back(signal.name());
            }
            break;
        case Names::Params:
            for (const auto &param : halhost::params()) {
                out->push_back(param.name());
            }
            break;
        case Names::Settable:
            add_names(Names::Pins, module_dirs, out);
            add_names(Names::Params, module_dirs, out);
            break;
        case Names::Values:
            add_names(Names::Settable, module_dirs, out);
            add_names(Names::Signals, module_dirs, out);
            break;
        case Names::Functs:
            for (const auto &funct : halhost::functs()) {
                out->push_back(funct.name());
            }
            break;
        case Names::Threads:
            for (const auto &thread : halhost::threads()) {
                out->push_back(thread.name);
            }
            break;
        case Names::Modules:
            // Offered whether or not a folder holds a file of that name.
            out->emplace_back("threads");
            for (const auto &dir : module_dirs) {
                std::error_code ec;
                // With the error code argument, a folder that is missing or cannot be opened
                // yields an empty range instead of an exception, and the search goes on with the
                // next one.
                for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
                    if (entry.path().extension() == ".so") {
                        // The stem is the name without its suffix: "lubrication_ostrel.so" is
                        // offered as "lubrication_ostrel". A module found in two folders is added
                        // twice.
                        out->push_back(entry.path().stem().string());
                    }
                }
            }
            break;
        case Names::Loaded:
            out->emplace_back("all");
            for (const auto &module : halhost::loaded_modules()) {
                out->push_back(module);
            }
            break;
        case Names::Any:
            // Through Values this also covers pins, parameters and signals. Commands and modules
            // stay out.
            for (const Names each : {Names::Values, Names::Functs, Names::Threads}) {
                add_names(each, module_dirs, out);
            }
            break;
    }
}

// A default Place offers nothing, and is the answer for positions that take a free value or no
// further word.
struct Place {
    bool file_name = false;
    std::vector<std::string> keywords;
    std::vector<Names> names;
};

// What the word at position `index` (1: the first after the command) of `command` is.
Place place_of(const std::vector<std::string> &before) {
    // Needs at least one word in before, which complete checks before calling.
    const std::string &command = before[0];
    // The command itself is counted, so the size is the position of the word being typed: after
    // "setp" alone it is 1.
    const std::size_t index = before.size();
    if (command == "setp" || command == "getp") {
        return index == 1 ? Place{false, {}, {Names::Settable}} : Place{};
    }
    if (command == "unlinkp" || command == "ptype") {
        return index == 1 ? Place{false, {}, {Names::Pins}} : Place{};
    }
    if (command == "sets" || command == "gets" || command == "delsig" || command == "stype") {
        return index == 1 ? Place{false, {}, {Names::Signals}} : Place{};
    }
    if (command == "linkps" || command == "linksp" || command == "linkpp") {
        // linkps takes the pin first and linksp the signal first. Comparing the two truth values
        // covers both: linksp at position 2 gives false == false, hence a pin. Later positions
        // count like the second, so the name after an arrow is completed too.
        const bool pin_here = command == "linkpp" || (command == "linkps") == (index == 1);
        return Place{
            false,
            index == 1 ? std::vector<std::string>{} : std::vector<std::string>{"=>", "<=", "<=>"},
            {pin_here ? Names::Pins : Names::Signals}};
    }
    if (command == "list") {
        return index == 1 ? Place{false, {"comp", "pin", "sig", "param", "funct", "thread"}, {}}
                          : Place{};
    }
    if (command == "net") {
        // Any number of pins may follow the signal, so every later position offers pins and
        // arrows.
        return index == 1 ? Place{false, {}, {Names::Signals}}
                          : Place{false, {"=>", "<=", "<=>"}, {Names::Pins}};
    }
    if (command == "newsig") {
        // Position 1 is the name of a signal yet to be made, so there is nothing to suggest for
        // it.
        return index == 2 ? Place{false, {"bit", "float"}, {}} : Place{};
    }
    if (command == "addf" || command == "delf") {
        return index == 1 ? Place{false, {}, {Names::Functs}}
                          : (index == 2 ? Place{false, {}, {Names::Threads}} : Place{});
    }
    if (command == "show") {
        if (index == 1) {
            return Place{
                false, {"comp", "pin", "sig", "param", "funct", "thread", "alias", "all"}, {}};
        }
        // Reading before[1] is valid because position 1 has returned above. Items without a kind
        // of their own, such as "alias" or "all", fall back to Any.
        const std::string &item = before[1];
        const Names names = item == "pin"      ? Names::Pins
                            : item == "sig"    ? Names::Signals
                            : item == "param"  ? Names::Params
                            : item == "funct"  ? Names::Functs
                            : item == "thread" ? Names::Threads
                                               : Names::Any;
        return index == 2 ? Place{false, {}, {names}} : Place{};
    }
    if (command == "loadrt") {
        return index == 1 ? Place{false, {}, {Names::Modules}} : Place{};
    }
    if (command == "unloadrt" || command == "unload") {
        return index == 1 ? Place{false, {}, {Names::Loaded}} : Place{};
    }
    if (command == "help") {
        return index == 1 ? Place{false, {}, {Names::Commands}} : Place{};
    }
    if (command == "source") {
        return Place{index == 1, {}, {}};
    }
    if (command == "trace-write") {
        return index == 1 ? Place{false, {"vcd", "svg"}, {}} : Place{index == 2, {}, {}};
    }
    if (command == "trace") {
        return Place{false, {"-q"}, {Names::Values}};
    }
    if (command == "sample") {
        // Options, then the file, then the names.
        std::size_t file_at = 1;
        // Finds where the file belongs after any options. With "sample -t" typed, file_at and
        // index are both 2, so a file is expected. Once the file is typed too, index is 3 and
        // names of values follow.
        while (file_at < before.size() && (before[file_at] == "-t" || before[file_at] == "-H")) {
            ++file_at;
        }
        return index == file_at ? Place{true, {"-t", "-H"}, {}} : Place{false, {}, {Names::Values}};
    }
    if (command == "wait" || command == "expect") {
        if (index == 1) {
            return Place{false, {}, {Names::Values}};
        }
        if (index == 2) {
            return Place{false, {"==", "!=", "<", "<=", ">", ">="}, {}};
        }
        // Position 3 is the value to compare with and gets no suggestion. Only wait goes on, with
        // "timeout" at position 4.
        return index == 4 && command == "wait" ? Place{false, {"timeout"}, {}} : Place{};
    }
    if (command == "run") {
        return index == 2 ? Place{false, {"cycles"}, {}} : Place{};
    }
    // A command not handled above still gets the names of host objects at every position.
    return Place{false, {}, {Names::Any}};
}

}  // namespace

Completion complete(const std::vector<std::string> &before, const std::string &partial,
                    const std::vector<std::string> &module_dirs) {
    // With no word typed yet, the partial word is the command itself.
    Place place = before.empty() ? Place{false, {}, {Names::Commands}} : place_of(before);
    std::vector<std::string> candidates = place.keywords;
    for (const Names names : place.names) {
        add_names(names, module_dirs, &candidates);
    }
    Completion result;
    // Where a file name may stand, a word with a leading '-' is an option.
    result.file_name = place.file_name && partial.rfind('-', 0) != 0;
    // The words stay empty here, leaving file names to the caller. At the file position of sample,
    // "-" therefore yields "-H" and "-t", while "o" yields only the flag.
    if (result.file_name) {
        return result;
    }
    for (const auto &word : candidates) {
        // An empty partial word matches every candidate, and a candidate shorter than the partial
        // word simply does not match.
        if (word.compare(0, partial.size(), partial) == 0) {
            result.words.push_back(word);
        }
    }
    // Sorting must come first, since unique drops only equal neighbours.
    std::sort(result.words.begin(), result.words.end());
    result.words.erase(std::unique(result.words.begin(), result.words.end()), result.words.end());
    return result;
}

}  // namespace halsim
