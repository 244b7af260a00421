// show: the host's components, pins, signals, functions and threads in the column
// layout integrators know from halcmd.
#include <fnmatch.h>

#include <cstdarg>
#include <cstdio>

#include "session.h"
#include "values.h"

namespace halsim {
namespace {

// A pattern with wildcards is a glob; a plain one matches names that begin with it.
bool matches(const std::string &pattern, const std::string &name) {
    if (pattern.empty()) {
        return true;
    }
    if (pattern.find_first_of("*?[") != std::string::npos) {
        return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    }
    return name.rfind(pattern, 0) == 0;
}

std::string pin_value(const halhost::Pin &pin) {
    return pin.type() == halhost::PinType::Bit ? format_bit(pin.get_bit())
                                               : format_float(pin.get_float());
}

std::string signal_value(const halhost::Signal &signal) {
    return signal.type() == halhost::PinType::Bit ? format_bit(signal.get_bit())
                                                  : format_float(signal.get_float());
}

const char *arrow_of(halhost::Dir dir) {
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

std::string line(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

void Session::cmd_show(const Words &w) {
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
    if (all || what == "sig" || what == "signal") {
        show_signals(pattern);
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
        fail("show: unknown item '" + what + "' (comp, pin, sig, funct, thread or all)");
    }
}

void Session::show_components(const std::string &pattern) {
    out() << "Loaded HAL Components:\n"
          << "ID      Type  Name                                      State\n";
    for (const auto &comp : halhost::components()) {
        if (matches(pattern, comp.name)) {
            out() << line("%5d   RT    %-40s  %s\n", comp.id, comp.name.c_str(),
                          comp.ready ? "ready" : "initializing");
        }
    }
    out() << '\n';
}

void Session::show_pins(const std::string &pattern) {
    out() << "Component Pins:\n"
          << "Owner   Type  Dir         Value  Name\n";
    for (const auto &pin : halhost::pins()) {
        if (!matches(pattern, pin.name())) {
            continue;
        }
        std::string text =
            line("%5d   %-5s %-5s %12s  %s", pin.owner(), halhost::type_name(pin.type()),
                 halhost::dir_name(pin.dir()), pin_value(pin).c_str(), pin.name().c_str());
        if (!pin.signal().empty()) {
            text += std::string(" ") + arrow_of(pin.dir()) + " " + pin.signal();
        }
        out() << text << '\n';
    }
    out() << '\n';
}

void Session::show_signals(const std::string &pattern) {
    out() << "Signals:\n"
          << "Type          Value  Name     (linked to)\n";
    for (const auto &signal : halhost::signals()) {
        if (!matches(pattern, signal.name())) {
            continue;
        }
        out() << line("%-5s %13s  %s\n", halhost::type_name(signal.type()),
                      signal_value(signal).c_str(), signal.name().c_str());
        // The writer first, then the readers, as the data flows.
        const std::string writer = signal.writer();
        if (!writer.empty()) {
            out() << "                         <== " << writer << '\n';
        }
        for (const auto &name : signal.pins()) {
            if (name == writer) {
                continue;
            }
            const auto pin = halhost::find_pin(name);
            out() << "                         "
                  << (pin && pin.dir() == halhost::Dir::IO ? "<=> " : "==> ") << name << '\n';
        }
    }
    out() << '\n';
}

void Session::show_functs(const std::string &pattern) {
    out() << "Exported Functions:\n"
          << "Owner   FP   Reent  Calls       Time(ns)  Tmax(ns)  Thread            Name\n";
    for (const auto &funct : halhost::functs()) {
        if (!matches(pattern, funct.name())) {
            continue;
        }
        const std::string thread = funct.thread();
        out() << line("%5d   %-4s %-5s %10llu %9lld %9lld  %-16s  %s\n", funct.owner(),
                      funct.uses_fp() ? "YES" : "NO", funct.reentrant() ? "YES" : "NO",
                      static_cast<unsigned long long>(funct.calls()),
                      static_cast<long long>(funct.time_ns()),
                      static_cast<long long>(funct.tmax_ns()),
                      thread.empty() ? "-" : thread.c_str(), funct.name().c_str());
    }
    out() << '\n';
}

void Session::show_threads(const std::string &pattern) {
    out() << "Realtime Threads (" << format_time(now_ns_, time_decimals_) << " s simulated, "
          << (running_ ? "running" : "stopped") << "):\n"
          << "     Period  FP     Cycles  Name\n";
    for (const auto &thread : halhost::threads()) {
        if (!matches(pattern, thread.name)) {
            continue;
        }
        out() << line("%11lld  YES %9llu  %s\n", static_cast<long long>(thread.period_ns),
                      static_cast<unsigned long long>(thread.cycles), thread.name.c_str());
        int position = 1;
        for (const auto &name : thread.functs) {
            out() << line("              %2d %s\n", position++, name.c_str());
        }
    }
    out() << '\n';
}

}  // namespace halsim
