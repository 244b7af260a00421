// The halcmd language: modules, threads, functions, signals and pin values.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "script_input.h"
#include "session.h"
#include "values.h"

namespace halsim {
namespace {

// Only the whole word counts, and callers either skip an arrow or check where it stands. Its
// direction is not compared with the directions of the pins.
bool is_arrow(const std::string &word) {
    return word == "=>" || word == "<=" || word == "<=>";
}

// -1 is the failure modules return without a reason (LinuxCNC's own do), not EPERM.
std::string code_text(int code) {
    std::string text = std::to_string(code);
    // Codes from -2 down to -4095 are read as negated errno values, so -2 gains the system's text
    // for error 2. Positive codes, -1 and anything from -4096 down stay bare numbers.
    if (code < -1 && code > -4096) {
        text += std::string(" (") + std::strerror(-code) + ")";
    }
    return text;
}

// A type in any letter case, as halcmd reads it (BIT, Float).
bool parse_type(const std::string &word, halhost::PinType *type) {
    static const std::pair<const char *, halhost::PinType> types[] = {
        {"bit", halhost::PinType::Bit},
        {"float", halhost::PinType::Float},
        {"s32", halhost::PinType::S32},
        {"u32", halhost::PinType::U32}};
    for (const auto &[name, value] : types) {
        if (strcasecmp(word.c_str(), name) == 0) {
            *type = value;
            return true;
        }
    }
    return false;
}

// cmd_source compares this with the size of locations_ before it opens the next file.
constexpr int max_source_depth = 16;
// 1000 seconds. It fits a signed 64-bit integer, so load_threads can cast an accepted period
// without loss.
constexpr std::uint64_t max_period_ns = 1000000000000;

}  // namespace

void Session::cmd_loadrt(const Words &w) {
    const std::string &name = w[1];
    halcmd_ids_.program_starts(true);  // rtapi_app
    std::string saved_args;
    for (std::size_t i = 2; i < w.size(); ++i) {
        saved_args += w[i] + ' ';
    }
    if (name == "threads") {
        Words plain;
        for (const auto &word : w) {
            plain.push_back(unquoted(word));
        }
        load_threads(plain);
        loadrt_args_[name] = saved_args;
        return;
    }
    std::string error;
    // The real host reads module parameters without their quotes (names="a b" is a b).
    std::vector<std::string> args;
    for (std::size_t i = 2; i < w.size(); ++i) {
        args.push_back(unquoted(w[i]));
    }
    const int code = halhost::load_module(name, options_.module_dirs, &error, args);
    if (code != 0) {
        const std::string prefix = "module '" + name + "': ";
        if (error.rfind(prefix, 0) == 0) {
            error.erase(0, prefix.size());
        }
        if (error.find("rtapi_app_main failed") != std::string::npos) {
            error = "rtapi_app_main failed with code " + code_text(code);
        }
        std::error_code ignored;
        if (code == -ENOENT && !std::filesystem::exists("/etc/linuxcnc/rtapi.conf", ignored)) {
            error +=
                "; LinuxCNC's stock components (and2, not, estop_latch, ...) come from "
                "LinuxCNC, which is not installed here (apt-get install linuxcnc-uspace)";
        }
        fail("loadrt " + name + ": " + error);
    }
    loadrt_args_[name] = saved_args;
    // Traces and samples of this module's pins, from before an unload, follow it again.
    refresh_probes();
}

// loadrt threads name1=servo-thread period1=1000000 [name2=... period2=...]
namespace {

// A value as getp and gets print it.
std::string halcmd_value(halhost::PinType type, double value) {
    return type == halhost::PinType::Float ? halcmd_float(value, false) : format_value(type, value);
}

}  // namespace

void Session::load_threads(const Words &w) {
    struct Request {
        std::string name;
        std::int64_t period_ns = 0;
        bool uses_fp = true;
    };
    std::map<int, Request> requests;
    for (std::size_t i = 2; i < w.size(); ++i) {
        const std::size_t equals = w[i].find('=');
        const std::string key = w[i].substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : w[i].substr(equals + 1);
        std::size_t digits = key.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(key[digits - 1]))) {
            --digits;
        }
        const std::string word = key.substr(0, digits);
        const auto index = parse_count(key.substr(digits));
        if (equals == std::string::npos || !index || *index < 1 || *index > 3 ||
            (word != "name" && word != "period" && word != "fp")) {
            fail("loadrt threads: '" + w[i] +
                 "' is not nameN=NAME, periodN=NS or fpN=0|1 (N 1 to 3)");
        }
        Request &request = requests[static_cast<int>(*index)];
        if (word == "name") {
            request.name = value;
        } else if (word == "period") {
            const auto period = parse_count(value);
            const bool digits_only =
                !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            if ((!period && !digits_only) || (period && *period == 0)) {
                fail("loadrt threads: '" + w[i] + "' needs a period in nanoseconds above 0");
            }
            if (!period || *period > max_period_ns) {
                fail("loadrt threads: '" + w[i] + "' is longer than the longest period, " +
                     std::to_string(max_period_ns) + " ns (" + format_duration(max_period_ns) +
                     ")");
            }
            request.period_ns = static_cast<std::int64_t>(*period);
        } else if (const auto fp = parse_bit(value)) {
            request.uses_fp = *fp;
        } else {
            fail("loadrt threads: '" + w[i] + "' needs 0 or 1");
        }
    }
    // As the real threads module: the first thread is always made, thread1 at 1 ms
    // unless named or timed otherwise; a second or third one only with both its name
    // and its period.
    Request &first = requests[1];
    if (first.name.empty()) {
        first.name = "thread1";
    }
    if (first.period_ns == 0) {
        first.period_ns = 1000000;
    }
    std::erase_if(requests, [](const auto &entry) {
        return entry.second.name.empty() || entry.second.period_ns == 0;
    });
    // The real host's threads module shows as a component of that name, and loads once.
    const auto comps = halhost::components();
    if (std::any_of(comps.begin(), comps.end(),
                    [](const halhost::ComponentInfo &c) { return c.name == "threads"; })) {
        fail("loadrt threads: threads are loaded already; 'unloadrt threads' takes them away");
    }
    const int id = hal_init("threads");
    if (id < 0) {
        fail("loadrt threads: hal_init failed with code " + code_text(id));
    }
    hal_ready(id);
    // A thread the host refuses takes the ones made before it along, as a module that
    // fails to load leaves nothing behind.
    std::vector<std::string> made;
    for (const auto &[index, request] : requests) {
        if (halhost::new_thread(request.name, request.period_ns, request.uses_fp) != 0) {
            // A copy: deleting the threads made before may set the host's error anew.
            // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
            const std::string error = halhost::last_error();
            for (const auto &name : made) {
                halhost::delete_thread(name);
            }
            hal_exit(id);
            refresh_threads();
            fail("loadrt threads: " + error);
        }
        made.push_back(request.name);
    }
    refresh_threads();
}

// The threads of 'loadrt threads' go with its component when it is unloaded.
void Session::unload_threads() {
    for (const auto &thread : halhost::threads()) {
        halhost::delete_thread(thread.name);
    }
    for (const auto &comp : halhost::components()) {
        if (comp.name == "threads") {
            hal_exit(comp.id);
        }
    }
    running_ = false;
    loadrt_args_.erase("threads");
    refresh_threads();
}

void Session::cmd_unloadrt(const Words &w) {
    const auto comps = halhost::components();
    const bool threads_loaded =
        std::any_of(comps.begin(), comps.end(),
                    [](const halhost::ComponentInfo &c) { return c.name == "threads"; });
    std::vector<std::string> modules;
    if (w[1] == "all") {
        modules = halhost::loaded_modules();
        std::reverse(modules.begin(), modules.end());
    } else if (w[1] == "threads" && threads_loaded) {
        halcmd_ids_.program_starts(false);
        unload_threads();
        refresh_probes();
        return;
    } else {
        const auto loaded = halhost::loaded_modules();
        if (std::find(loaded.begin(), loaded.end(), w[1]) == loaded.end()) {
            fail(w[0] + ": module '" + w[1] + "' is not loaded");
        }
        modules.push_back(w[1]);
    }
    // rtapi_app runs once for each module.
    for (const auto &module : modules) {
        halcmd_ids_.program_starts(false);
        halhost::unload_module(module);
        loadrt_args_.erase(module);
    }
    if (w[1] == "all" && threads_loaded) {
        halcmd_ids_.program_starts(false);
        unload_threads();
    }
    refresh_probes();
}

// addf FUNCT THREAD [POSITION]: as halcmd reads it, POSITION is a whole number from its
// first digits on; 1 is first, -1 last, -2 before the last and so on.
void Session::cmd_addf(const Words &w) {
    // Used when no POSITION is given: the function goes last. A missing thread is then left for
    // add_funct to refuse.
    int position = -1;
    if (w.size() == 4) {
        const auto threads = halhost::threads();
        const auto thread =
            std::find_if(threads.begin(), threads.end(),
                         [&](const halhost::ThreadInfo &t) { return t.name == w[2]; });
        if (thread == threads.end()) {
            fail("addf: thread '" + w[2] + "' does not exist");
        }
        // '2x' reads as 2, and text without leading digits reads as 0 and is refused below. A
        // number too large for the type is clamped by strtoll to its limit, which the range test
        // then refuses.
        const long long value = std::strtoll(w[3].c_str(), nullptr, 10);
        const auto count = static_cast<long long>(thread->functs.size());
        if (value == 0) {
            fail("addf: position '" + w[3] + "' is not a position (1 is first, -1 last)");
        }
        // One place more than the present count is allowed, for adding at the end: with 3
        // functions, 1 to 4 and -1 to -4 are valid.
        if (value > count + 1 || value < -(count + 1)) {
            fail("addf: position '" + w[3] + "' is too " + (value > 0 ? "high" : "low") +
                 ": thread '" + w[2] + "' has " + std::to_string(count) +
                 (count == 1 ? " function" : " functions"));
        }
        // Turns a place counted from the end into one counted from the front. With 3 functions, -1
        // becomes 4, -2 becomes 3 and -4 becomes 1. The range test above keeps the cast to int
        // from losing anything.
        position = static_cast<int>(value > 0 ? value : count + 2 + value);
    }
    if (halhost::add_funct(w[1], w[2], position) != 0) {
        fail("addf: " + halhost::last_error());
    }
}

void Session::cmd_delf(const Words &w) {
    if (halhost::remove_funct(w[1], w[2]) != 0) {
        fail("delf: " + halhost::last_error());
    }
}

// net SIGNAL PIN [ARROW] PIN...: everything is checked before anything is linked, so a
// refused net changes nothing.
void Session::cmd_net(const Words &w) {
    const std::string &signal_name = w[1];
    // Catches a forgotten signal name: in 'net PIN1 => PIN2' the first word is a pin, and linking
    // would otherwise go on with a signal of that name.
    if (is_arrow(signal_name) || halhost::find_pin(signal_name)) {
        fail("net: '" + signal_name + "' is not a signal name; net SIGNAL PIN...");
    }
    link_pins("net " + signal_name, signal_name, w, 2);
}

// linkpp PIN1 [ARROW] PIN2: a new signal named like the first pin, linking both.
void Session::cmd_linkpp(const Words &w) {
    // With four words the middle one must be an arrow; link_pins would otherwise take it as a
    // third pin.
    if (w.size() == 4 && !is_arrow(w[2])) {
        fail("usage: linkpp PIN1 [=>|<=|<=>] PIN2");
    }
    if (halhost::find_signal(w[1])) {
        fail("linkpp: signal '" + w[1] + "' exists already");
    }
    // Called for its check alone. link_pins skips arrows, so 'linkpp => PIN' would otherwise reach
    // new_signal with '=>' as the name.
    existing_pin(w[1]);
    link_pins("linkpp", w[1], w, 1);
}

// linkps PIN [ARROW] SIGNAL and linksp SIGNAL [ARROW] PIN: one pin to a signal that exists.
void Session::cmd_linkps(const Words &w) {
    if (w.size() == 4 && !is_arrow(w[2])) {
        fail(std::string("usage: ") + (w[0] == "linkps" ? "linkps PIN [=>|<=|<=>] SIGNAL"
                                                        : "linksp SIGNAL [=>|<=|<=>] PIN"));
    }
    // Both commands are brought to one pin and one signal here. Taking the last word with back()
    // works with or without an arrow between them.
    const bool pin_first = w[0] == "linkps";
    const std::string &pin = pin_first ? w[1] : w.back();
    const std::string &signal = pin_first ? w.back() : w[1];
    // link_pins creates a signal it does not find, so this check is what makes a mistyped signal
    // name an error.
    existing_signal(signal);
    link_pins(w[0], signal, {w[0], pin}, 1);
}

void Session::cmd_alias(const Words &w) {
    if (w[1] != "pin" && w[1] != "param") {
        fail("alias: '" + w[1] + "' is not pin or param");
    }
    const int result =
        w[1] == "pin" ? halhost::alias_pin(w[2], w[3]) : halhost::alias_param(w[2], w[3]);
    if (result != 0) {
        fail("alias: " + halhost::last_error());
    }
}

void Session::cmd_unalias(const Words &w) {
    if (w[1] != "pin" && w[1] != "param") {
        fail("unalias: '" + w[1] + "' is not pin or param");
    }
    const int result = w[1] == "pin" ? halhost::unalias_pin(w[2]) : halhost::unalias_param(w[2]);
    if (result != 0) {
        fail("unalias: " + halhost::last_error());
    }
}

void Session::cmd_delsig(const Words &w) {
    existing_signal(w[1]);
    halhost::delete_signal(w[1]);
    // Runs after the deletion, so traces and samples are matched against the signals that remain.
    refresh_probes();
}

void Session::cmd_stype(const Words &w) {
    const auto signal = existing_signal(w[1]);
    // Comes before the write to out(), as in ptype, getp and gets; a new command that prints
    // should keep this order.
    flush_repeats();
    out() << halhost::type_name(signal.type()) << '\n';
}

void Session::cmd_ptype(const Words &w) {
    halhost::PinType type = halhost::PinType::Bit;
    // Parameters are looked up before pins, as in setp and getp, so all three commands settle on
    // the same item for a given name.
    if (const auto param = halhost::find_param(w[1])) {
        type = param.type();
    } else if (const auto pin = halhost::find_pin(w[1])) {
        type = pin.type();
    } else {
        fail("ptype: no pin or parameter '" + w[1] + "'");
    }
    flush_repeats();
    out() << halhost::type_name(type) << '\n';
}

// The pins named by the words from `first` on (arrows skipped) to a signal, made if new.
void Session::link_pins(const std::string &what, const std::string &signal_name, const Words &w,
                        std::size_t first) {
    // Empty when the name is new, and tested as such further down. From here to new_signal the
    // code only reads the host and gathers what it needs to judge the whole set of pins.
    auto signal = halhost::find_signal(signal_name);
    std::vector<halhost::Pin> pins;
    for (std::size_t i = first; i < w.size(); ++i) {
        if (is_arrow(w[i])) {
            continue;
        }
        // Gives a clearer message than an unknown pin would. A pin of that name wins, which
        // matters because linkpp makes signals named like pins.
        if (!halhost::find_pin(w[i]) && halhost::find_signal(w[i])) {
            fail(what + ": '" + w[i] + "' is a signal, not a pin");
        }
        pins.push_back(existing_pin(w[i]));
    }
    if (pins.empty()) {
        fail(what + ": no pin to link");
    }
    // A new signal takes the type of the first pin, so the others must match it. front() is valid
    // because an empty list was refused above.
    const halhost::PinType type = signal ? signal.type() : pins.front().type();
    // writer and io_pin are updated as the pins are checked, so clashes among the pins of one
    // command are found as well as clashes with pins already on the signal.
    std::string writer = signal ? signal.writer() : "";
    std::string io_pin;
    if (signal) {
        for (const auto &name : signal.pins()) {
            if (halhost::find_pin(name).dir() == halhost::Dir::IO) {
                io_pin = name;
            }
        }
    }
    for (const auto &pin : pins) {
        if (pin.type() != type) {
            fail(what + ": pin '" + pin.name() + "' is " + halhost::type_name(pin.type()) +
                 ", the signal is " + halhost::type_name(type));
        }
        const std::string linked = pin.signal();
        // A pin already on this very signal is accepted, so the same net line can be given again.
        if (!linked.empty() && linked != signal_name) {
            fail(what + ": pin '" + pin.name() + "' is already linked to signal '" + linked + "'");
        }
        // For a new signal, 'net s a.out b.out' records a.out as the writer and then refuses
        // b.out. Comparing names lets one output be listed twice.
        if (pin.dir() == halhost::Dir::Out && linked.empty()) {
            if (!writer.empty() && writer != pin.name()) {
                fail(what + ": signal would have two writers, '" + writer + "' and '" + pin.name() +
                     "'");
            }
            writer = pin.name();
        }
        if (pin.dir() == halhost::Dir::IO) {
            io_pin = pin.name();
        }
        // I/O pins may share a signal with each other but not with an output. Testing after each
        // pin finds the clash whichever kind comes first.
        if (!writer.empty() && !io_pin.empty()) {
            fail(what + ": output '" + writer + "' and I/O pin '" + io_pin +
                 "' cannot share a signal");
        }
    }
    if (!signal && halhost::new_signal(signal_name, type) != 0) {
        fail(what + ": " + halhost::last_error());
    }
    // The handle was looked up before new_signal ran and is not renewed, so it still tells that
    // the signal was new.
    if (!signal) {
        refresh_probes();  // a trace or sample of that name may follow the new signal
    }
    for (const auto &pin : pins) {
        if (halhost::link(pin.name(), signal_name) != 0) {
            fail(what + ": " + halhost::last_error());
        }
    }
}

void Session::cmd_newsig(const Words &w) {
    halhost::PinType type = halhost::PinType::Bit;
    if (!parse_type(w[2], &type)) {
        fail("newsig: unknown type '" + w[2] + "' (bit, float, s32 or u32" +
             (strcasecmp(w[2].c_str(), "port") == 0
                  ? "; halsim has no port signals, which only stream components use)"
                  : ")"));
    }
    if (halhost::new_signal(w[1], type) != 0) {
        fail("newsig: " + halhost::last_error());
    }
    refresh_probes();  // a trace or sample of that name may follow the new signal
}

void Session::cmd_unlinkp(const Words &w) {
    // Called for its check alone, so an unknown name is refused before the host is asked to unlink
    // it.
    existing_pin(w[1]);
    halhost::unlink(w[1]);
}

// setp NAME VALUE: an input pin that no signal drives, or a read-write parameter.
void Session::cmd_setp(const Words &w) {
    if (const auto param = halhost::find_param(w[1])) {
        if (param.dir() != halhost::ParamDir::RW) {
            fail("setp: parameter '" + param.name() + "' is read-only");
        }
        param.set(parse_value_for(param.type(), w[2], "parameter '" + param.name() + "'"));
        return;
    }
    // Tested apart from existing_pin so that the message can say the name is no parameter either.
    if (!halhost::find_pin(w[1])) {
        fail("setp: no pin or parameter '" + w[1] + "'");
    }
    const auto pin = existing_pin(w[1]);
    if (pin.dir() == halhost::Dir::Out) {
        fail("setp: pin '" + pin.name() + "' is an output; only its component writes it");
    }
    if (!pin.signal().empty()) {
        fail("setp: pin '" + pin.name() + "' is linked to signal '" + pin.signal() +
             "'; use sets on the signal");
    }
    pin.set(parse_value_for(pin.type(), w[2], "pin '" + pin.name() + "'"));
}

void Session::cmd_sets(const Words &w) {
    const auto signal = existing_signal(w[1]);
    // A signal with an output pin on it belongs to that pin; only a signal without a writer can be
    // set by hand.
    if (!signal.writer().empty()) {
        fail("sets: signal '" + signal.name() + "' is written by '" + signal.writer() + "'");
    }
    signal.set(parse_value_for(signal.type(), w[2], "signal '" + signal.name() + "'"));
}

void Session::cmd_getp(const Words &w) {
    double value = 0.0;
    halhost::PinType type = halhost::PinType::Bit;
    if (const auto param = halhost::find_param(w[1])) {
        value = param.get();
        type = param.type();
    } else if (const auto pin = halhost::find_pin(w[1])) {
        value = pin.get();
        type = pin.type();
    } else {
        fail("getp: no pin or parameter '" + w[1] + "'");
    }
    flush_repeats();
    out() << halcmd_value(type, value) << '\n';
}

void Session::cmd_gets(const Words &w) {
    const auto signal = existing_signal(w[1]);
    flush_repeats();
    out() << halcmd_value(signal.type(), signal.get()) << '\n';
}

// As halcmd's lock: a command that the lock covers is refused.
void Session::check_lock(const std::string &command) const {
    // The lock bit each command needs clear.
    static const std::pair<const char *, int> needs[] = {
        {"loadrt", lock_load},    {"unloadrt", lock_load},  {"unload", lock_load},
        {"net", lock_config},     {"newsig", lock_config},  {"delsig", lock_config},
        {"linkps", lock_config},  {"linksp", lock_config},  {"linkpp", lock_config},
        {"unlinkp", lock_config}, {"addf", lock_config},    {"delf", lock_config},
        {"alias", lock_config},   {"unalias", lock_config}, {"setp", lock_params},
        {"sets", lock_params},    {"start", lock_run},      {"stop", lock_run}};
    int bit = 0;
    for (const auto &[name, needed] : needs) {
        if (command == name) {
            bit = needed;
        }
    }
    if ((lock_ & bit) != 0) {
        fail(command + ": HAL is locked (" +
             std::string(bit == lock_load     ? "loading and unloading"
                         : bit == lock_config ? "linking and addf"
                         : bit == lock_params ? "setting values"
                                              : "running and stopping") +
             "); 'unlock' lets it");
    }
}

// lock [none|tune|all], unlock [tune|all]: all when not said; another word changes
// nothing, as in halcmd.
void Session::cmd_lock(const Words &w) {
    const std::string level = w.size() > 1 ? w[1] : "all";
    const bool unlock = w[0] == "unlock";
    const int bits = level == "all"    ? lock_all
                     : level == "tune" ? lock_tune
                     : level == "none" ? 0
                                       : -1;
    if (bits < 0 || (unlock && level == "none")) {
        return;
    }
    lock_ = unlock ? lock_ & ~bits : (level == "none" ? 0 : lock_ | bits);
}

// LinuxCNC's own tests ask for exact periods before they make threads; halsim's periods
// are always exact, so it is said as halcmd says it and changes nothing.
void Session::cmd_setexact(const Words &) {
    if (!halhost::threads().empty()) {
        fail("HAL_LIB: Cannot run 'setexact' after a thread has been created");
    }
    out().flush();
    err() << printable(where(locations_.back())) +
                 ": Warning: HAL_LIB: HAL will pretend that the exact base period requested is "
                 "possible (in halsim every period is exact)\n";
}

void Session::cmd_start(const Words &) {
    if (threads_.empty()) {
        fail("start: there is no thread; add one with 'loadrt threads'");
    }
    // Only sets the flag; no period runs inside this command.
    running_ = true;
}

void Session::cmd_stop(const Words &) {
    // Threads and their functions stay as they are, so a later 'start' needs nothing loaded again.
    running_ = false;
}

// A relative path is looked for next to the file that sources it first (in the file root
// only, when the script is confined to one).
void Session::cmd_source(const Words &w) {
    if (locations_.size() > max_source_depth) {
        fail("source: files nested more than " + std::to_string(max_source_depth) + " deep");
    }
    std::filesystem::path path(w[1]);
    if (!options_.file_root.empty()) {
        path = confined_path(w[1], "source");
    } else if (path.is_relative() && !locations_.empty()) {
        const auto beside = std::filesystem::path(locations_.back().file).parent_path() / path;
        std::error_code ignored;
        if (std::filesystem::exists(beside, ignored)) {
            path = beside;
        }
    }
    std::string error;
    const auto input = ScriptInput::open(path.string(), &error);
    if (!input) {
        check_interrupt();  // the open, cut short
        fail("source: cannot read '" + w[1] + "': " + error);
    }
    std::istream file(input.get());
    if (!run_stream(file, path.lexically_normal().string(), input->finite()) &&
        (options_.stop_on_error || interrupted_)) {
        throw AlreadyReported{};
    }
}

}  // namespace halsim
