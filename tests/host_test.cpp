// The host behaves like a real one where modules can tell: pointer cells rewritten by
// linking, one writer per signal, bounded HAL memory, counted and failing calls, threads
// that call their functions in order once per period.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host_fixture.h"

namespace {

using halhost::Op;
using halhost::PinType;

// Pins are reached through pointer cells: the host is given the address of each member and
// rewrites the pointer when the pin is linked or unlinked. Read through the member each time,
// since a copied pointer still names the old storage.
struct FakeRecord {
    hal_bit_t *out;
    hal_bit_t *in;
    volatile real_t *level;
};

class Host : public test_support::HostFixture {
protected:
    // Registers three pins under "<name>." and leaves the component not ready, so more pins could
    // still be added. The checks are EXPECT because ASSERT macros need a function that returns
    // void, and this one returns the id.
    int make_component(const char *name, FakeRecord *record) {
        const int id = hal_init(name);
        EXPECT_GT(id, 0);
        EXPECT_EQ(hal_pin_bit_newf(HAL_OUT, &record->out, id, "%s.out", name), 0);
        EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &record->in, id, "%s.in", name), 0);
        EXPECT_EQ(hal_pin_float_newf(HAL_IN, &record->level, id, "%s.level", name), 0);
        return id;
    }
};

TEST_F(Host, LinkingRewritesThePointerCellAndUnlinkingKeepsTheValue) {
    FakeRecord a{}, b{};
    make_component("a", &a);
    make_component("b", &b);
    ASSERT_EQ(halhost::new_signal("s", PinType::Bit), 0);
    *a.out = true;  // the signal takes its first pin's value
    ASSERT_EQ(halhost::link("a.out", "s"), 0);
    // Remembers the pin's own storage, to show that linking moves the cell away from it and
    // unlinking brings it back.
    hal_bit_t *before = b.in;
    ASSERT_EQ(halhost::link("b.in", "s"), 0);
    EXPECT_NE(b.in, before);
    EXPECT_EQ(b.in, a.out);
    EXPECT_TRUE(*b.in);
    *a.out = false;
    EXPECT_FALSE(*b.in);
    *a.out = true;
    // The test never writes to b.in's own storage, so the TRUE found there afterwards must be the
    // signal's last value copied back. That is why the signal is set to TRUE again just before.
    ASSERT_EQ(halhost::unlink("b.in"), 0);
    EXPECT_EQ(b.in, before);
    EXPECT_TRUE(*b.in);
}

// The refusals build on one another: a.out stays linked to "s" throughout, which makes b.out a
// second writer there and makes a.out busy for "t", although "t" itself has no pins.
TEST_F(Host, LinkRefusesWhatARealHostRefuses) {
    FakeRecord a{}, b{};
    make_component("a", &a);
    make_component("b", &b);
    ASSERT_EQ(halhost::new_signal("s", PinType::Bit), 0);
    ASSERT_EQ(halhost::new_signal("t", PinType::Bit), 0);
    ASSERT_EQ(halhost::link("a.out", "s"), 0);
    EXPECT_EQ(halhost::link("b.out", "s"), -EBUSY);     // second writer
    EXPECT_EQ(halhost::link("a.out", "t"), -EBUSY);     // already linked elsewhere
    EXPECT_EQ(halhost::link("a.level", "t"), -EINVAL);  // type mismatch
    EXPECT_EQ(halhost::link("nope", "t"), -ENOENT);
    // A signal name in use is refused even when the type asked for differs from the existing one.
    EXPECT_EQ(halhost::new_signal("s", PinType::Float), -EINVAL);
    EXPECT_EQ(halhost::new_signal("a.out", PinType::Float), 0);  // signals have their own names
    EXPECT_FALSE(halhost::last_error().empty());
}

// One pointer serves for every pin here because only the return codes matter. Each refused call
// uses a fresh name, except the duplicate, so a refusal has a single possible cause.
TEST_F(Host, PinCreationRefusesDuplicatesBadDirectionsAndReadyComponents) {
    const int id = hal_init("c");
    hal_bit_t *p = nullptr;
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &p, id, "c.x"), 0);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &p, id, "c.x"), -EINVAL);  // as the real host says
    EXPECT_EQ(hal_pin_bit_newf(static_cast<hal_pin_dir_t>(7), &p, id, "c.y"), -EINVAL);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &p, id + 1, "c.z"), -EINVAL);
    EXPECT_EQ(hal_init("c"), -EBUSY);
    // From here the component takes no more pins until it is made unready again.
    hal_ready(id);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &p, id, "c.w"), -EINVAL);
}

// The sizes fill the limit exactly: 200 of 256 bytes leave 56, so a request for 100 fails and one
// for 56 still fits. The total of 256 also shows that the failed request used up nothing.
TEST_F(Host, HalMemoryIsBoundedZeroFilledAndReleasedWithItsComponent) {
    halhost::set_memory_limit(256);
    const int id = hal_init("c");
    auto *block = static_cast<unsigned char *>(hal_malloc(200));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(block[i], 0);
    }
    EXPECT_EQ(hal_malloc(100), nullptr);
    EXPECT_NE(hal_malloc(56), nullptr);
    EXPECT_EQ(halhost::memory_used(), 256u);
    // hal_malloc is given no component id, yet the exit of the only component brings the total
    // back to zero.
    hal_exit(id);
    EXPECT_EQ(halhost::memory_used(), 0u);
}

// Contiguous memory, for a program that saves and restores all of HAL memory: blocks
// follow one another within the limit; going back to saved bookkeeping forgets the later
// blocks, zeroes their memory and hands the same addresses out again, and going forward
// to a later one holds its blocks again.
TEST_F(Host, ContiguousHalMemoryGoesBackAndForthBetweenSavedStates) {
    halhost::set_memory_limit(256);
    ASSERT_TRUE(halhost::use_contiguous_memory());
    const int id = hal_init("c");
    auto *first = static_cast<unsigned char *>(hal_malloc(20));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(halhost::memory_in_use().data(), first);
    const halhost::MemoryState early = halhost::memory_state();
    EXPECT_EQ(early.top, 24u);  // rounded to 8 bytes
    auto *second = static_cast<unsigned char *>(hal_malloc(200));
    ASSERT_EQ(second, first + 24);
    EXPECT_EQ(hal_malloc(40), nullptr);  // past the limit
    const halhost::MemoryState late = halhost::memory_state();
    second[0] = 7;
    first[0] = 5;

    ASSERT_TRUE(halhost::restore_memory_state(early));
    EXPECT_EQ(halhost::memory_used(), 24u);
    EXPECT_EQ(halhost::memory_in_use().size(), 24u);
    EXPECT_EQ(first[0], 5);  // held before: left as it is
    auto *again = static_cast<unsigned char *>(hal_malloc(200));
    ASSERT_EQ(again, second);
    EXPECT_EQ(again[0], 0);

    ASSERT_TRUE(halhost::restore_memory_state(early));
    ASSERT_TRUE(halhost::restore_memory_state(late));
    EXPECT_EQ(halhost::memory_used(), 224u);
    EXPECT_EQ(hal_malloc(40), nullptr);
    hal_exit(id);
    EXPECT_EQ(halhost::memory_used(), 0u);
    halhost::MemoryState outside = late;
    outside.blocks.push_back(halhost::HeldBlock{&outside, 8, 0});
    EXPECT_FALSE(halhost::restore_memory_state(outside));
}

TEST_F(Host, ContiguousHalMemoryIsRefusedOnceMemoryIsInUse) {
    hal_init("c");
    ASSERT_NE(hal_malloc(8), nullptr);
    EXPECT_FALSE(halhost::use_contiguous_memory());
    EXPECT_FALSE(halhost::restore_memory_state(halhost::memory_state()));
}

TEST_F(Host, FaultInjectionFailsTheNthCallOnly) {
    hal_init("c");
    // The last argument is the code the failing call returns. It is 0 here because hal_malloc
    // reports failure with a null pointer, not with a number.
    halhost::fail_call(Op::Malloc, 2, 0);
    EXPECT_NE(hal_malloc(8), nullptr);
    EXPECT_EQ(hal_malloc(8), nullptr);
    EXPECT_NE(hal_malloc(8), nullptr);
    // The injected failure counts as a call too: two successes and one failure make three.
    EXPECT_EQ(halhost::call_count(Op::Malloc), 3);
    halhost::fail_call(Op::Ready, 1, -42);
    // The injected code is returned in place of the real work, so the component must still be not
    // ready afterwards.
    EXPECT_EQ(hal_ready(1), -42);
    EXPECT_FALSE(halhost::components().at(0).ready);
}

// The exported functions are plain function pointers and get a null argument here, so they find
// the log through this global. It points to a local of one test: any test that runs a thread with
// record_a or record_b must set it first.
std::vector<std::pair<int, long>> *call_log;
// The number in each entry tells which function ran, and the period is the one the thread passed
// in.
void record_a(void *, long period) {
    call_log->emplace_back(1, period);
}
void record_b(void *, long period) {
    call_log->emplace_back(2, period);
}

TEST_F(Host, ThreadsCallTheirFunctionsInOrderOncePerPeriod) {
    std::vector<std::pair<int, long>> log;
    call_log = &log;
    const int id = hal_init("c");
    // The two numbers before the id say that the function uses floating point and is not
    // reentrant. Both matter below: the first bars it from a thread without floating point, the
    // second from being added twice.
    ASSERT_EQ(hal_export_funct("c.a", record_a, nullptr, 1, 0, id), 0);
    ASSERT_EQ(hal_export_funct("c.b", record_b, nullptr, 1, 0, id), 0);
    EXPECT_EQ(hal_export_funct("c.b", record_b, nullptr, 1, 0, id), -EINVAL);
    ASSERT_EQ(halhost::new_thread("servo", 250000), 0);
    ASSERT_EQ(halhost::add_funct("c.b", "servo"), 0);
    // Position 1 puts c.a ahead of c.b, which was added earlier. The expected log therefore starts
    // with 1 in each period, which plain order of adding would not give.
    ASSERT_EQ(halhost::add_funct("c.a", "servo", 1), 0);
    // A function that is not reentrant can have one user at a time, so a second place even on the
    // same thread is refused.
    EXPECT_EQ(halhost::add_funct("c.a", "servo"), -EBUSY);
    // The false makes a thread without floating point. Its period equals the first thread's, which
    // is allowed.
    ASSERT_EQ(halhost::new_thread("integer", 250000, false), 0);
    EXPECT_EQ(halhost::add_funct("c.b", "integer"), -EINVAL);  // it uses floating point
    ASSERT_EQ(halhost::run_thread("servo", 2), 0);
    const std::vector<std::pair<int, long>> expected = {
        {1, 250000}, {2, 250000}, {1, 250000}, {2, 250000}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(halhost::threads().at(0).cycles, 2u);
    // The component's exit also takes its functions off the thread, so the thread cannot call into
    // a component that is gone.
    hal_exit(id);
    EXPECT_TRUE(halhost::threads().at(0).functs.empty());
}

// The first thread's period is the clock period: later ones run at its nearest whole
// multiple, none faster than one made before; it stays after the threads are gone.
TEST_F(Host, ThreadPeriodsAreWholeMultiplesOfTheFirstThreads) {
    ASSERT_EQ(halhost::new_thread("base", 1000000), 0);
    // With a base of 1000000 ns, 1400000 is 1.4 periods and runs at 1, 1500000 is rounded up to 2,
    // and 2600000 runs at 3. 999999 would round to 1 but is refused, because the period asked for
    // is already below the base.
    const struct {
        const char *name;
        std::int64_t asked_ns;
        std::int64_t runs_ns;  // 0: refused
    } cases[] = {
        {"b", 1400000, 1000000}, {"d", 1000000, 1000000}, {"a", 1500000, 2000000},
        {"c", 2600000, 3000000}, {"e", 999999, 0},        {"f", 500000, 0},
        {"g", 2000000, 0},  // faster than c, made before it
    };
    // The order of the rows matters: each accepted thread raises or keeps the lowest period the
    // next may have. Thread g is refused only because c already runs at 3000000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int result = halhost::new_thread(c.name, c.asked_ns);
        if (c.runs_ns == 0) {
            EXPECT_EQ(result, -EINVAL);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(halhost::threads().back().period_ns, c.runs_ns);
    }
    EXPECT_EQ(halhost::new_thread("base", 2000000), -EINVAL);  // a duplicate
    const int id = hal_init("c");
    ASSERT_EQ(hal_export_funct("c.f", record_a, nullptr, 1, 0, id), 0);
    ASSERT_EQ(halhost::add_funct("c.f", "a"), 0);
    // Deleting a thread removes its time pin and releases its functions. c.f is not reentrant, so
    // adding it to "b" would fail with -EBUSY if "a" still counted as a user.
    ASSERT_EQ(halhost::delete_thread("a"), 0);
    EXPECT_FALSE(halhost::find_pin("a.time"));
    EXPECT_EQ(halhost::find_funct("c.f").users(), 0);
    EXPECT_EQ(halhost::add_funct("c.f", "b"), 0);  // free for another thread
    for (const char *name : {"base", "b", "c", "d"}) {
        ASSERT_EQ(halhost::delete_thread(name), 0);
    }
    EXPECT_EQ(halhost::delete_thread("base"), -ENOENT);
    // No thread is left, but the base of 1000000 still holds: 500000 is refused instead of
    // becoming a new base, while 3000000 is accepted as three base periods.
    EXPECT_EQ(halhost::new_thread("later", 500000), -EINVAL);
    EXPECT_EQ(halhost::new_thread("later", 3000000), 0);
}

// Has no work of its own, so any time recorded for it comes from the host measuring the call.
void do_nothing(void *, long) {}

TEST_F(Host, FunctionTimingIsWrittenThroughTheTimePinsCell) {
    const int id = hal_init("c");
    ASSERT_EQ(hal_export_funct("c.f", do_nothing, nullptr, 0, 0, id), 0);
    const auto time = halhost::find_pin("c.f.time");
    const auto tmax = halhost::find_param("c.f.tmax");
    const auto increased = halhost::find_param("c.f.tmax-increased");
    ASSERT_TRUE(time && tmax && increased);
    // The host made this pin when the function was exported, but it belongs to the function's
    // component and disappears with it.
    EXPECT_TRUE(time.by_host());
    EXPECT_EQ(time.owner(), id);
    EXPECT_EQ(time.type(), PinType::S32);
    EXPECT_EQ(time.dir(), halhost::Dir::Out);
    EXPECT_EQ(tmax.type(), PinType::S32);
    EXPECT_EQ(tmax.dir(), halhost::ParamDir::RW);
    EXPECT_EQ(increased.type(), PinType::Bit);
    EXPECT_EQ(increased.dir(), halhost::ParamDir::RO);
    ASSERT_EQ(halhost::new_signal("t", PinType::S32), 0);
    // Linked before the run, so the pin's cell points at the signal. A host that wrote to the
    // pin's first storage instead would leave the signal at 0.
    ASSERT_EQ(halhost::link("c.f.time", "t"), 0);
    ASSERT_EQ(halhost::new_thread("servo", 1000000), 0);
    ASSERT_EQ(halhost::add_funct("c.f", "servo"), 0);
    // Must be on before the thread runs, as the checks below need a measured time above zero.
    halhost::set_measure_time(true);
    ASSERT_EQ(halhost::run_thread("servo", 1), 0);
    const auto signal = halhost::find_signal("t");
    EXPECT_GT(signal.get(), 0.0);
    EXPECT_EQ(signal.get(), time.get());
    // After a single run the maximum is that run's time, and the increased flag is set because the
    // maximum rose.
    EXPECT_EQ(tmax.get(), time.get());
    EXPECT_EQ(increased.get(), 1.0);
    // A maximum the user set higher stays, and nothing raised it.
    tmax.set(2e9);
    ASSERT_EQ(halhost::run_thread("servo", 1), 0);
    // 2e9 still fits a signed 32-bit value, whose limit is 2147483647, and an empty function stays
    // far below it. The flag describes the latest run only, so it drops back to 0.
    EXPECT_EQ(tmax.get(), 2e9);
    EXPECT_EQ(increased.get(), 0.0);
    // The thread's own time pin and maximum, owned by its component.
    const auto thread_time = halhost::find_pin("servo.time");
    ASSERT_TRUE(thread_time);
    // The thread's time spans the functions it calls, so it cannot be less than the time of c.f in
    // the same cycle.
    EXPECT_GE(thread_time.get(), signal.get());
    EXPECT_GE(halhost::find_param("servo.tmax").get(), thread_time.get());
    // Creating the thread also created a component for it, the newest one, hence the last in the
    // list.
    EXPECT_EQ(halhost::components().back().name, "__servo");
    EXPECT_EQ(thread_time.owner(), halhost::components().back().id);
    hal_exit(id);
    EXPECT_FALSE(halhost::find_pin("c.f.time"));
    EXPECT_FALSE(halhost::find_param("c.f.tmax"));
}

TEST_F(Host, PinsAndParametersOfEveryTypeLiveWhereTheModuleLooks) {
    const int id = hal_init("c");
    hal_s32_t *s = nullptr;
    hal_u32_t *u = nullptr;
    ASSERT_EQ(hal_pin_s32_newf(HAL_IN, &s, id, "c.%s", "s"), 0);
    ASSERT_EQ(hal_pin_u32_new("c.u", HAL_OUT, &u, id), 0);
    // Set through the host and read through the module's pointer, then the other way round for
    // c.u, so both sides are shown to use the same storage.
    halhost::find_pin("c.s").set(-5);
    EXPECT_EQ(*s, -5);
    *u = 4000000000u;
    // 4000000000 lies above the signed 32-bit limit, so a read that went through a signed type
    // would come out negative. A double holds every 32-bit integer exactly.
    EXPECT_EQ(halhost::find_pin("c.u").get(), 4000000000.0);
    EXPECT_EQ(halhost::find_pin("c.u").get_u32(), 4000000000u);

    // Unlike pins, parameters live in the module's own memory: the host keeps the address it is
    // given. The struct must therefore last as long as the component, which hal_exit ends below.
    struct {
        hal_bit_t b;
        hal_float_t f;
        hal_s32_t s;
        hal_u32_t u;
    } values{};
    EXPECT_EQ(hal_param_bit_new("c.b", HAL_RO, &values.b, id), 0);
    EXPECT_EQ(hal_param_float_newf(HAL_RW, &values.f, id, "c.%c", 'f'), 0);
    EXPECT_EQ(hal_param_s32_newf(HAL_RW, &values.s, id, "c.ps"), 0);
    EXPECT_EQ(hal_param_u32_new("c.pu", HAL_RW, &values.u, id), 0);
    EXPECT_EQ(hal_param_u32_new("c.pu", HAL_RW, &values.u, id), -EINVAL);
    EXPECT_EQ(hal_param_s32_new("c.bad", static_cast<hal_param_dir_t>(1), &values.s, id), -EINVAL);
    // Each row is written through the host as a double and read back after conversion: 2 becomes
    // TRUE and reads as 1, -7.9 loses its fraction, 1e12 stops at 2147483647 and -3 stops at 0.
    const struct {
        const char *name;
        PinType type;
        double written;
        double read;  // integers are cut toward zero and held in their range
    } cases[] = {{"c.b", PinType::Bit, 2, 1},      {"c.f", PinType::Float, -0.25, -0.25},
                 {"c.ps", PinType::S32, -7.9, -7}, {"c.ps", PinType::S32, 1e12, 2147483647},
                 {"c.pu", PinType::U32, -3, 0},    {"c.pu", PinType::U32, 4294967295, 4294967295}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto param = halhost::find_param(c.name);
        ASSERT_TRUE(param);
        EXPECT_EQ(param.type(), c.type);
        EXPECT_EQ(param.owner(), id);
        // c.b is HAL_RO and can still be set here: that direction does not bind the host's own
        // set().
        param.set(c.written);
        EXPECT_EQ(param.get(), c.read);
    }
    // Reads the module's memory directly. Each member holds what the last row for it wrote.
    EXPECT_TRUE(values.b);
    EXPECT_EQ(values.f, -0.25);
    EXPECT_EQ(values.u, 4294967295u);
    hal_ready(id);
    EXPECT_EQ(hal_param_bit_newf(HAL_RW, &values.b, id, "c.late"), -EINVAL);
    // The generic forms, and pins added after the component was made unready again.
    ASSERT_EQ(hal_set_unready(id), 0);
    void *late_pin = nullptr;
    EXPECT_EQ(hal_pin_new("c.late", HAL_U32, HAL_IN, &late_pin, id), 0);
    EXPECT_EQ(hal_pin_new("c.bad", static_cast<hal_type_t>(9), HAL_IN, &late_pin, id), -EINVAL);
    // The const_cast drops the volatile of hal_float_t, since the generic form takes a plain
    // pointer. The parameter shares its memory with c.f, so it reads -0.25 at once.
    EXPECT_EQ(hal_param_new("c.late-param", HAL_FLOAT, HAL_RW, const_cast<double *>(&values.f), id),
              0);
    EXPECT_EQ(halhost::find_pin("c.late").type(), PinType::U32);
    EXPECT_EQ(halhost::find_param("c.late-param").get(), -0.25);
    EXPECT_STREQ(hal_comp_name(id), "c");
    EXPECT_EQ(hal_comp_name(id + 100), nullptr);
    hal_exit(id);
    EXPECT_TRUE(halhost::params().empty());
}

// Which value a signal keeps as pins join it, as the real host does it.
TEST_F(Host, ADrivingPinOrTheFirstPinGivesTheSignalItsValue) {
    const int id = hal_init("c");
    hal_bit_t *in0 = nullptr, *in1 = nullptr, *out = nullptr, *io = nullptr, *io0 = nullptr;
    ASSERT_EQ(hal_pin_bit_newf(HAL_IN, &in0, id, "c.in0"), 0);
    ASSERT_EQ(hal_pin_bit_newf(HAL_IN, &in1, id, "c.in1"), 0);
    ASSERT_EQ(hal_pin_bit_newf(HAL_OUT, &out, id, "c.out"), 0);
    ASSERT_EQ(hal_pin_bit_newf(HAL_IO, &io, id, "c.io"), 0);
    ASSERT_EQ(hal_pin_bit_newf(HAL_IO, &io0, id, "c.io0"), 0);
    // All pins start each row FALSE and the signal is TRUE just before the join. FALSE afterwards
    // means that the joining pin brought its value, TRUE that the signal kept its own.
    const struct {
        const char *joining;  // joins a signal set TRUE that holds `first` (FALSE) or nothing
        const char *first;
        bool signal_after;
    } cases[] = {
        {"c.in1", nullptr, false},  // the first pin brings its value
        {"c.in1", "c.in0", true},   // an input reads the signal
        {"c.out", "c.in0", false},  // an output brings its value
        {"c.io", "c.in0", false},   // so does the first I/O pin
        {"c.io", "c.io0", true},    // a second I/O pin reads the signal
        {"c.in1", "c.io0", true},
    };
    // Numbers the signals s0 to s5, because the signals of earlier rows still exist and a name can
    // be used once.
    int made = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.joining) + " after " + (c.first != nullptr ? c.first : "none"));
        // Appended, not "s" + temporary: g++ 12 at -O3 takes that insert for an overlap.
        std::string name = "s";
        name += std::to_string(made++);
        ASSERT_EQ(halhost::new_signal(name, PinType::Bit), 0);
        const auto signal = halhost::find_signal(name);
        if (c.first != nullptr) {
            ASSERT_EQ(halhost::link(c.first, name), 0);
        }
        // Must come after the first link, since that pin would overwrite the signal with its own
        // FALSE.
        signal.set(1);
        ASSERT_EQ(halhost::link(c.joining, name), 0);
        EXPECT_EQ(signal.get(), c.signal_after ? 1.0 : 0.0);
        EXPECT_EQ(halhost::find_pin(c.joining).get(), signal.get());
        halhost::unlink(c.joining);
        if (c.first != nullptr) {
            halhost::unlink(c.first);
        }
        // Unlinking leaves the signal's value in the pin, so a TRUE would carry over into the next
        // row without this.
        for (hal_bit_t *p : {in0, in1, out, io, io0}) {
            *p = false;
        }
    }
    ASSERT_EQ(halhost::new_signal("s", PinType::Bit), 0);
    ASSERT_EQ(halhost::link("c.out", "s"), 0);
    EXPECT_EQ(halhost::link("c.io", "s"), -EBUSY);  // an output and an I/O pin never share
}

TEST_F(Host, LoaderReportsMissingModulesAndRefusesDoubleLoads) {
    EXPECT_EQ(load("no_such_module"), -ENOENT);
    EXPECT_NE(load_error.find("no_such_module"), std::string::npos);
    ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    // The second load fails without disturbing the first, which stays listed once.
    EXPECT_EQ(load("lubrication_ostrel"), -EEXIST);
    EXPECT_EQ(halhost::loaded_modules(), std::vector<std::string>{"lubrication_ostrel"});
}

// A name that is not a file name in the module folder is refused before anything is
// opened: a NUL would otherwise cut "DIR/x\0y.so" to the folder itself.
TEST_F(Host, LoaderRefusesNamesThatAreNoModuleFile) {
    // The length is given so that the embedded NUL survives: 11 letters, the NUL, 6 letters and
    // the literal's closing NUL make 19. Built from the pointer alone, the string would end at
    // "lubrication".
    EXPECT_EQ(load(std::string("lubrication\0ostrel", 19)), -EINVAL);
    EXPECT_EQ(load("../modules/lubrication_ostrel"), -EINVAL);
    EXPECT_EQ(load(""), -EINVAL);

    char folder_template[] = "/tmp/halhost-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    // A directory with a valid module name passes the name check, so the refusal must come from
    // its not being a file: -ENOENT here, where bad names give -EINVAL.
    ASSERT_EQ(mkdir((folder + "/folder.so").c_str(), 0755), 0);
    std::string error;
    EXPECT_EQ(halhost::load_module("folder", {folder}, &error), -ENOENT);
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
    rmdir((folder + "/folder.so").c_str());
    rmdir(folder.c_str());
    EXPECT_TRUE(halhost::loaded_modules().empty());
}

// A module file whose header the dynamic loader would refuse is refused before it is
// loaded, saying which field is wrong: the version in either place the header holds it.
TEST_F(Host, LoaderRefusesAnElfFileOfAnotherVersion) {
    char folder_template[] = "/tmp/halhost-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const struct {
        std::size_t offset;
        unsigned char value;
        const char *message;
    } cases[] = {
        {6, 0, ": ELF version 0, not the current 1"},          // e_ident[EI_VERSION]
        {6, 2, ": ELF version 2, not the current 1"},          // e_ident[EI_VERSION]
        {20, 0, ": ELF version 0, not the current 1"},         // e_version, low byte
        {23, 1, ": ELF version 16777217, not the current 1"},  // e_version, high byte
    };
    const std::string path = folder + "/patched.so";
    for (const auto &c : cases) {
        SCOPED_TRACE("byte " + std::to_string(c.offset) + " = " + std::to_string(c.value));
        std::string bytes;
        {
            std::ifstream in(test_support::module_path("lubrication_ostrel"), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        ASSERT_GT(bytes.size(), c.offset);
        bytes[c.offset] = static_cast<char>(c.value);
        std::ofstream(path, std::ios::binary) << bytes;
        std::string error;
        EXPECT_EQ(halhost::load_module("patched", {folder}, &error), -ENOEXEC);
        EXPECT_EQ(error, path + c.message);
        EXPECT_TRUE(halhost::loaded_modules().empty());
    }
    unlink(path.c_str());
    rmdir(folder.c_str());
}

// A second name for a loaded module's file (a symbolic or a hard link) is the same
// module: refused before any of its code runs, so the first one still unloads cleanly.
TEST_F(Host, LoaderRefusesALoadedFileUnderAnotherName) {
    // Made beside the module folder and not under /tmp, because a hard link cannot cross file
    // systems. The process id keeps test runs at the same time apart.
    const std::string folder =
        test_support::module_dir + "/../link-test-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string target = test_support::module_path("lubrication_ostrel");
    const std::string symbolic = folder + "/by_symlink.so";
    const std::string hard = folder + "/by_hard_link.so";
    ASSERT_EQ(symlink(target.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
    for (const char *name : {"by_symlink", "by_hard_link"}) {
        SCOPED_TRACE(name);
        halhost::reset();
        halhost::set_log_echo(false);
        ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
        // Drops the calls made by the real load, so any entry found later would come from the
        // module's code running under the second name.
        halhost::clear_calls();
        std::string error;
        EXPECT_EQ(halhost::load_module(name, {folder}, &error), -EEXIST);
        EXPECT_NE(error.find("is the file of module 'lubrication_ostrel', which is loaded already"),
                  std::string::npos)
            << error;
        EXPECT_TRUE(halhost::calls().empty());  // nothing of it ran
        EXPECT_EQ(halhost::loaded_modules(), std::vector<std::string>{"lubrication_ostrel"});
        // Unloading must still remove the components, pins and memory, which shows that the
        // refused load left the first module's state alone.
        ASSERT_EQ(halhost::unload_module("lubrication_ostrel"), 0);
        EXPECT_TRUE(halhost::components().empty());
        EXPECT_TRUE(halhost::pins().empty());
        EXPECT_EQ(halhost::memory_used(), 0u);
    }
    // The links go first, as rmdir removes only an empty folder.
    unlink(symbolic.c_str());
    unlink(hard.c_str());
    rmdir(folder.c_str());
}

// A long session of loads and unloads keeps a bounded call log, the latest calls in it,
// while the counts cover every call.
TEST_F(Host, CallLogKeepsTheLatestCallsWithinItsBound) {
    // 50000 pairs make 100000 calls, more than the 65536 the log may hold, so old entries have to
    // be dropped. The lower bound of 32768 shows that the log is not simply emptied when full.
    constexpr int pairs = 50000;
    for (int i = 0; i < pairs; ++i) {
        const int id = hal_init("c");
        ASSERT_GT(id, 0);
        // The exit frees the name "c"; without it the next hal_init would return -EBUSY.
        ASSERT_EQ(hal_exit(id), 0);
    }
    EXPECT_EQ(halhost::call_count(Op::Init), pairs);
    EXPECT_EQ(halhost::call_count(Op::Exit), pairs);
    EXPECT_LE(halhost::calls().size(), std::size_t{65536});
    EXPECT_GE(halhost::calls().size(), std::size_t{32768});
    EXPECT_EQ(halhost::calls().back().op, Op::Exit);
    EXPECT_EQ(halhost::calls().back().detail, "c");
}

// Each text is stored after formatting and exactly as printed, with its newline if it had one.
TEST_F(Host, MessagesAreKeptInOrder) {
    rtapi_print_msg(RTAPI_MSG_ERR, "first\n");
    rtapi_print_msg(RTAPI_MSG_ERR, "%s %d", "second", 2);
    ASSERT_EQ(halhost::messages().size(), 2u);
    EXPECT_EQ(halhost::messages()[0].text, "first\n");
    EXPECT_EQ(halhost::messages()[1].text, "second 2");
    EXPECT_EQ(halhost::messages()[1].level, RTAPI_MSG_ERR);
}

// A message is kept when its level is not above the current one, which starts at RTAPI_MSG_ERR.
// rtapi_print takes no level and is kept regardless, so two of the four messages remain.
TEST_F(Host, MessagesAboveTheMessageLevelAreDropped) {
    EXPECT_EQ(rtapi_get_msg_level(), RTAPI_MSG_ERR);
    rtapi_print_msg(RTAPI_MSG_INFO, "dropped\n");
    rtapi_print("always %d\n", 1);
    EXPECT_EQ(rtapi_set_msg_level(RTAPI_MSG_ALL + 1), -EINVAL);
    ASSERT_EQ(rtapi_set_msg_level(RTAPI_MSG_INFO), 0);
    EXPECT_EQ(rtapi_get_msg_level(), RTAPI_MSG_INFO);
    rtapi_print_msg(RTAPI_MSG_INFO, "kept\n");
    rtapi_print_msg(RTAPI_MSG_DBG, "dropped too\n");
    ASSERT_EQ(halhost::messages().size(), 2u);
    EXPECT_EQ(halhost::messages()[0].text, "always 1\n");
    EXPECT_EQ(halhost::messages()[1].text, "kept\n");
}

}  // namespace
