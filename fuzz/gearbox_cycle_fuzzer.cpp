// libFuzzer target: the input is a stream of steps (pin values, periods, emergency
// stops, the plant in or out of the loop), each run for one or more gearbox cycles with
// the invariants checked after every cycle. A violation aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "gearbox_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Never destroyed: the host's own records may be gone by the time statics are.
    static auto &harness = *new fuzzing::GearboxHarness;
    // Release the last module before the host's records go, so that nothing leaks: the
    // handler is registered after those records exist, so it runs before they are gone.
    static const bool release_at_exit =
        (halhost::reset(), std::atexit([] { halhost::reset(); })) == 0;
    (void)release_at_exit;
    std::string error;
    if (!harness.start(&error)) {
        std::fprintf(stderr, "cannot start the gearbox: %s\n", error.c_str());
        std::abort();
    }
    fuzzing::BufferBytes source(data, size);
    while (!source.exhausted() && harness.cycles_run() < fuzzing::max_cycles_per_input) {
        const std::string violation = harness.step(source);
        if (!violation.empty()) {
            std::fprintf(stderr, "gearbox invariant violated in cycle %ld: %s\n",
                         harness.cycles_run(), violation.c_str());
            std::abort();
        }
    }
    return 0;
}
