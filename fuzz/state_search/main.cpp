// state_search: the bounded state search over the gearbox module, or the machine's logic
// around it, from the command line.
//
//   state_search --module-dir DIR... [--machine DIR] [--bound N] [--s-words] [--period-ms P]
//                [--faults] [--given-s RPM] [--given-feed] [--check-replay] [--expect
//                pass|violation] [--out DIR] [--max-states N]
//
// --module-dir: where the modules are looked for, in the order given (LinuxCNC's last).
// --machine: the folder of the machine's HAL files: the gearbox, the lubrication, the
// interlock and the e-stop latch as those files net them; without it, the gearbox alone.
// --expect violation stops at the first violation. --given-s RPM: the power-ups with the
// machine on have that S word (one of the search's classes) given, not counted;
// --given-feed: and a feed move started. --check-replay runs every step twice
// from the same snapshot and reports a difference as a violation.
// --s-words: the bound counts S words only; M3, M4, M5, e-stop, reset, machine off and on
// come at any cycle, any number of times. Prints the figures (states, transitions, bound, depth,
// time, memory) and the first violation found, if any; with --out, writes it as counterexample.hal,
// which halsim plays (halsim -M DIR -o OUT counterexample.hal writes counterexample.vcd). Exits 0
// when the result is the one --expect names (pass by default), 1 otherwise, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "search.h"

int main(int argc, char **argv) {
    state_search::Options options;
    state_search::Config config;
    std::string expect = "pass";
    std::string out_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "state_search: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--module-dir") {
            config.module_dirs.push_back(value());
        } else if (arg == "--machine") {
            config.machine_dir = value();
        } else if (arg == "--bound") {
            options.bound = std::atoi(value().c_str());
        } else if (arg == "--period-ms") {
            config.period_ns = std::atol(value().c_str()) * 1000000L;
        } else if (arg == "--s-words") {
            options.count_s_words_only = true;
        } else if (arg == "--given-s") {
            const double rpm = std::atof(value().c_str());
            const auto &classes = state_search::request_classes();
            for (std::size_t c = 0; c < classes.size(); ++c) {
                if (classes[c] == rpm) {
                    options.given_s = static_cast<int>(c);
                }
            }
            if (options.given_s < 0) {
                std::fprintf(stderr, "state_search: S%g is no class of the search's\n", rpm);
                return 2;
            }
        } else if (arg == "--given-feed") {
            options.given_feed = true;
        } else if (arg == "--check-replay") {
            options.check_replay = true;
        } else if (arg == "--faults") {
            options.faults = true;
        } else if (arg == "--expect") {
            expect = value();
        } else if (arg == "--out") {
            out_dir = value();
        } else if (arg == "--max-states") {
            options.max_states = std::strtoull(value().c_str(), nullptr, 10);
        } else {
            std::fprintf(stderr, "state_search: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (config.module_dirs.empty() || options.bound < 0 || config.period_ns <= 0 ||
        (expect != "pass" && expect != "violation")) {
        std::fprintf(
            stderr,
            "usage: state_search --module-dir DIR... [--machine DIR] [--bound N] [--s-words] "
            "[--period-ms P] "
            "[--faults] [--given-s RPM] [--given-feed] [--check-replay] [--expect pass|violation] "
            "[--out DIR] [--max-states N]\n");
        return 2;
    }
    options.stop_at_first = expect == "violation";
    state_search::Machine machine;
    std::string error;
    if (!machine.load(config, &error)) {
        std::fprintf(stderr, "state_search: %s\n", error.c_str());
        return 2;
    }
    const state_search::Result r = state_search::run_search(machine, options);
    std::printf(
        "%s: bound %d %s%s, period %ld ms\n",
        machine.with_interlock() ? "the machine's logic" : "the gearbox alone", options.bound,
        options.count_s_words_only ? "S words, any other operator events" : "operator events",
        options.faults ? ", one sensor fault" : "", config.period_ns / 1000000);
    std::printf("snapshot %zu bytes\n", machine.snapshot_bytes());
    std::printf("states %llu (fault-free %llu), transitions %llu, depth %u cycles\n",
                static_cast<unsigned long long>(r.states),
                static_cast<unsigned long long>(r.fault_free_states),
                static_cast<unsigned long long>(r.transitions), r.max_cycles);
    std::printf("time %.1f s, peak memory %.0f MB%s\n", r.seconds, r.peak_rss_mb,
                r.stopped_at_violation ? ", stopped at the first violation"
                : r.complete           ? ""
                                       : ", INCOMPLETE (state limit reached)");
    if (r.violations.empty()) {
        std::printf("no hazard, no lock\n");
    } else {
        const auto &v = r.violations.front();
        std::printf("VIOLATION: %s, after %zu cycles:\n", v.kind.c_str(), v.steps.size());
        std::printf(
            "  power-up: shafts at places %d %d %d (0 left .. 4 right; backgear, "
            "midrange, input stage), S%g, %s\n",
            v.start.shaft[0], v.start.shaft[1], v.start.shaft[2],
            state_search::request_classes()[v.start.request],
            v.start.estop ? "e-stop latched" : "machine on");
        long cycle = 0;
        for (const auto &step : v.steps) {
            ++cycle;
            const std::string what = state_search::describe(step.event);
            if (!what.empty()) {
                std::printf("  cycle %ld: %s\n", cycle, what.c_str());
            }
        }
        if (!out_dir.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(out_dir, ignored);
            std::ofstream file(out_dir + "/counterexample.hal");
            file << state_search::halsim_script(machine, v, "counterexample.vcd");
            file.close();
            if (!file) {
                std::fprintf(stderr, "state_search: cannot write %s/counterexample.hal\n",
                             out_dir.c_str());
                return 2;
            }
            std::printf("written: %s/counterexample.hal\n", out_dir.c_str());
        }
    }
    const bool found = !r.violations.empty();
    if (!r.complete && !r.stopped_at_violation) {
        return 1;
    }
    return (expect == "violation") == found ? 0 : 1;
}
