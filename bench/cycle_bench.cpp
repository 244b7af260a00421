// Cost of one module cycle in each steady mode, with the floor measured in the same run.
// Counters: floor_ns is the floor's cost per call, x_floor the mode's cost as a multiple
// of it (both the minimum over interleaved batches, so that noise on a shared machine
// hits both alike), hal_mallocs the HAL allocations per cycle during the timed loop.
#include <benchmark/benchmark.h>
#include <halhost/host.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "cycle_modes.h"

namespace {

using bench::GearboxMode;
using clock_type = std::chrono::steady_clock;

double batch_ns(const halhost::Funct &f, int calls) {
    const auto start = clock_type::now();
    for (int i = 0; i < calls; ++i) {
        f.call(bench::period_ns);
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
}

void report_against_floor(benchmark::State &state, const halhost::Funct &cycle,
                          const halhost::Funct &floor) {
    constexpr int rounds = 30;
    constexpr int calls = 2000;
    double best_cycle = std::numeric_limits<double>::infinity();
    double best_floor = best_cycle;
    for (int r = 0; r < rounds; ++r) {
        best_cycle = std::min(best_cycle, batch_ns(cycle, calls));
        best_floor = std::min(best_floor, batch_ns(floor, calls));
    }
    state.counters["floor_ns"] = best_floor / calls;
    state.counters["x_floor"] = best_cycle / best_floor;
}

void run_timed(benchmark::State &state, const halhost::Funct &cycle) {
    const int mallocs_before = halhost::call_count(halhost::Op::Malloc);
    for (auto _ : state) {
        cycle.call(bench::period_ns);
    }
    state.counters["hal_mallocs"] =
        benchmark::Counter(halhost::call_count(halhost::Op::Malloc) - mallocs_before,
                           benchmark::Counter::kAvgIterations);
}

void BM_GearboxCycle(benchmark::State &state, GearboxMode mode) {
    std::string error;
    const auto cycle = bench::prepare_gearbox(mode, &error);
    const auto floor = cycle ? bench::export_floor(cycle, &error) : halhost::Funct{};
    if (!floor) {
        state.SkipWithError(error.c_str());
        return;
    }
    run_timed(state, cycle);
    report_against_floor(state, cycle, floor);
}

void BM_Floor(benchmark::State &state) {
    std::string error;
    const auto cycle = bench::prepare_gearbox(GearboxMode::Following, &error);
    const auto floor = cycle ? bench::export_floor(cycle, &error) : halhost::Funct{};
    if (!floor) {
        state.SkipWithError(error.c_str());
        return;
    }
    run_timed(state, floor);
    report_against_floor(state, floor, floor);
}

void BM_LubricationCycle(benchmark::State &state) {
    std::string error;
    const auto cycle = bench::prepare_lubrication(&error);
    if (!cycle) {
        state.SkipWithError(error.c_str());
        return;
    }
    run_timed(state, cycle);
}

// Both interlock functions of one period, as the servo thread runs them.
void BM_InterlockPeriod(benchmark::State &state, bench::InterlockMode mode) {
    std::string error;
    const auto functs = bench::prepare_interlock(mode, &error);
    if (!functs.before_gearbox) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int mallocs_before = halhost::call_count(halhost::Op::Malloc);
    for (auto _ : state) {
        functs.before_gearbox.call(bench::period_ns);
        functs.after_gearbox.call(bench::period_ns);
    }
    state.counters["hal_mallocs"] =
        benchmark::Counter(halhost::call_count(halhost::Op::Malloc) - mallocs_before,
                           benchmark::Counter::kAvgIterations);
}

// The first full cycle: binding both sequencers, building and sorting the search trees.
// Each iteration loads a fresh module outside the timed part.
void BM_GearboxSetupCycle(benchmark::State &state) {
    std::string error;
    long mallocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto cycle = bench::load_gearbox_for_setup(&error);
        if (!cycle) {
            state.SkipWithError(error.c_str());
            break;
        }
        const int before = halhost::call_count(halhost::Op::Malloc);
        state.ResumeTiming();
        cycle.call(bench::period_ns);
        state.PauseTiming();
        mallocs += halhost::call_count(halhost::Op::Malloc) - before;
        state.ResumeTiming();
    }
    // A module that kept its state over the reload would show no allocation here.
    state.counters["hal_mallocs"] =
        benchmark::Counter(static_cast<double>(mallocs), benchmark::Counter::kAvgIterations);
}

// Linking N pins onto one signal and releasing them with their component: the cost
// per pin stays flat as N grows (the complexity line says O(N)).
void BM_LinkPinsToOneSignal(benchmark::State &state) {
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        halhost::reset();
        halhost::set_log_echo(false);
        halhost::set_memory_limit(std::size_t{64} << 20);
        const int id = hal_init("many");
        auto **cells = static_cast<hal_bit_t **>(hal_malloc(count * sizeof(hal_bit_t *)));
        for (int i = 0; i < count; ++i) {
            hal_pin_bit_newf(HAL_IN, &cells[i], id, "many.in-%d", i);
        }
        hal_ready(id);
        halhost::new_signal("one", halhost::PinType::Bit);
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            halhost::link("many.in-" + std::to_string(i), "one");
        }
        hal_exit(id);
    }
    state.SetComplexityN(count);
    halhost::reset();
}

BENCHMARK(BM_Floor);
BENCHMARK_CAPTURE(BM_GearboxCycle, following, GearboxMode::Following);
BENCHMARK_CAPTURE(BM_GearboxCycle, waiting_for_standstill, GearboxMode::WaitingForStandstill);
BENCHMARK_CAPTURE(BM_GearboxCycle, shifting, GearboxMode::Shifting);
BENCHMARK_CAPTURE(BM_GearboxCycle, estop_held, GearboxMode::EstopHeld);
BENCHMARK(BM_LubricationCycle);
BENCHMARK_CAPTURE(BM_InterlockPeriod, running, bench::InterlockMode::Running);
BENCHMARK_CAPTURE(BM_InterlockPeriod, shifting, bench::InterlockMode::Shifting);
BENCHMARK(BM_GearboxSetupCycle)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkPinsToOneSignal)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 17)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
