/*
 * Keeps the traced probes, their changes and the script's marks. add() gives a probe its place in
 * signals_, and both index_ and each recorded Change refer to it by that place, so the order must
 * hold for the whole run. observe() compares each live probe with its last value and hands the
 * differences to record().
 */
#include "trace.h"

#include "values.h"

namespace halsim {

std::string format_value(halhost::PinType type, double value) {
    switch (type) {
        case halhost::PinType::Bit:
            return format_bit(value != 0.0);
        case halhost::PinType::S32:
        case halhost::PinType::U32:
            // The cast drops any fraction, and long long holds the full range of both types, so
            // 4294967295 prints without a sign.
            return std::to_string(static_cast<long long>(value));
        case halhost::PinType::Float:
            break;
    }
    return format_float(value);
}

void Trace::add(const Probe &probe, bool quiet, std::int64_t now_ns) {
    if (const auto at = index_.find(probe.name()); at != index_.end()) {
        signals_[at->second].quiet = quiet;
        return;
    }
    const double value = probe.read();
    signals_.push_back(TracedSignal{probe, quiet, now_ns, value, value});
    // The two containers must agree: if the map insertion throws, the new signal is taken back, or
    // it would be recorded while contains() denies it.
    try {
        index_.emplace(probe.name(), signals_.size() - 1);
    } catch (...) {
        signals_.pop_back();
        throw;
    }
}

bool Trace::contains(const std::string &name) const {
    return index_.contains(name);
}

void Trace::mark(std::int64_t now_ns, const std::string &text) {
    const bool same_moment = !marks_.empty() && marks_.back().time_ns == now_ns;
    if (!same_moment && marks_.size() == max_marks) {
        return;
    }
    if (!same_moment) {
        marks_.push_back(TraceMark{now_ns, ""});
    }
    std::string &mark = marks_.back().text;
    if (mark.ends_with(cut_note)) {
        return;
    }
    const std::string joined = mark.empty() ? std::string() : " / ";
    const std::size_t room = max_mark_bytes - mark.size();
    if (joined.size() + text.size() <= room) {
        mark += joined + text;
        return;
    }
    const std::string_view note(cut_note);
    const std::string added = joined + text;
    std::size_t keep = room > note.size() ? room - note.size() : 0;
    // added is longer than room, so added[keep] exists: it is the first byte dropped, and a
    // continuation byte there would leave half a character behind.
    while (keep > 0 && (static_cast<unsigned char>(added[keep]) & 0xc0) == 0x80) {
        --keep;  // not inside a UTF-8 character
    }
    mark += added.substr(0, keep);
    mark += note;
}

std::vector<std::string> Trace::refresh() {
    std::vector<std::string> lost;
    for (auto &s : signals_) {
        s.probe.refresh();
        const bool other_type = !s.probe && Probe::find(s.probe.name());
        // Reported only on the transition; type_lost clears once the probe resolves again or the
        // name is gone, so a later loss is reported anew.
        if (other_type && !s.type_lost) {
            lost.push_back(s.probe.name());
        }
        s.type_lost = other_type;
    }
    return lost;
}

void Trace::record(std::int64_t now_ns, std::uint32_t index, double value, const Printer &print) {
    TracedSignal &s = signals_[index];
    // Updated for quiet signals too, or observe() would record the same change again after the
    // next period.
    s.last = value;
    if (!s.quiet && print) {
        print(now_ns, s, value);
    }
    changes_.add(Change{now_ns, index, value});
}

}  // namespace halsim
