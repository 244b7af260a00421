// The trace: pins and signals whose changes are recorded in simulated time, for the
// timeline and for the VCD and SVG files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_store.h"
#include "probe.h"

namespace halsim {

struct TracedSignal {
    Probe probe;
    bool quiet;             // recorded, but not printed in the timeline
    std::int64_t since_ns;  // when recording began
    double initial;         // value then
    double last;
    bool type_lost = false;  // the name now belongs to something of another type
};

// A moment the script marked (its echo lines): the sections of a run.
struct TraceMark {
    std::int64_t time_ns;
    std::string text;
};

class Trace {
public:
    // Called for each change that the timeline shows.
    using Printer = std::function<void(std::int64_t time_ns, const TracedSignal &, double)>;

    // Starts recording a probe (again with quiet updated, if it is traced already).
    void add(const Probe &probe, bool quiet, std::int64_t now_ns);
    bool contains(const std::string &name) const;

    // Records every traced value that differs from the last one seen; NaN counts as one
    // value. Cheap when nothing changed, since it runs after every period.
    void observe(std::int64_t now_ns, const Printer &print) {
        for (std::uint32_t i = 0; i < signals_.size(); ++i) {
            TracedSignal &s = signals_[i];
            if (!s.probe) {
                continue;
            }
            const double now = s.probe.read();
            if (now != s.last && !(now != now && s.last != s.last)) {
                record(now_ns, i, now, print);
            }
        }
    }

    // Marks a moment with a text; several at one moment make one mark, of at most
    // max_mark_bytes (what goes past them is cut, and the mark says so).
    void mark(std::int64_t now_ns, const std::string &text);
    const std::vector<TraceMark> &marks() const { return marks_; }

    // Looks every probe up again after modules came or went; gone ones stop recording.
    // The names that now belong to something of another type, each said once.
    std::vector<std::string> refresh();

    const std::vector<TracedSignal> &signals() const { return signals_; }
    // Every change of the run, for the trace files (see ChangeStore).
    const ChangeStore &changes() const { return changes_; }

    static constexpr std::size_t max_marks = 10000;
    static constexpr std::size_t max_mark_bytes = 4096;
    static constexpr const char *cut_note = " [cut]";

private:
    void record(std::int64_t now_ns, std::uint32_t index, double value, const Printer &print);

    std::vector<TracedSignal> signals_;
    std::unordered_map<std::string, std::size_t> index_;  // a traced name's place in signals_
    ChangeStore changes_;
    std::vector<TraceMark> marks_;
};

}  // namespace halsim
