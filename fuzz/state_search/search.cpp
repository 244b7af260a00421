#include "search.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace state_search {
namespace {

// States are kept by a 128-bit hash of their snapshot (hash compaction: a collision, which
// would merge two states, has a chance below 1e-20 at a billion states).
struct Key {
    std::uint64_t a, b;
    bool operator==(const Key &) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key &k) const { return static_cast<std::size_t>(k.a ^ k.b); }
};

Key hash_of(const std::vector<std::uint8_t> &bytes) {
    std::uint64_t a = 0x9e3779b97f4a7c15ull ^ bytes.size();
    std::uint64_t b = 0xc2b2ae3d27d4eb4full;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        a = (a ^ w) * 0xff51afd7ed558ccdull;
        a ^= a >> 32;
        b = (b + w) * 0xc4ceb9fe1a85ec53ull;
        b ^= b >> 29;
    }
    for (; i < bytes.size(); ++i) {
        a = (a ^ bytes[i]) * 0x100000001b3ull;
        b = (b + bytes[i]) * 0x9e3779b97f4a7c15ull;
    }
    a ^= b >> 17;
    b ^= a << 13;
    return Key{a * 0xff51afd7ed558ccdull, b * 0xc4ceb9fe1a85ec53ull};
}

constexpr std::uint32_t NO_PARENT = 0xffffffffu;
constexpr std::uint8_t POWER_UP_REQUEST = 1;  // request_classes()[1] is 0 rpm

struct Node {
    std::uint32_t parent;
    Step step;
    std::uint32_t cycles;
    std::uint32_t layer;  // the fewest counted events it has been reached with
};

struct Queued {
    std::uint32_t id;
    std::vector<std::uint8_t> packed;  // see Packer
};

// Snapshots waiting in the queues are kept as their difference from a base snapshot of
// the same size (the first one seen): runs of equal bytes skipped, the others stored, as
// (skip, count, bytes) with 16-bit skip and count. Most of a snapshot (the lookup trees,
// the instance record, the pin cells) never changes, so a queued state takes a small part
// of its size.
class Packer {
public:
    void pack(const std::vector<std::uint8_t> &full, std::vector<std::uint8_t> &out) {
        const std::uint8_t index = base_for(full);
        const std::vector<std::uint8_t> &base = bases_[index];
        out.clear();
        out.push_back(index);
        std::size_t i = 0;
        while (i < full.size()) {
            std::size_t skip = 0;
            // Equal words first, then bytes.
            while (i + 8 <= full.size() && skip + 8 < 0xffff &&
                   std::memcmp(full.data() + i, base.data() + i, 8) == 0) {
                i += 8;
                skip += 8;
            }
            while (i < full.size() && full[i] == base[i] && skip < 0xffff) {
                ++i;
                ++skip;
            }
            std::size_t count = 0;
            const std::size_t start = i;
            while (i < full.size() && full[i] != base[i] && count < 0xffff) {
                ++i;
                ++count;
            }
            put16(out, skip);
            put16(out, count);
            out.insert(out.end(), full.begin() + static_cast<long>(start),
                       full.begin() + static_cast<long>(start + count));
        }
    }

    void unpack(const std::vector<std::uint8_t> &packed, std::vector<std::uint8_t> &full) const {
        full = bases_[packed[0]];
        std::size_t at = 0;
        std::size_t p = 1;
        while (p < packed.size()) {
            const std::size_t skip = get16(packed, p);
            const std::size_t count = get16(packed, p + 2);
            p += 4;
            at += skip;
            std::copy(packed.begin() + static_cast<long>(p),
                      packed.begin() + static_cast<long>(p + count),
                      full.begin() + static_cast<long>(at));
            at += count;
            p += count;
        }
    }

private:
    static void put16(std::vector<std::uint8_t> &out, std::size_t v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static std::size_t get16(const std::vector<std::uint8_t> &in, std::size_t at) {
        return in[at] | (static_cast<std::size_t>(in[at + 1]) << 8);
    }
    std::uint8_t base_for(const std::vector<std::uint8_t> &full) {
        for (std::size_t i = 0; i < bases_.size(); ++i) {
            if (bases_[i].size() == full.size()) {
                return static_cast<std::uint8_t>(i);
            }
        }
        bases_.push_back(full);
        return static_cast<std::uint8_t>(bases_.size() - 1);
    }
    std::vector<std::vector<std::uint8_t>> bases_;
};

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class Searcher {
public:
    Searcher(Machine &machine, const Options &options) : m_(machine), o_(options) {}

    Result run() {
        const auto started = std::chrono::steady_clock::now();
        queues_.resize(static_cast<std::size_t>(o_.bound) + 2);  // never resized while expanding
        seed();
        for (int layer = 0; layer <= o_.bound && result_.complete; ++layer) {
            expand_layer(layer);
        }
        result_.states = nodes_.size();
        result_.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        result_.peak_rss_mb = peak_rss_mb();
        return result_;
    }

private:
    // Every power-up: any shaft places, the request 0 that motion sends before any S
    // word, the e-stop latched (as LinuxCNC starts) or the machine on without one. The
    // machine's logic starts in e-stop, with its latch: the machine on is reached by the
    // operator's reset and machine on, which the bound does not count, nor the S word
    // and the feed move the options may give after it.
    void seed() {
        for (int places = 0; places < PLACES * PLACES * PLACES; ++places) {
            for (int on = 0; on < 2; ++on) {
                Env env;
                env.shaft = {static_cast<std::uint8_t>(places % PLACES),
                             static_cast<std::uint8_t>(places / PLACES % PLACES),
                             static_cast<std::uint8_t>(places / (PLACES * PLACES))};
                env.request = POWER_UP_REQUEST;
                const bool latch = m_.with_interlock();
                env.machine_on = static_cast<std::uint8_t>(on != 0 && !latch);
                env.estop = static_cast<std::uint8_t>(on == 0 || latch);
                // The first cycle runs before any operator event can reach it (with
                // the machine on, it is the module's setup).
                m_.power_up(env);
                std::vector<Step> prefix = {Step{}};
                if (latch && on != 0) {
                    prefix.push_back(Step{Event{EV_RESET, 0}, 0});
                    prefix.push_back(Step{Event{EV_MACHINE_ON, 0}, 0});
                }
                if (on != 0 && o_.given_s >= 0) {
                    prefix.push_back(Step{Event{EV_S, static_cast<std::uint8_t>(o_.given_s)}, 0});
                }
                if (on != 0 && o_.given_feed) {
                    prefix.push_back(Step{Event{EV_FEED, 0}, 0});
                }
                for (const Step &step : prefix) {
                    m_.step(step.event, step.moves);
                }
                m_.save(buffer_);
                if (add(buffer_, NO_PARENT, Step{}, 0, 0) != NO_PARENT) {
                    starts_.push_back(env);
                    prefixes_.push_back(std::move(prefix));
                }
            }
        }
    }

    // Adds a state if it is new; returns its id, or NO_PARENT when it was known.
    std::uint32_t add(const std::vector<std::uint8_t> &snapshot, std::uint32_t parent, Step step,
                      std::uint32_t cycles, int layer) {
        const Key key = hash_of(snapshot);
        const auto [it, fresh] = index_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
        if (!fresh) {
            // Reached again with fewer counted events (by a path of uncounted ones) before
            // it was expanded: it is expanded in the lower layer, with the larger budget
            // left, so that the states searched do not depend on the order they are met.
            Node &known = nodes_[it->second];
            if (static_cast<std::uint32_t>(layer) < known.layer) {
                known.layer = static_cast<std::uint32_t>(layer);
                Queued item{it->second, {}};
                packer_.pack(snapshot, item.packed);
                item.packed.shrink_to_fit();
                queues_[static_cast<std::size_t>(layer)].push_back(std::move(item));
            }
            return NO_PARENT;
        }
        if (parent == NO_PARENT) {
            root_of_.push_back(static_cast<std::uint32_t>(starts_.size()));  // pushed next
        } else {
            root_of_.push_back(root_of_[parent]);
        }
        nodes_.push_back(Node{parent, step, cycles, static_cast<std::uint32_t>(layer)});
        result_.max_cycles = std::max(result_.max_cycles, cycles);
        Queued item{it->second, {}};
        packer_.pack(snapshot, item.packed);
        item.packed.shrink_to_fit();
        queues_[static_cast<std::size_t>(layer)].push_back(std::move(item));
        if (nodes_.size() >= o_.max_states) {
            result_.complete = false;
        }
        result_.depth_layer = std::max(result_.depth_layer, layer);
        return it->second;
    }

    void expand_layer(int layer) {
        if (static_cast<std::size_t>(layer) >= queues_.size()) {
            return;
        }
        auto &queue = queues_[static_cast<std::size_t>(layer)];
        std::vector<Event> events;
        while (!queue.empty() && result_.complete) {
            const Queued item = std::move(queue.front());
            queue.pop_front();
            if (nodes_[item.id].layer != static_cast<std::uint32_t>(layer)) {
                continue;  // expanded in a lower layer already
            }
            packer_.unpack(item.packed, current_);
            m_.restore(current_);
            if (!m_.faulted()) {
                ++result_.fault_free_states;
                check_liveness(item.id, current_);
                m_.restore(current_);
            }
            const std::uint8_t moves = m_.possible_moves();
            events.clear();
            events.push_back(Event{});
            std::vector<Event> more;
            m_.events(o_.faults, false, more);
            for (const Event &event : more) {
                if (layer < o_.bound || !counted(event)) {
                    events.push_back(event);
                }
            }
            bool first = true;
            for (const Event &event : events) {
                for (std::uint8_t subset = moves;;
                     subset = static_cast<std::uint8_t>((subset - 1) & moves)) {
                    if (!first) {
                        m_.restore(current_);
                    }
                    first = false;
                    const Hazard hazard = m_.step(event, subset);
                    ++result_.transitions;
                    m_.save(buffer_);
                    if (o_.check_replay) {
                        check_replay(event, subset, item.id);
                    }
                    const int next_layer = layer + (counted(event) ? 1 : 0);
                    const std::uint32_t id = add(buffer_, item.id, Step{event, subset},
                                                 nodes_[item.id].cycles + 1, next_layer);
                    if (hazard != NO_HAZARD && id != NO_PARENT) {
                        report(hazard_name(hazard), id, {});
                    }
                    if (subset == 0) {
                        break;
                    }
                }
            }
        }
    }

    // The same step from the same snapshot must give the same snapshot: whatever the
    // modules keep outside what is saved, or saved but not put back, shows here.
    void check_replay(const Event &event, std::uint8_t moves, std::uint32_t parent) {
        m_.restore(current_);
        m_.step(event, moves);
        m_.save(replay_);
        if (replay_ != buffer_) {
            std::size_t at = 0;
            while (at < replay_.size() && at < buffer_.size() && replay_[at] == buffer_[at]) {
                ++at;
            }
            report(
                "the same step from the same state differs at snapshot byte " + std::to_string(at),
                parent, {Step{event, moves}});
        }
    }

    // Whether an event counts toward the bound: every operator event, or the S words only
    // (the others, M3, M4, M5, e-stop, reset, machine off and on, then come at any time
    // and as often as the operator likes). A fault never counts: there is at most one.
    bool counted(const Event &event) const {
        if (event.kind == EV_NONE || event.kind == EV_FAULT) {
            return false;
        }
        return !o_.count_s_words_only || event.kind == EV_S;
    }

    // The operator the continuation has: reset, machine on, the spindle on (off where
    // neutral is asked for), M5 when the interlock asks for a new start or a start has
    // waited long, machine off and on when the spindle is held for lubrication.
    Event cooperative_event(int waited) const {
        const Env &e = m_.env();
        if (e.estop) {
            return Event{EV_RESET, 0};
        }
        if (!e.machine_on) {
            return Event{EV_MACHINE_ON, 0};
        }
        if (m_.lube_held()) {
            return Event{EV_MACHINE_OFF, 0};
        }
        const bool neutral = m_.with_interlock() && e.neutral != 0;
        if (e.command == SPINDLE_OFF) {
            return neutral ? Event{} : Event{EV_M3, 0};
        }
        if (neutral || m_.restart_needed() || (waited > 0 && waited % 200 == 0)) {
            return Event{EV_M5, 0};
        }
        return Event{};
    }

    void check_liveness(std::uint32_t id, const std::vector<std::uint8_t> &snapshot) {
        if (good_.count(hash_of(snapshot)) != 0) {
            return;
        }
        std::vector<Key> path;
        std::vector<Step> steps;
        for (int i = 0; i < o_.continuation_steps; ++i) {
            m_.save(buffer_);
            const Key key = hash_of(buffer_);
            if (m_.goal() || good_.count(key) != 0) {
                good_.insert(path.begin(), path.end());
                good_.insert(key);
                return;
            }
            path.push_back(key);
            const Step step{cooperative_event(i), m_.possible_moves()};
            steps.push_back(step);
            const Hazard hazard = m_.step(step.event, step.moves);
            if (hazard != NO_HAZARD) {
                report(std::string(CONTINUATION_HAZARD) + hazard_name(hazard), id, steps);
                return;
            }
        }
        if (exhaustive_continuation(snapshot)) {
            good_.insert(path.begin(), path.end());
            return;
        }
        report("lock: no cooperative continuation reaches the request's gear at speed", id, steps);
    }

    // Every cooperative continuation, breadth first, up to fallback_states states.
    bool exhaustive_continuation(const std::vector<std::uint8_t> &start) {
        std::unordered_set<Key, KeyHash> seen;
        std::deque<std::vector<std::uint8_t>> queue;
        queue.push_back(start);
        seen.insert(hash_of(start));
        std::vector<Event> events;
        std::vector<std::uint8_t> next;
        while (!queue.empty() && seen.size() < o_.fallback_states) {
            const std::vector<std::uint8_t> snapshot = std::move(queue.front());
            queue.pop_front();
            m_.restore(snapshot);
            if (m_.goal() || good_.count(hash_of(snapshot)) != 0) {
                return true;
            }
            const std::uint8_t moves = m_.possible_moves();
            m_.events(false, true, events);
            events.push_back(Event{});
            for (const Event &event : events) {
                for (std::uint8_t subset = moves;;
                     subset = static_cast<std::uint8_t>((subset - 1) & moves)) {
                    m_.restore(snapshot);
                    if (m_.step(event, subset) != NO_HAZARD) {
                        continue;  // the plants' or operator's choice, not cooperative
                    }
                    m_.save(next);
                    if (seen.insert(hash_of(next)).second) {
                        queue.push_back(next);
                    }
                    if (subset == 0) {
                        break;
                    }
                }
            }
        }
        return false;
    }

    void report(const std::string &kind, std::uint32_t id, const std::vector<Step> &after) {
        if (result_.violations.size() >= 1) {
            ++extra_violations_;
            return;
        }
        Violation v;
        v.kind = kind;
        std::vector<Step> steps;
        for (std::uint32_t at = id; nodes_[at].parent != NO_PARENT; at = nodes_[at].parent) {
            steps.push_back(nodes_[at].step);
        }
        const std::uint32_t root = root_of_[id];
        v.steps = prefixes_[root];  // the first cycle and what the roots have run
        v.steps.insert(v.steps.end(), steps.rbegin(), steps.rend());
        v.steps.insert(v.steps.end(), after.begin(), after.end());
        v.start = starts_[root];
        result_.violations.push_back(std::move(v));
        // The search goes on, unless told otherwise: the figures count the whole space.
        if (o_.stop_at_first) {
            result_.complete = false;
            result_.stopped_at_violation = true;
        }
    }

    Machine &m_;
    const Options &o_;
    Result result_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> root_of_;
    std::vector<Env> starts_;
    std::vector<std::vector<Step>> prefixes_;
    std::unordered_map<Key, std::uint32_t, KeyHash> index_;
    std::unordered_set<Key, KeyHash> good_;
    std::vector<std::deque<Queued>> queues_;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> current_;
    std::vector<std::uint8_t> replay_;
    Packer packer_;
    std::uint64_t extra_violations_ = 0;
};

std::string value_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

Result run_search(Machine &machine, const Options &options) {
    Searcher searcher(machine, options);
    return searcher.run();
}

std::string halsim_script(Machine &machine, const Violation &violation,
                          const std::string &vcd_name) {
    std::ostringstream out;
    out << "# A counterexample of the bounded state search: " << violation.kind << ".\n";
    if (machine.with_interlock()) {
        const Config &c = machine.config();
        out << "# The machine's logic from its HAL files, its inputs (motion, the I/O\n"
            << "# controller, the plants) set before each cycle as the search's plants and\n"
            << "# operator set them; the outputs at the end are the search's.\n"
            << "loadrt threads name1=servo-thread period1=" << machine.period_ns() << "\n"
            << "source " << c.machine_dir << "/gearbox.hal\n"
            << "source " << c.machine_dir << "/machine-logic.hal\n"
            << "sets estop-chain-ok TRUE\n"
            << "sets drive-ready TRUE\n"
            << "sets card-packet-errors FALSE\n"
            << "sets sserial-run-state 3\n"
            << "setp vantor-interlock.speed-min 50\n"
            << "setp vantor-interlock.speed-max 4000\n"
            << "setp vantor-interlock.motor-timeout " << value_text(c.motor_timeout_s) << "\n"
            << "setp vantor-interlock.shift-timeout " << value_text(c.shift_timeout_s) << "\n"
            << "setp vantor-interlock.start-timeout " << value_text(c.start_timeout_s) << "\n"
            << "setp vantor-interlock.pressure-timeout " << value_text(c.pressure_timeout_s) << "\n"
            << "trace -q vantor-gearbox.* vantor-interlock.* lubrication-ostrel.* estop-latch.*\n";
    } else {
        out << "# The gearbox alone, its inputs set before each cycle as the search's plants\n"
            << "# and operator set them; the outputs at the end are the search's.\n"
            << "loadrt threads name1=servo period1=" << machine.period_ns() << "\n"
            << "loadrt vantor_gearbox\n"
            << "addf vantor-gearbox servo\n"
            << "trace -q vantor-gearbox.*\n";
    }
    out << "start\n";
    machine.power_up(violation.start);
    std::vector<std::pair<std::string, double>> last;
    long cycle = 0;
    for (const Step &step : violation.steps) {
        Io io;
        machine.step(step.event, step.moves, &io);
        ++cycle;
        const std::string what = describe(step.event);
        if (!what.empty()) {
            out << "echo cycle " << cycle << ": " << what << "\n";
        }
        for (std::size_t i = 0; i < io.inputs.size(); ++i) {
            if (last.size() != io.inputs.size() || last[i].second != io.inputs[i].second ||
                cycle == 1) {
                out << io.inputs[i].first << " " << value_text(io.inputs[i].second) << "\n";
            }
        }
        last = io.inputs;
        out << "run 1 cycles\n";
    }
    for (const auto &[name, value] : machine.outputs()) {
        out << "expect " << name << " " << value_text(value) << "\n";
    }
    out << "trace-write vcd " << vcd_name << "\n";
    return out.str();
}

}  // namespace state_search
