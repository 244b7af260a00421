// Simulated time and the order of functions: which thread is due when, steps and
// batches of periods, and the bounds a run or wait may not pass.
#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

#include "session.h"
#include "values.h"

namespace halsim {

namespace {

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// The first multiple of the period at or after t; never when that is past 64 bits.
std::int64_t first_multiple(std::int64_t t, std::int64_t period) {
    const std::int64_t periods = t / period + (t % period != 0 ? 1 : 0);
    return periods > never / period ? never : periods * period;
}

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
    return a > never - b ? never : a + b;
}

}  // namespace

void Session::refresh_threads() {
    threads_.clear();
    tick_ns_ = 0;
    const auto threads = halhost::threads();
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const auto &info = threads[i];
        threads_.push_back(
            ThreadSlot{info.name, info.period_ns, first_multiple(now_ns_, info.period_ns), i});
        tick_ns_ = std::gcd(tick_ns_, info.period_ns);
    }
    // At a moment two threads share, the faster one runs first, as its priority says.
    std::stable_sort(
        threads_.begin(), threads_.end(),
        [](const ThreadSlot &a, const ThreadSlot &b) { return a.period_ns < b.period_ns; });
    time_decimals_ = 3;
    std::int64_t unit = 1000000;
    while (tick_ns_ > 0 && tick_ns_ % unit != 0 && time_decimals_ < 9) {
        unit /= 10;
        ++time_decimals_;
    }
}

std::int64_t Session::next_step_ns() const {
    std::int64_t next = never;
    for (const ThreadSlot &thread : threads_) {
        next = std::min(next, thread.next_ns);
    }
    return next;
}

// One step: the threads due now run (when started), then the trace and the samples see
// the result, stamped with this moment.
void Session::step() {
    const std::int64_t t = next_step_ns();
    for (ThreadSlot &thread : threads_) {
        if (thread.next_ns == t) {
            if (running_) {
                note_time_running(t, 0, 0, 0);
                halhost::run_thread_at(thread.index, 1);
            }
            thread.next_ns = saturated_sum(t, thread.period_ns);
        }
    }
    refresh_probes_if_released();
    trace_.observe(t, printer_);
    write_samples();
    now_ns_ = t + tick_ns_;
    ++cycles_run_;
    check_outputs();
}

std::uint64_t Session::ticks_for(std::int64_t duration_ns, const std::string &what) const {
    if (tick_ns_ <= 0) {
        fail(what + ": there is no thread; add one with 'loadrt threads'");
    }
    if (duration_ns % tick_ns_ != 0) {
        fail(what + ": " + format_duration(duration_ns) + " is not a whole number of " +
             format_duration(tick_ns_) + " periods");
    }
    return static_cast<std::uint64_t>(duration_ns / tick_ns_);
}

std::int64_t Session::time_bound(std::string *bound) const {
    // Simulated time is a signed 64-bit count of nanoseconds; it must not wrap.
    if (options_.max_simulated_ns > 0 && options_.max_simulated_ns < never) {
        *bound =
            "the limit of " + format_duration(options_.max_simulated_ns) + " of simulated time";
        return options_.max_simulated_ns;
    }
    *bound = "the end of 64-bit simulated time";
    return never;
}

std::uint64_t Session::steps_left() const {
    if (options_.max_cycles == 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return options_.max_cycles > cycles_run_ ? options_.max_cycles - cycles_run_ : 0;
}

std::string Session::steps_bound() const {
    return "the limit of " + std::to_string(options_.max_cycles) + " cycles";
}

std::uint64_t Session::steps_before(std::int64_t end_ns, std::uint64_t at_most) const {
    std::vector<std::int64_t> next;
    for (const ThreadSlot &thread : threads_) {
        next.push_back(thread.next_ns);
    }
    std::uint64_t count = 0;
    while (count <= at_most) {
        const std::int64_t t = *std::min_element(next.begin(), next.end());
        if (t >= end_ns) {
            break;
        }
        ++count;
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] == t) {
                next[i] = saturated_sum(t, threads_[i].period_ns);
            }
        }
    }
    return count;
}

bool Session::steps_fit(std::uint64_t count, std::int64_t bound_ns) const {
    if (count == 0) {
        return true;
    }
    // The fastest thread alone is due every one of its periods, so the count-th step
    // comes no later than its count-th period; with periods that are all multiples of
    // the fastest one (the usual case) that is exactly when it comes.
    std::int64_t fastest = never;
    for (const ThreadSlot &thread : threads_) {
        fastest = std::min(fastest, thread.period_ns);
    }
    bool multiples = true;
    for (const ThreadSlot &thread : threads_) {
        multiples = multiples && thread.period_ns % fastest == 0;
    }
    const std::int64_t first = next_step_ns();
    std::int64_t latest = never;
    if (first < never && count - 1 <= static_cast<std::uint64_t>(never / fastest)) {
        latest = saturated_sum(saturated_sum(first, static_cast<std::int64_t>(count - 1) * fastest),
                               tick_ns_);
    }
    constexpr std::uint64_t walk_limit = 10000000;
    if (latest <= bound_ns && latest < never) {
        return true;
    }
    if (multiples || count > walk_limit) {
        return false;
    }
    // Otherwise walk the schedule: a bounded count of steps, without their calls.
    std::vector<std::int64_t> next;
    for (const ThreadSlot &thread : threads_) {
        next.push_back(thread.next_ns);
    }
    std::int64_t t = now_ns_;
    for (std::uint64_t i = 0; i < count; ++i) {
        t = *std::min_element(next.begin(), next.end());
        if (t == never) {
            return false;
        }
        for (std::size_t k = 0; k < next.size(); ++k) {
            if (next[k] == t) {
                next[k] = saturated_sum(t, threads_[k].period_ns);
            }
        }
    }
    return saturated_sum(t, tick_ns_) <= bound_ns && saturated_sum(t, tick_ns_) < never;
}

// With one running thread and nothing traced or sampled, nothing needs to look between
// its periods: the host runs them in a batch.
bool Session::batch_possible() const {
    return running_ && threads_.size() == 1 && trace_.signals().empty() && samplers_.empty();
}

// Up to count periods of the only thread, all before end_ns; the number run.
std::uint64_t Session::run_batch(std::int64_t end_ns, std::uint64_t count) {
    ThreadSlot &thread = threads_.front();
    const std::uint64_t before_end =
        end_ns >= never
            ? count
            : static_cast<std::uint64_t>((end_ns - thread.next_ns - 1) / thread.period_ns) + 1;
    const std::uint64_t n = std::min(count, before_end);
    batch_ = Batch{true, thread.index, thread.next_ns, thread.period_ns,
                   halhost::thread_cycles(thread.index)};
    note_time_running(batch_.first_ns, batch_.period_ns, batch_.index, batch_.first_cycles);
    halhost::run_thread_at(thread.index, n);
    batch_.active = false;
    refresh_probes_if_released();
    const std::int64_t last = thread.next_ns + static_cast<std::int64_t>(n - 1) * thread.period_ns;
    thread.next_ns = saturated_sum(last, thread.period_ns);
    now_ns_ = last + tick_ns_;
    cycles_run_ += n;
    check_outputs();
    return n;
}

void Session::run_steps(std::int64_t end_ns, std::uint64_t max_steps) {
    constexpr std::uint64_t batch_periods = 4096;
    const auto started = std::chrono::steady_clock::now();
    bool progress_shown = false;
    std::uint64_t next_progress = 0xffff;
    for (std::uint64_t i = 0; i < max_steps && next_step_ns() < end_ns;) {
        if (interrupt_pending() && progress_shown) {
            err() << '\n';  // the message that follows gets a line of its own
        }
        check_interrupt();
        if (batch_possible()) {
            i += run_batch(end_ns, std::min(batch_periods, max_steps - i));
        } else {
            step();
            ++i;
        }
        if (i < next_progress) {
            continue;
        }
        next_progress = i + 0xffff;
        if (options_.show_progress &&
            std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
            err() << "\rhalsim: " << format_time(now_ns_, 3) << " s";
            if (end_ns < never) {
                err() << " of " << format_time(end_ns, 3) << " s";
            }
            err() << std::flush;
            progress_shown = true;
        }
    }
    if (progress_shown) {
        err() << '\n';
    }
}

void Session::after_command() {
    refresh_probes_if_released();
    if (values_may_change_) {
        trace_.observe(now_ns_, printer_);
    }
    values_may_change_ = true;
    out().flush();
    check_outputs();
}

}  // namespace halsim
