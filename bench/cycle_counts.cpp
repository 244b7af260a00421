// Runs one module mode for a given number of cycles after its preparation, for the
// instruction-count script: callgrind counts only inside the cycle function, and the
// script subtracts two runs of different length, so preparation cancels out.
//
//   cycle_counts MODE CYCLES
//   MODE: following | waiting | shifting | estop | lubrication | floor | setup |
//         interlock-{before,after}-{running,shifting}
#include <halhost/host.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cycle_modes.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODE CYCLES\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long cycles = std::strtol(argv[2], nullptr, 10);
    std::string error;
    halhost::Funct measured;
    bench::GearboxMode gearbox_mode{};
    if (mode.rfind("interlock-", 0) == 0) {
        const auto functs =
            bench::prepare_interlock(mode.ends_with("-shifting") ? bench::InterlockMode::Shifting
                                                                 : bench::InterlockMode::Running,
                                     &error);
        measured = mode.find("-after-") != std::string::npos ? functs.after_gearbox
                                                             : functs.before_gearbox;
    } else if (mode == "lubrication") {
        measured = bench::prepare_lubrication(&error);
    } else if (mode == "setup") {
        measured = bench::load_gearbox_for_setup(&error);
    } else if (mode == "floor") {
        const auto cycle = bench::prepare_gearbox(bench::GearboxMode::Following, &error);
        measured = cycle ? bench::export_floor(cycle, &error) : halhost::Funct{};
    } else if (bench::mode_from_name(mode, &gearbox_mode)) {
        measured = bench::prepare_gearbox(gearbox_mode, &error);
    } else {
        error = "unknown mode " + mode;
    }
    if (!measured) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    const int mallocs_before = halhost::call_count(halhost::Op::Malloc);
    for (long i = 0; i < cycles; ++i) {
        measured.call(bench::period_ns);
    }
    std::printf("hal_malloc calls in the measured cycles: %d\n",
                halhost::call_count(halhost::Op::Malloc) - mallocs_before);
    return 0;
}
