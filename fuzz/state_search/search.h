// The bounded state search over the machine of machine.h: every sequence of up to
// `bound` operator events (faults not counted; or, with count_s_words_only, up to `bound`
// S words among any number of the other events), with any number of cycles and any plant
// moves between them, from every power-up the plants allow. After every cycle the hazards
// are checked; from every fault-free state reached, a cooperative continuation (the
// plants follow their outputs, the operator may switch on, reset and restart but gives
// no new S word) must reach the goal: the request's gear (or neutral), at speed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

namespace state_search {

struct Options {
    int bound = 2;
    bool faults = false;
    bool count_s_words_only = false;  // the bound counts S words; other events are free
    std::size_t max_states = 50000000;
    int continuation_steps = 600;          // cycles the cooperative operator is given
    std::size_t fallback_states = 200000;  // states of the exhaustive continuation search
    bool stop_at_first = false;            // end the search at the first violation
    bool check_replay = false;             // every step run twice: the same snapshot?
    int given_s = -1;         // a class: the power-ups with the machine on have this S word given
    bool given_feed = false;  // and a feed move started
};

struct Step {
    Event event;
    std::uint8_t moves;
};

struct Violation {
    std::string kind;  // a hazard's name, or "lock"
    Env start;
    std::vector<Step> steps;  // from power-up to the state (and, for a lock, beyond)
};

// The search's own words for a continuation's hazard, before the hazard's name.
constexpr const char *CONTINUATION_HAZARD = "in a cooperative continuation: ";

struct Result {
    std::uint64_t states = 0;
    std::uint64_t transitions = 0;
    std::uint64_t fault_free_states = 0;
    std::uint32_t max_cycles = 0;  // the longest shortest path, in cycles
    double seconds = 0;
    double peak_rss_mb = 0;
    int depth_layer = 0;   // the most bound-counted events on a path kept
    bool complete = true;  // false: max_states reached, or stopped at the first violation
    bool stopped_at_violation = false;
    std::vector<Violation> violations;
};

Result run_search(Machine &machine, const Options &options);

// The halsim script that plays a violation cycle for cycle against the same modules (the
// gearbox alone, or the machine's HAL files), with an expect for every output at the end
// and a VCD of every pin (vcd_name, beside it).
std::string halsim_script(Machine &machine, const Violation &violation,
                          const std::string &vcd_name);

}  // namespace state_search
