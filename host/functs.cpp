// Exported functions and the threads that call them in simulated time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "state.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace halhost {
namespace detail {
namespace {

// The processor's clock, as the real host reads it; nanoseconds where it has none.
std::uint64_t clock_ticks() {
#if defined(__x86_64__) || defined(__i386__)
    // Counts of the processor's time stamp counter, not nanoseconds, so the time and tmax values
    // depend on the machine.
    return __rdtsc();
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
}

// Held at the largest value the 32-bit pin can carry: 3000000000 ticks become 2147483647. The
// difference is unsigned, so an end before the start wraps to a huge number and is normally held
// there too, rather than going negative.
std::int32_t ticks_between(std::uint64_t start, std::uint64_t end) {
    const std::uint64_t ticks = end - start;
    return ticks > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(ticks);
}

// Writes a measurement: the time pin through its cell (a linked signal sees it), the
// maximum (the user may reset it) and whether this call raised it.
void record_time(const Timing &timing, std::int32_t ticks) {
    **timing.time = ticks;
    // Equalling the maximum does not count as raising it: with tmax at 500, 500 ticks give false
    // and 620 give true. The flag is written on both outcomes, so it speaks of the latest call
    // only.
    const bool increased = ticks > *timing.tmax;
    if (increased) {
        *timing.tmax = ticks;
    }
    // Null for threads, which make_timing gives no such parameter.
    if (timing.increased != nullptr) {
        *timing.increased = increased;
    }
}

ThreadRec *find_thread(const std::string &name) {
    for (const auto &thread : state().threads) {
        if (thread->name == name) {
            return thread.get();
        }
    }
    return nullptr;
}

// Keeps the message and hands the code back, so a caller can refuse in one return statement. A
// later success does not clear the message.
int fail(int code, std::string message) {
    state().last_error = std::move(message);
    return code;
}

// Calls one function outside a thread's period, for Funct::call. The active component and running
// function are saved and put back, so a call made from inside another function leaves the outer
// one's state as it was.
void invoke(FunctRec &funct, long period) {
    auto &s = state();
    const int previous = s.active_component;
    s.active_component = funct.owner;
    // While this is above 0, hal_exit only queues the release. The record must outlive its own
    // call, because its timing and call count are written afterwards.
    s.functs_running++;
    const FunctRec *previous_funct = s.funct_running;
    s.funct_running = &funct;
    if (s.measure_time) {
        const std::uint64_t start = clock_ticks();
        funct.fn(funct.arg, period);
        record_time(funct.timing, ticks_between(start, clock_ticks()));
    } else {
        funct.fn(funct.arg, period);
    }
    funct.calls++;
    s.active_component = previous;
    s.funct_running = previous_funct;
    s.functs_running--;
    // Comes last, as it may free funct and its timing. The active component is put back before it,
    // so that release_component can clear that id if it is the one released; the other order would
    // bring a released id back. Inside an outer call it does nothing yet.
    finish_functs();
}

// One period of a thread. Measured, each function's time runs from the clock read that
// ended the one before it, so a period reads the clock once per function and once more.
void run_period(State &s, ThreadRec &thread) {
    const long period = static_cast<long>(thread.period_ns);
    const int previous = s.active_component;
    // A function cannot change the list: hal_exit waits for the end of the period.
    s.functs_running++;
    if (s.measure_time) {
        const std::uint64_t start = clock_ticks();
        std::uint64_t mark = start;
        for (std::size_t k = 0; k < thread.functs.size(); ++k) {
            FunctRec &funct = *thread.functs[k];
            // The flag can be raised in the middle of a period, by this function's own hal_exit or
            // an earlier function's, so it is looked at just before each call.
            if (funct.exiting) {
                continue;
            }
            s.active_component = funct.owner;
            s.funct_running = &funct;
            funct.fn(funct.arg, period);
            const std::uint64_t now = clock_ticks();
            // Clock reads of 100, 130 and 190 give the first function 30 ticks, the second 60 and
            // the thread 90.
            record_time(funct.timing, ticks_between(mark, now));
            mark = now;
            funct.calls++;
        }
        // Uses the last read instead of a new one. A thread with nothing to call records 0.
        record_time(thread.timing, ticks_between(start, mark));
    } else {
        // The same loop without clock reads; the time pins and maxima keep their last values.
        for (std::size_t k = 0; k < thread.functs.size(); ++k) {
            FunctRec &funct = *thread.functs[k];
            if (funct.exiting) {
                continue;
            }
            s.active_component = funct.owner;
            s.funct_running = &funct;
            funct.fn(funct.arg, period);
            funct.calls++;
        }
    }
    // These steps come before finish_functs for the same reasons as in invoke: the count must be
    // back down for it to act, and the active id must be in place for a release to clear it.
    s.funct_running = nullptr;
    s.active_component = previous;
    thread.cycles++;
    s.functs_running--;
    finish_functs();
}

}  // namespace

// Makes one block for the pin's cell and both parameter values, owned by comp_id so that it goes
// with the component. The widest item comes first, which keeps the others aligned: with 8-byte
// pointers, the cell is at 0, tmax at 8 and the flag at 12. On failure the time pointer is null,
// and callers test that.
Timing make_timing(const std::string &name, int comp_id, bool with_increased) {
    Timing timing{nullptr, nullptr, nullptr};
    const std::size_t size = sizeof(hal_s32_t *) + sizeof(hal_s32_t) + sizeof(hal_bit_t);
    auto *memory = static_cast<char *>(allocate(size, comp_id));
    if (memory == nullptr) {
        return timing;
    }
    auto **cell = reinterpret_cast<void **>(memory);
    auto *tmax = reinterpret_cast<hal_s32_t *>(memory + sizeof(hal_s32_t *));
    auto *increased =
        reinterpret_cast<hal_bit_t *>(memory + sizeof(hal_s32_t *) + sizeof(hal_s32_t));
    // The callers checked the names; only the pin's value can fail (HAL memory), and it
    // is made first, so a failure leaves nothing behind.
    if (make_pin(PinType::S32, Dir::Out, cell, comp_id, name + ".time") != 0) {
        release_block(memory);
        return timing;
    }
    make_param(PinType::S32, ParamDir::RW, tmax, comp_id, name + ".tmax");
    if (with_increased) {
        make_param(PinType::Bit, ParamDir::RO, increased, comp_id, name + ".tmax-increased");
    }
    timing.time = static_cast<hal_s32_t **>(static_cast<void *>(cell));
    timing.tmax = tmax;
    // The block has room for the flag either way; null tells record_time that there is no
    // parameter to write.
    timing.increased = with_increased ? increased : nullptr;
    return timing;
}

// Carries out the releases that hal_exit queued. It does nothing while a function or period is
// still running, so the outermost one to finish does the work.
void finish_functs() {
    auto &s = state();
    if (s.functs_running > 0 || s.exits_due.empty()) {
        return;
    }
    // Taken out of the state first, so the loop walks a list that the releases cannot change.
    const std::vector<int> due = std::move(s.exits_due);
    s.exits_due.clear();
    for (const int id : due) {
        // The component may have been released another way since it was queued.
        if (find_component(id) != nullptr) {
            release_component(id);
        }
    }
}

// The threads' plain pointers go first, because erasing from s.functs destroys the records they
// lead to.
void release_functs_of(int owner) {
    auto &s = state();
    for (const auto &thread : s.threads) {
        std::erase_if(thread->functs, [&](const FunctRec *f) { return f->owner == owner; });
    }
    std::erase_if(s.functs, [&](const std::unique_ptr<FunctRec> &f) {
        if (f->owner != owner) {
            return false;
        }
        // Done here, while the record and its name still exist; the index holds a plain pointer to
        // it.
        s.funct_index.erase(f->name);
        return true;
    });
}

}  // namespace detail

using namespace detail;

// These accessors read through rec_ without a test. The handle must come from a lookup that found
// a function, and must not be used after its component is released.
const std::string &Funct::name() const {
    return rec_->name;
}
int Funct::owner() const {
    return rec_->owner;
}
bool Funct::uses_fp() const {
    return rec_->uses_fp;
}
bool Funct::reentrant() const {
    return rec_->reentrant;
}
void *Funct::arg() const {
    return rec_->arg;
}
// A reentrant function may be in several threads; this names the one it was last added to.
std::string Funct::thread() const {
    return rec_->thread != nullptr ? rec_->thread->name : "";
}
std::uint64_t Funct::calls() const {
    return rec_->calls;
}
std::int32_t Funct::time() const {
    // Read through the pin's cell, so a linked pin gives the signal's value.
    return **rec_->timing.time;
}
std::int32_t Funct::tmax() const {
    return *rec_->timing.tmax;
}
void Funct::reset_tmax() const {
    *rec_->timing.tmax = 0;
}
std::string Funct::code_address() const {
    // Ample: a 64-bit address takes at most 16 hexadecimal digits and the final zero. No 0x is put
    // in front.
    char text[32];
    std::snprintf(text, sizeof text, "%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(rec_->fn)));
    return text;
}
int Funct::users() const {
    return rec_->users;
}
// Counts and measures like a call from a thread, but adds to no thread's cycles.
void Funct::call(long period_ns) const {
    invoke(*rec_, period_ns);
}

// The name belongs to the record, so the pointer must not be kept past the function's release.
// Null when no function is running.
const char *funct_running() {
    const FunctRec *funct = state().funct_running;
    return funct != nullptr ? funct->name.c_str() : nullptr;
}

Funct find_funct(const std::string &name) {
    auto &index = state().funct_index;
    auto it = index.find(name);
    return it == index.end() ? Funct() : Funct(it->second);
}

std::vector<Funct> functs() {
    std::vector<Funct> list;
    for (const auto &f : state().functs) {
        list.push_back(Funct(f.get()));
    }
    return list;
}

int new_thread(const std::string &name, std::int64_t period_ns, bool uses_fp) {
    if (name.empty() || name.size() > HAL_NAME_LEN) {
        return fail(-EINVAL, "thread name '" + name + "' must have 1 to 47 characters");
    }
    if (period_ns <= 0) {
        return fail(-EINVAL, "thread '" + name + "' needs a period above 0 ns");
    }
    if (find_thread(name) != nullptr) {
        return fail(-EINVAL, "thread '" + name + "' already exists");
    }
    auto &s = state();
    // Checked here because make_timing tells its callers only of a lack of memory.
    if (s.pin_index.contains(name + ".time") || s.param_index.contains(name + ".tmax")) {
        return fail(-EINVAL, "thread '" + name + "': its pin " + name + ".time already exists");
    }
    // As in the real host, the first thread sets the clock period for good; every later
    // thread runs at the nearest whole multiple of it, and none may be faster.
    if (s.clock_period_ns != 0 && period_ns < s.clock_period_ns) {
        return fail(-EINVAL, "thread '" + name + "': its period " + std::to_string(period_ns) +
                                 " ns is less than the clock period, " +
                                 std::to_string(s.clock_period_ns) + " ns (the first thread's)");
    }
    if (s.clock_period_ns != 0) {
        // The comparison adds 1 when the remainder is at least half a clock period. With a clock
        // of 1000000 ns, 2400000 becomes 2000000 and 2500000 becomes 3000000.
        const std::int64_t multiple =
            period_ns / s.clock_period_ns +
            (period_ns % s.clock_period_ns >= (s.clock_period_ns + 1) / 2);
        period_ns = multiple * s.clock_period_ns;
    }
    // Threads are made fastest first.
    for (const auto &thread : s.threads) {
        // Compares the rounded period, and equal ones are allowed: with a 1000000 ns clock and a
        // slowest thread at 2000000, a request for 1600000 is rounded up to 2000000 and accepted.
        if (period_ns < thread->period_ns) {
            return fail(-EINVAL, "thread '" + name + "': its period " + std::to_string(period_ns) +
                                     " ns is less than that of thread '" + thread->name + "', " +
                                     std::to_string(thread->period_ns) +
                                     " ns (threads are made fastest first)");
        }
    }
    // The thread gets a component of its own, "__" and its name, to own the timing pin and
    // parameter. Releasing that component removes them, here on failure and in delete_thread.
    const int comp_id = register_component("__" + name);
    const Timing timing = make_timing(name, comp_id, false);
    if (timing.time == nullptr) {
        release_component(comp_id);
        return fail(-ENOMEM, "thread '" + name + "': HAL memory exhausted");
    }
    // Set only after the timing was made, so a first thread that fails does not fix the clock
    // period.
    if (s.clock_period_ns == 0) {
        s.clock_period_ns = period_ns;
    }
    s.threads.push_back(
        std::make_unique<ThreadRec>(ThreadRec{name, period_ns, 0, {}, comp_id, timing, uses_fp}));
    return 0;
}

int delete_thread(const std::string &name) {
    auto &s = state();
    ThreadRec *thread = find_thread(name);
    if (thread == nullptr) {
        return fail(-ENOENT, "thread '" + name + "' does not exist");
    }
    // The functions stay exported and can be added to another thread. A reentrant one may be
    // listed more than once, and its users drop by one for each entry.
    for (FunctRec *funct : thread->functs) {
        funct->users--;
        funct->thread = nullptr;
    }
    // Copied because erasing the thread frees its record. The thread goes before its component, as
    // its timing points into memory the component owns. The clock period stays set.
    const int comp_id = thread->comp_id;
    std::erase_if(s.threads,
                  [&](const std::unique_ptr<ThreadRec> &t) { return t.get() == thread; });
    release_component(comp_id);
    return 0;
}

int add_funct(const std::string &funct_name, const std::string &thread_name, int position) {
    auto it = state().funct_index.find(funct_name);
    if (it == state().funct_index.end()) {
        return fail(-ENOENT, "function '" + funct_name + "' does not exist");
    }
    ThreadRec *thread = find_thread(thread_name);
    if (thread == nullptr) {
        return fail(-ENOENT, "thread '" + thread_name + "' does not exist");
    }
    FunctRec *funct = it->second;
    if (funct->uses_fp && !thread->uses_fp) {
        return fail(-EINVAL, "function '" + funct_name + "' needs floating point, which thread '" +
                                 thread_name + "' was made without");
    }
    // A reentrant function passes here and may be in several threads, or more than once in one.
    if (funct->thread != nullptr && !funct->reentrant) {
        return fail(-EBUSY, "function '" + funct_name + "' is already in thread '" +
                                funct->thread->name + "'");
    }
    auto &list = thread->functs;
    // Positions count from 1, and zero, a negative or one past the end appends. In a list of
    // three, 1 puts the function first, 3 puts it before the last and 4 puts it at the end.
    if (position <= 0 || static_cast<std::size_t>(position) > list.size()) {
        list.push_back(funct);
    } else {
        list.insert(list.begin() + (position - 1), funct);
    }
    funct->thread = thread;
    funct->users++;
    return 0;
}

int remove_funct(const std::string &funct_name, const std::string &thread_name) {
    ThreadRec *thread = find_thread(thread_name);
    auto it = state().funct_index.find(funct_name);
    if (thread == nullptr || it == state().funct_index.end() || it->second->thread != thread) {
        return fail(-ENOENT,
                    "function '" + funct_name + "' is not in thread '" + thread_name + "'");
    }
    std::erase(thread->functs, it->second);
    it->second->thread = nullptr;
    it->second->users--;
    return 0;
}

// A snapshot: names, counts and times are copied, so later periods do not change it.
std::vector<ThreadInfo> threads() {
    std::vector<ThreadInfo> list;
    for (const auto &thread : state().threads) {
        ThreadInfo info{thread->name,          thread->period_ns,    thread->cycles, {},
                        **thread->timing.time, *thread->timing.tmax, thread->uses_fp};
        for (const auto *f : thread->functs) {
            info.functs.push_back(f->name);
        }
        list.push_back(std::move(info));
    }
    return list;
}

int run_thread(const std::string &name, std::uint64_t periods) {
    ThreadRec *thread = find_thread(name);
    if (thread == nullptr) {
        return fail(-ENOENT, "thread '" + name + "' does not exist");
    }
    auto &s = state();
    for (std::uint64_t i = 0; i < periods; ++i) {
        // Queued exits are carried out as each period ends, so a component that left in one period
        // has no functions in the next.
        run_period(s, *thread);
    }
    return 0;
}

int run_thread_at(std::size_t index, std::uint64_t periods) {
    auto &s = state();
    if (index >= s.threads.size()) {
        // Indexes count from 0 but the message counts from 1: index 2 in a list of two is thread
        // number 3.
        return fail(-ENOENT, "there is no thread number " + std::to_string(index + 1));
    }
    for (std::uint64_t i = 0; i < periods; ++i) {
        run_period(s, *s.threads[index]);
    }
    return 0;
}

// An index without a thread gives 0, the same as a thread that has not run.
std::uint64_t thread_cycles(std::size_t index) {
    const auto &threads = state().threads;
    return index < threads.size() ? threads[index]->cycles : 0;
}

void set_measure_time(bool on) {
    state().measure_time = on;
}

}  // namespace halhost

using halhost::Op;
using namespace halhost::detail;

extern "C" int hal_export_funct(const char *name, void (*funct)(void *, long), void *arg,
                                int uses_fp, int reentrant, int comp_id) {
    const std::string text = name != nullptr ? name : "";
    int code = 0;
    // Looked at before anything is made, so an injected failure leaves no pin, parameter or
    // record.
    if (injected_failure(Op::ExportFunct, &code)) {
        record_call(Op::ExportFunct, text, code);
        return code;
    }
    auto &s = state();
    auto *comp = find_component(comp_id);
    int result = 0;
    // A duplicate name gets the real host's code for it, the same as a bad argument's.
    const bool duplicate = s.funct_index.contains(text) || s.pin_index.contains(text + ".time") ||
                           s.param_index.contains(text + ".tmax");
    // A ready component may not export; hal_set_unready opens it again. The duplicate test also
    // covers thread names, since a thread makes pins and parameters of the same form.
    if (text.empty() || text.size() > HAL_NAME_LEN || funct == nullptr || comp == nullptr ||
        comp->ready || duplicate) {
        result = -EINVAL;
    }
    Timing timing{nullptr, nullptr, nullptr};
    if (result == 0) {
        // The real host gives every function its timing pin and parameters.
        timing = make_timing(text, comp_id, true);
        if (timing.time == nullptr) {
            result = -ENOMEM;
        }
    }
    if (result == 0) {
        auto rec = std::make_unique<FunctRec>(FunctRec{
            text, funct, arg, comp_id, uses_fp != 0, reentrant != 0, 0, nullptr, 0, timing, false});
        // The index takes the plain pointer before the move, which would leave rec empty. The
        // record keeps its address while s.functs grows, and the threads' lists and Funct handles
        // rely on that.
        s.funct_index.emplace(text, rec.get());
        s.functs.push_back(std::move(rec));
    }
    record_call(Op::ExportFunct, text, result);
    return result;
}
