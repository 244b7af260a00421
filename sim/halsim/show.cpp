// show: the host's components, pins, signals, parameters, functions and threads in the
// columns, widths and order of the real halcmd, so that the two can be compared line by
// line. halsim's own figures (calls, cycles, simulated time) are given by 'counts'.
#include <fnmatch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "session.h"
#include "values.h"

namespace halsim {
namespace {

// A pattern with wildcards is a glob; a plain one matches names that begin with it.
bool matches(const std::string &pattern, const std::string &name) {
    // Commands given no pattern pass an empty string, and that selects every name.
    if (pattern.empty()) {
        return true;
    }
    // Only these three characters switch to fnmatch, which has to match the whole name: "and2.?"
    // takes "and2.0" but not "and2.0.in0", while plain "and2." takes both. With flags 0 a '*' also
    // runs across dots and slashes.
    if (pattern.find_first_of("*?[") != std::string::npos) {
        return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    }
    // The search position 0 confines rfind to the start of the name, so this is a prefix test and
    // not a search through the name.
    return name.rfind(pattern, 0) == 0;
}

// The attribute makes the compiler check each caller's arguments against its format. It stands on
// a separate declaration because GCC does not accept it in this place on a definition.
std::string line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char *format, ...) {
    // vsnprintf cuts at the buffer's size and always ends the text with a NUL, so at most 511
    // characters come back, whatever the lengths of the names put in.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// The arrow beside a pin: the way its data flows between pin and signal.
const char *arrow_of(halhost::Dir dir) {
    // There is no default label, so a compiler can warn when a new direction is added and not
    // handled here. The return after the switch serves a value outside the enumeration.
    switch (dir) {
        case halhost::Dir::In:
            return "<==";
        case halhost::Dir::Out:
            return "==>";
        case halhost::Dir::IO:
            return "<=>";
    }
    return "???";
}

// The same flow seen from the signal.
const char *signal_arrow_of(halhost::Dir dir) {
    // The mirror image of arrow_of: an In pin "p" on signal "s" shows as "p <== s" under the pins
    // and as "==> p" under the signal. The two switches have to be changed together.
    switch (dir) {
        case halhost::Dir::In:
            return "==>";
        case halhost::Dir::Out:
            return "<==";
        case halhost::Dir::IO:
            return "<=>";
    }
    return "???";
}

// Works for the host's types that have a name() method; components and threads carry a plain name
// field and are ordered in other ways. Names compare character by character, not by number, so
// "and2.10" comes before "and2.2".
template <typename T>
void sort_by_name(std::vector<T> &items) {
    std::sort(items.begin(), items.end(),
              [](const T &a, const T &b) { return a.name() < b.name(); });
}

}  // namespace

// A value in its column, as halcmd writes each type: 12 characters unless it needs more.
std::string halcmd_column(halhost::PinType type, double value) {
    // Each integer format adds up to the 12 characters: two blanks and ten digits for S32, two
    // blanks, "0x" and eight hex digits for U32, so 255 gives "  0x000000FF". A double holds every
    // 32-bit integer exactly, so the casts lose nothing; they go to long to agree with the 'l' in
    // the formats.
    switch (type) {
        case halhost::PinType::Bit:
            return line("%12s", value != 0.0 ? "TRUE" : "FALSE");
        case halhost::PinType::Float:
            return halcmd_float(value, true);
        case halhost::PinType::S32:
            return line("  %10ld", static_cast<long>(value));
        case halhost::PinType::U32:
            return line("  0x%08lX", static_cast<unsigned long>(value));
    }
    return "";
}

// The sections are separate ifs and not an else chain, so that "all" falls through every one of
// them, in the order they stand here. An item that no section recognises leaves known false and
// ends in the error.
void Session::cmd_show(const Words &w) {
    // A held-back count of repeated messages goes out first, so that it stands before the table
    // and not after it.
    flush_repeats();
    const std::string what = w.size() > 1 ? w[1] : "all";
    const std::string pattern = w.size() > 2 ? w[2] : "";
    const bool all = what == "all";
    bool known = all;
    if (all || what == "comp") {
        show_components(pattern);
        known = true;
    }
    if (all || what == "pin") {
        show_pins(pattern);
        known = true;
    }
    // The alias item has two parts with signals and parameters between them under "all": pin
    // aliases follow the pins, parameter aliases follow the parameters. Only the second part sets
    // known, which is enough as both have the same condition. The pattern is not passed on, so
    // aliases are listed in full.
    if (all || what == "alias") {
        show_aliases(true);
    }
    if (all || what == "sig" || what == "signal") {
        show_signals(pattern);
        known = true;
    }
    if (all || what == "param" || what == "parameter") {
        show_params(pattern);
        known = true;
    }
    if (all || what == "alias") {
        show_aliases(false);
        known = true;
    }
    if (all || what == "funct" || what == "function") {
        show_functs(pattern);
        known = true;
    }
    if (all || what == "thread") {
        show_threads(pattern);
        known = true;
    }
    if (!known) {
        fail("show: unknown item '" + what +
             "' (comp, pin, sig, param, funct, thread, alias or all)");
    }
}

// list TYPE [PATTERN]: the names on one line, each followed by a blank, as halcmd lists them.
void Session::cmd_list(const Words &w) {
    // The type is read without a length check, so the command's min_words has to be at least 2.
    const std::string &what = w[1];
    const std::string pattern = w.size() > 2 ? w[2] : "";
    std::vector<std::string> names;
    if (what == "comp") {
        for (const auto &comp : components_newest_first()) {
            names.push_back(comp.name);
        }
    } else if (what == "pin") {
        for (const auto &pin : halhost::pins()) {
            names.push_back(pin.name());
        }
    } else if (what == "sig" || what == "signal") {
        for (const auto &signal : halhost::signals()) {
            names.push_back(signal.name());
        }
    } else if (what == "param" || what == "parameter") {
        for (const auto &param : halhost::params()) {
            names.push_back(param.name());
        }
    } else if (what == "funct" || what == "function") {
        for (const auto &funct : halhost::functs()) {
            names.push_back(funct.name());
        }
    } else if (what == "thread") {
        // The host's list is turned round in a local copy, which gives the same order as
        // show_threads.
        auto threads = halhost::threads();
        std::reverse(threads.begin(), threads.end());
        for (const auto &thread : threads) {
            names.push_back(thread.name);
        }
    } else {
        fail("list: unknown type '" + what + "' (comp, pin, sig, param, funct or thread)");
    }
    // Components and threads keep the newest-first order they were collected in; sorting them here
    // would lose it. The other types are put in name order.
    if (what != "comp" && what != "thread") {
        std::sort(names.begin(), names.end());
    }
    // Comes after the type has been checked, so an unknown type fails before this command writes
    // anything.
    flush_repeats();
    for (const auto &name : names) {
        if (matches(pattern, name)) {
            out() << name << ' ';
        }
    }
    // Written even when no name matched, so the answer is then an empty line.
    out() << '\n';
}

// The host's components and halcmd's own, newest first, as the real host keeps them.
std::vector<halhost::ComponentInfo> Session::components_newest_first() const {
    auto comps = halhost::components();
    // halcmd's own entry is not in the host's list and is added to the local copy only. The sort
    // below then places it by its id among the others.
    comps.push_back({halcmd_ids_.id(), halcmd_ids_.name(), true});
    std::sort(comps.begin(), comps.end(),
              [](const halhost::ComponentInfo &a, const halhost::ComponentInfo &b) {
                  return a.id > b.id;
              });
    return comps;
}

void Session::show_components(const std::string &pattern) {
    out() << "Loaded HAL Components:\n"
          << "ID      Type  Name                                            PID   State\n";
    for (const auto &comp : components_newest_first()) {
        if (!matches(pattern, comp.name)) {
            continue;
        }
        // halcmd's own row is recognised by id, not by name. It alone shows a process id; the RT
        // rows fill the same five columns with an empty string, so that State stays aligned.
        if (comp.id == halcmd_ids_.id()) {
            out() << line(" %5d  %-4s  %-47s %5d %s\n", comp.id, "User", comp.name.c_str(),
                          halcmd_ids_.pid(), "ready");
        } else {
            out() << line(" %5d  %-4s  %-47s %-5s %s\n", comp.id, "RT", comp.name.c_str(), "",
                          comp.ready ? "ready" : "initializing");
        }
    }
    out() << '\n';
}

void Session::show_pins(const std::string &pattern) {
    out() << "Component Pins:\n"
          << "Owner   Type  Dir         Value  Name\n";
    auto pins = halhost::pins();
    sort_by_name(pins);
    for (const auto &pin : pins) {
        if (!matches(pattern, pin.name())) {
            continue;
        }
        // The widths follow the heading: 1+5+2 puts the type at column 8 under "Type", and
        // 5+1+3+2+12 more ends the value at column 31, under the end of "Value". A change to
        // either the heading or the format needs the other changed too.
        std::string text = line(" %5d  %-5s %-3s  %s  %s", pin.owner(),
                                halhost::type_name(pin.type()), halhost::dir_name(pin.dir()),
                                halcmd_column(pin.type(), pin.get()).c_str(), pin.name().c_str());
        // An unlinked pin has an empty signal name and its line ends after the pin's own name. The
        // link is appended outside line(), so it does not count towards that function's buffer.
        if (!pin.signal().empty()) {
            text += std::string(" ") + arrow_of(pin.dir()) + " " + pin.signal();
        }
        out() << text << '\n';
    }
    out() << '\n';
}

// The pins' or the parameters' aliases, by alias.
void Session::show_aliases(bool of_pins) {
    out() << (of_pins ? "Pin Aliases:\n" : "Parameter Aliases:\n")
          << " Alias                                            Original Name\n";
    // Pairs sort by their first member, the alias, which is why name() goes in first. An empty
    // original_name() marks an item without an alias, and it is left out.
    std::vector<std::pair<std::string, std::string>> aliases;
    if (of_pins) {
        for (const auto &pin : halhost::pins()) {
            if (!pin.original_name().empty()) {
                aliases.emplace_back(pin.name(), pin.original_name());
            }
        }
    } else {
        for (const auto &param : halhost::params()) {
            if (!param.original_name().empty()) {
                aliases.emplace_back(param.name(), param.original_name());
            }
        }
    }
    std::sort(aliases.begin(), aliases.end());
    for (const auto &[alias, original] : aliases) {
        out() << line(" %-48s %s\n", alias.c_str(), original.c_str());
    }
    out() << '\n';
}

// Each signal with its pins in name order, an arrow showing the way data flows.
void Session::show_signals(const std::string &pattern) {
    out() << "Signals:\n"
          << "Type          Value  Name     (linked to)\n";
    auto signals = halhost::signals();
    sort_by_name(signals);
    for (const auto &signal : signals) {
        if (!matches(pattern, signal.name())) {
            continue;
        }
        // Type and value take 5+2+12 = 19 characters, so the value ends under the end of "Value"
        // and the name starts under "Name".
        out() << line("%-5s  %s  %s\n", halhost::type_name(signal.type()),
                      halcmd_column(signal.type(), signal.get()).c_str(), signal.name().c_str());
        // The signal holds only the names of its pins, so each pin is looked up again below to get
        // its direction for the arrow. The pattern applies to the signal's name; once it matches,
        // all its pins are listed.
        auto names = signal.pins();
        std::sort(names.begin(), names.end());
        for (const auto &name : names) {
            const auto pin = halhost::find_pin(name);
            out() << "                         " << signal_arrow_of(pin.dir()) << ' ' << name
                  << '\n';
        }
    }
    out() << '\n';
}

void Session::show_params(const std::string &pattern) {
    out() << "Parameters:\n"
          << "Owner   Type  Dir         Value  Name\n";
    auto params = halhost::params();
    sort_by_name(params);
    for (const auto &param : params) {
        if (matches(pattern, param.name())) {
            // Same columns as in show_pins, but the direction comes from param_dir_name, as
            // parameters have their own set of directions. There is no link to append, so the line
            // is complete in one call.
            out() << line(" %5d  %-5s %-3s  %s  %s\n", param.owner(),
                          halhost::type_name(param.type()), halhost::param_dir_name(param.dir()),
                          halcmd_column(param.type(), param.get()).c_str(), param.name().c_str());
        }
    }
    out() << '\n';
}

void Session::show_functs(const std::string &pattern) {
    auto functs = halhost::functs();
    sort_by_name(functs);
    out() << "Exported Functions:\n"
          << "Owner   CodeAddr  Arg       FP   Users  Name\n";
    for (const auto &funct : functs) {
        if (matches(pattern, funct.name())) {
            // The owner is padded with zeros here, unlike in the other tables: 7 prints as 00007.
            // The argument is a pointer, taken through uintptr_t to an integer that %08lx can
            // print; eight digits is a minimum, and a longer address widens the column.
            out() << line(" %05d  %s  %08lx  %-3s  %5d   %s\n", funct.owner(),
                          funct.code_address().c_str(),
                          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(funct.arg())),
                          funct.uses_fp() ? "YES" : "NO", funct.users(), funct.name().c_str());
        }
    }
    out() << '\n';
}

// Newest first, as the real host keeps them.
void Session::show_threads(const std::string &pattern) {
    out() << "Realtime Threads:\n"
          << "     Period  FP     Name               (     Time, Max-Time )\n";
    auto threads = halhost::threads();
    std::reverse(threads.begin(), threads.end());
    for (const auto &thread : threads) {
        if (!matches(pattern, thread.name)) {
            continue;
        }
        // The period is cast to long long because the type behind int64_t differs between
        // platforms, while %lld needs exactly this one.
        out() << line("%11lld  %-3s  %20s ( %8ld, %8ld )\n",
                      static_cast<long long>(thread.period_ns), thread.uses_fp ? "YES" : "NO",
                      thread.name.c_str(), static_cast<long>(thread.time),
                      static_cast<long>(thread.tmax));
        // Numbering starts again at 1 for each thread and follows the order of the thread's own
        // list, so these names must not be sorted. The pattern selects threads only, not the
        // functions below them.
        int position = 1;
        for (const auto &name : thread.functs) {
            out() << line("%19d %s\n", position++, name.c_str());
        }
    }
    out() << '\n';
}

// counts [PATTERN]: what halcmd's show has no column for: the simulated time, how many
// periods each thread has run and how often each function has been called.
void Session::cmd_counts(const Words &w) {
    const std::string pattern = w.size() > 1 ? w[1] : "";
    flush_repeats();
    auto threads = halhost::threads();
    std::reverse(threads.begin(), threads.end());
    auto functs = halhost::functs();
    sort_by_name(functs);
    // One width serves both tables, so their number columns line up. It grows to the longest name
    // among all threads and functions, matching or not, so a pattern does not move the columns. It
    // is an int because the '*' in the formats takes one.
    int width = 8;  // "Function"
    for (const auto &thread : threads) {
        width = std::max(width, static_cast<int>(thread.name.size()));
    }
    for (const auto &funct : functs) {
        width = std::max(width, static_cast<int>(funct.name().size()));
    }
    out() << "Simulated time: " << format_time(now_ns_, time_decimals_) << " s, threads "
          << (running_ ? "running" : "stopped") << '\n'
          << line("%-*s  %20s\n", width, "Thread", "Cycles");
    for (const auto &thread : threads) {
        if (matches(pattern, thread.name)) {
            // Twenty places hold the largest 64-bit count, 18446744073709551615, so the column
            // does not overflow.
            out() << line("%-*s  %20llu\n", width, thread.name.c_str(),
                          static_cast<unsigned long long>(thread.cycles));
        }
    }
    out() << line("%-*s  %20s\n", width, "Function", "Calls");
    for (const auto &funct : functs) {
        if (matches(pattern, funct.name())) {
            out() << line("%-*s  %20llu\n", width, funct.name().c_str(),
                          static_cast<unsigned long long>(funct.calls()));
        }
    }
    out() << '\n';
}

// status [lock|mem|all]: the lock, and what HAL holds (this host's memory, not the
// real host's shared memory, so its figures differ from halcmd's).
void Session::cmd_status(const Words &w) {
    const std::string what = w.size() > 1 ? w[1] : "all";
    // Checked before any output, so a wrong word prints no part of the status. The two sections
    // below each exclude only the other's word, which lets "all" through both.
    if (what != "lock" && what != "mem" && what != "all") {
        fail("status: '" + what + "' is not lock, mem or all");
    }
    flush_repeats();
    if (what != "mem") {
        out() << "HAL locking status:\n"
              << line("  current lock value %d (%02x)\n", lock_, static_cast<unsigned>(lock_));
        if (lock_ == 0) {
            out() << "  HAL_LOCK_NONE - nothing is locked\n";
        }
        // Each bit is tested by itself, so one lock value can give several lines: lock_tune is 1|2
        // = 3 and prints the LOAD and CONFIG lines. With lock_all, 255, all four lines appear; the
        // bits above lock_run show only in the number printed first.
        static const std::pair<int, const char *> bits[] = {
            {lock_load, "  HAL_LOCK_LOAD    - loading of new components is locked\n"},
            {lock_config, "  HAL_LOCK_CONFIG  - link and addf is locked\n"},
            {lock_params, "  HAL_LOCK_PARAMS  - setting params is locked\n"},
            {lock_run, "  HAL_LOCK_RUN     - running/stopping HAL is locked\n"}};
        for (const auto &[bit, text] : bits) {
            if ((lock_ & bit) != 0) {
                out() << text;
            }
        }
    }
    if (what != "lock") {
        // There is no list of aliases to ask for its size, so they are counted as show_aliases
        // finds them: pins and parameters with an original name.
        std::size_t aliases = 0;
        for (const auto &pin : halhost::pins()) {
            aliases += pin.original_name().empty() ? 0 : 1;
        }
        for (const auto &param : halhost::params()) {
            aliases += param.original_name().empty() ? 0 : 1;
        }
        // The zeros for recycled items are fixed text. The component figure is the host's own list
        // without halcmd's entry, so it is one less than the rows of an unfiltered "show comp".
        // The sizes are std::size_t, which is what %zu expects.
        out() << "HAL memory status\n"
              << line("  used/total shared memory:   %zu/%zu\n", halhost::memory_used(),
                      halhost::default_memory_limit)
              << line("  active/recycled components: %zu/0\n", halhost::components().size())
              << line("  active/recycled pins:       %zu/0\n", halhost::pins().size())
              << line("  active/recycled parameters: %zu/0\n", halhost::params().size())
              << line("  active/recycled aliases:    %zu/0\n", aliases)
              << line("  active/recycled signals:    %zu/0\n", halhost::signals().size())
              << line("  active/recycled functions:  %zu/0\n", halhost::functs().size())
              << line("  active/recycled threads:    %zu/0\n", halhost::threads().size());
    }
}

}  // namespace halsim
