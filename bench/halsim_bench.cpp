// halsim's set-up costs (Google Benchmark): a script that makes N signals and traces each
// with a line of its own. The time per trace line stays flat as N grows when the set-up is
// linear.
#include <benchmark/benchmark.h>
#include <halhost/host.h>
#include <halsim.h>

#include <sstream>
#include <string>

namespace {

std::string trace_script(std::int64_t count) {
    std::string text = "loadrt threads name1=servo period1=1000000\n";
    for (std::int64_t i = 0; i < count; ++i) {
        text += "newsig s" + std::to_string(i) + " bit\n";
    }
    for (std::int64_t i = 0; i < count; ++i) {
        text += "trace -q s" + std::to_string(i) + "\n";
    }
    return text;
}

void BM_TraceSetUp(benchmark::State &state) {
    const std::string script = trace_script(state.range(0));
    halhost::set_log_echo(false);
    std::ostringstream out;
    std::ostringstream err;
    halsim::Options options;
    options.out = &out;
    options.err = &err;
    options.measure_time = false;
    for (auto _ : state) {
        const halsim::Outcome outcome = halsim::run_script(script, "traces.hal", options);
        if (outcome.exit_code != halsim::exit_ok) {
            state.SkipWithError(err.str().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TraceSetUp)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
