#include "trace.h"

#include "values.h"

namespace halsim {

std::string format_value(halhost::PinType type, double value) {
    switch (type) {
        case halhost::PinType::Bit:
            return format_bit(value != 0.0);
        case halhost::PinType::S32:
        case halhost::PinType::U32:
            return std::to_string(static_cast<long long>(value));
        case halhost::PinType::Float:
            break;
    }
    return format_float(value);
}

void Trace::add(const Probe &probe, bool quiet, std::int64_t now_ns) {
    for (auto &s : signals_) {
        if (s.probe.name() == probe.name()) {
            s.quiet = quiet;
            return;
        }
    }
    const double value = probe.read();
    signals_.push_back(TracedSignal{probe, quiet, now_ns, value, value});
}

bool Trace::contains(const std::string &name) const {
    for (const auto &s : signals_) {
        if (s.probe.name() == name) {
            return true;
        }
    }
    return false;
}

void Trace::mark(std::int64_t now_ns, const std::string &text) {
    if (!marks_.empty() && marks_.back().time_ns == now_ns) {
        marks_.back().text += " / " + text;
    } else if (marks_.size() < max_marks) {
        marks_.push_back(TraceMark{now_ns, text});
    }
}

void Trace::refresh() {
    for (auto &s : signals_) {
        s.probe.refresh();
    }
}

void Trace::record(std::int64_t now_ns, std::uint32_t index, double value, const Printer &print) {
    TracedSignal &s = signals_[index];
    s.last = value;
    if (!s.quiet && print) {
        print(now_ns, s, value);
    }
    changes_.add(Change{now_ns, index, value});
}

}  // namespace halsim
