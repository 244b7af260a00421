// VCD writer: header with scopes and identifiers, initial values, then changes in time
// order (the trace records them in that order already).
#include <map>
#include <vector>

#include "trace_files.h"
#include "values.h"

namespace halsim {
namespace {

// Short identifiers from the printable characters, as VCD asks.
std::string identifier(std::size_t index) {
    std::string id;
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index > 0);
    return id;
}

// A reference or scope name as VCD reads it, one token of printable ASCII: blanks,
// control bytes and every byte from 0x80 up as \xHH.
std::string vcd_name(const std::string &name) {
    std::string text;
    for (const char c : printable_ascii(name)) {
        if (c == ' ') {
            text += "\\x20";
        } else {
            text += c;
        }
    }
    return text;
}

void write_value(std::ostream &out, const TracedSignal &s, const std::string &id, double value) {
    if (s.probe.type() == halhost::PinType::Bit) {
        out << (value != 0.0 ? '1' : '0') << id << '\n';
    } else {
        out << 'r' << format_float(value) << ' ' << id << '\n';
    }
}

}  // namespace

void write_vcd(std::ostream &out, const Trace &trace, std::int64_t end_ns) {
    const auto &signals = trace.signals();
    out << "$version halsim $end\n$timescale 1ns $end\n";
    // Pins by component prefix; signals together.
    std::map<std::string, std::vector<std::size_t>> scopes;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        const std::string &name = signals[i].probe.name();
        const std::size_t dot = name.find('.');
        const bool pin = signals[i].probe.is_pin() || dot != std::string::npos;
        scopes[pin && dot != std::string::npos ? name.substr(0, dot) : "signals"].push_back(i);
    }
    for (const auto &[scope, members] : scopes) {
        out << "$scope module " << vcd_name(scope) << " $end\n";
        for (const std::size_t i : members) {
            const std::string &name = signals[i].probe.name();
            const std::size_t dot = name.find('.');
            const std::string local =
                scope != "signals" && dot != std::string::npos ? name.substr(dot + 1) : name;
            if (signals[i].probe.type() == halhost::PinType::Bit) {
                out << "$var wire 1 " << identifier(i) << ' ' << vcd_name(local) << " $end\n";
            } else {
                out << "$var real 64 " << identifier(i) << ' ' << vcd_name(local) << " $end\n";
            }
        }
        out << "$upscope $end\n";
    }
    out << "$enddefinitions $end\n";

    // Signals traced later than the start are shown from the start with their value then.
    std::int64_t current = 0;
    out << "#0\n$dumpvars\n";
    for (std::size_t i = 0; i < signals.size(); ++i) {
        write_value(out, signals[i], identifier(i), signals[i].initial);
    }
    out << "$end\n";
    trace.changes().for_each([&](const Change &change) {
        if (change.time_ns != current) {
            out << '#' << change.time_ns << '\n';
            current = change.time_ns;
        }
        write_value(out, signals[change.index], identifier(change.index), change.value);
    });
    if (end_ns > current) {
        out << '#' << end_ns << '\n';
    }
}

}  // namespace halsim
