// Fault sweeps: every host call of registration failing in turn, for both modules, and
// every HAL allocation of the gearbox's setup failing in turn, each followed by a gear
// change (or a lubrication run) through the pins with the plant in the loop.
#include <vantor_common.h>

#include <algorithm>
#include <cerrno>

#include "gearbox_rig.h"

namespace {

using halhost::Op;
using test_support::GearboxRig;

const std::string tree_message = "VANTOR_GEARBOX: failed to allocate memory for tree node!";
constexpr int gear_100 = 1;
constexpr int gear_630 = 9;

class FaultSweep : public GearboxRig {
protected:
    // The rig without its module: each case loads its own.
    void SetUp() override { HostFixture::SetUp(); }

    void fresh_host() {
        halhost::reset();
        halhost::set_log_echo(false);
        shafts = plant::GearboxPlant();
        spindle = plant::SpindlePlant();
        spindle_in_loop = true;
        cycle_count = 0;
        trace.clear();
    }

    // Runs in the 100 rpm gear with the spindle turning, then asks for 630 rpm and runs
    // until the shift has ended and a second more.
    void change_gear_100_to_630() {
        cycle_fn = halhost::find_funct("vantor-gearbox");
        ASSERT_TRUE(cycle_fn);
        engage(vantor_gears[gear_100].value);
        gb_set("spindle-enable", true);
        gb_set("spindle-fwd", true);
        gb_set("estop-in", false);
        gb_set("spindle-speed-in-abs", 100.0);
        run(2000);
        gb_set("spindle-speed-in-abs", 630.0);
        // The spindle coasts down, the shift runs, the spindle is released.
        ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 5000), 0);
        ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 15000), 0);
        run(1000);
    }

    int row_engaged() const {
        for (int row = 1; row < GEAR_COUNT; ++row) {
            if (shafts.combined_mask() == vantor_gears[row].value) {
                return row;
            }
        }
        return -1;
    }

    static int registration_calls(const std::string &module, Op op) {
        halhost::reset();
        halhost::set_log_echo(false);
        std::string error;
        EXPECT_EQ(halhost::load_module(module, {test_support::module_dir}, &error), 0) << error;
        const int count = halhost::call_count(op);
        halhost::reset();
        return count;
    }

    static void expect_nothing_left() {
        EXPECT_TRUE(halhost::components().empty());
        EXPECT_TRUE(halhost::pins().empty());
        EXPECT_TRUE(halhost::functs().empty());
        EXPECT_TRUE(halhost::params().empty());
        EXPECT_EQ(halhost::memory_used(), 0u);
        EXPECT_TRUE(halhost::loaded_modules().empty());
    }
};

constexpr Op registration_ops[] = {Op::Init,      Op::Malloc,      Op::PinFloatNew,
                                   Op::PinBitNew, Op::ExportFunct, Op::Ready};
// Every call a module may make while it registers.
constexpr Op every_registration_op[] = {Op::Init,        Op::Malloc,        Op::PinBitNew,
                                        Op::PinFloatNew, Op::PinS32New,     Op::PinU32New,
                                        Op::ParamBitNew, Op::ParamFloatNew, Op::ParamS32New,
                                        Op::ParamU32New, Op::ExportFunct,   Op::Ready};

// A refused registration leaves nothing behind, so the next load works in full; a
// refused hal_ready is ignored and the module works at once.
TEST_F(FaultSweep, GearboxRegistrationCallsFailingInTurn) {
    int cases = 0;
    for (const Op op : registration_ops) {
        const int count = registration_calls("vantor_gearbox", op);
        ASSERT_GT(count, 0) << halhost::op_name(op);
        for (int nth = 1; nth <= count; ++nth, ++cases) {
            SCOPED_TRACE(std::string(halhost::op_name(op)) + " #" + std::to_string(nth));
            fresh_host();
            const int code = -200 - nth;
            halhost::fail_call(op, nth, code);
            const int result = load("vantor_gearbox");
            if (op == Op::Ready) {
                EXPECT_EQ(result, 0) << load_error;
            } else {
                EXPECT_EQ(result, op == Op::Malloc ? -ENOMEM : code);
                expect_nothing_left();
                EXPECT_TRUE(halhost::messages().empty());
                halhost::clear_faults();
                ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
            }
            change_gear_100_to_630();
            EXPECT_EQ(row_engaged(), gear_630);
            EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
            EXPECT_FALSE(gb("estop-out"));
        }
    }
    EXPECT_EQ(cases, 36);  // init, instance, 32 pins, export, ready
}

TEST_F(FaultSweep, LubricationRegistrationCallsFailingInTurn) {
    const std::string lub = "lubrication-ostrel.";
    for (const Op op : registration_ops) {
        const int count = op == Op::PinFloatNew ? 0 : registration_calls("lubrication_ostrel", op);
        for (int nth = 1; nth <= count; ++nth) {
            SCOPED_TRACE(std::string(halhost::op_name(op)) + " #" + std::to_string(nth));
            fresh_host();
            const int code = -300 - nth;
            halhost::fail_call(op, nth, code);
            const int result = load("lubrication_ostrel");
            if (op == Op::Ready) {
                EXPECT_EQ(result, 0) << load_error;
            } else {
                EXPECT_EQ(result, op == Op::Malloc ? -ENOMEM : code);
                expect_nothing_left();
                halhost::clear_faults();
                ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
            }
            const auto cycle = halhost::find_funct("lubrication-ostrel");
            ASSERT_TRUE(cycle);
            set(lub + "machine-enable", true);
            cycle.call(1000000);
            EXPECT_TRUE(bit(lub + "lub-out"));
            set(lub + "lub-pressure-reached", true);
            cycle.call(1000000);
            EXPECT_FALSE(bit(lub + "lub-out"));
        }
    }
}

// The plants register like the modules: each registration call failing in turn ends in
// that call's code and an empty host, and the next load works in full.
TEST_F(FaultSweep, PlantRegistrationCallsFailingInTurn) {
    int cases = 0;
    for (const char *plant : {"plant_gearbox", "plant_spindle", "plant_lube"}) {
        for (const Op op : every_registration_op) {
            const int count = registration_calls(plant, op);
            for (int nth = 1; nth <= count; ++nth, ++cases) {
                SCOPED_TRACE(std::string(plant) + " " + halhost::op_name(op) + " #" +
                             std::to_string(nth));
                fresh_host();
                const int code = -400 - nth;
                halhost::fail_call(op, nth, code);
                const int result = load(plant);
                if (op == Op::Ready) {
                    EXPECT_EQ(result, 0) << load_error;
                    continue;
                }
                EXPECT_EQ(result, op == Op::Malloc ? -ENOMEM : code);
                expect_nothing_left();
                halhost::clear_faults();
                ASSERT_EQ(load(plant), 0) << load_error;
                EXPECT_EQ(halhost::functs().size(), 1u);
            }
        }
    }
    EXPECT_EQ(cases, 60);  // for each plant: init, its record, its function, ready; 48 pins
}

// Several calls failing together: a registration call and the module's own hal_exit
// that should clean up after it. The loader still leaves an empty host.
TEST_F(FaultSweep, ARefusedCallAndItsCleanupFailingTogether) {
    for (const char *module :
         {"vantor_gearbox", "lubrication_ostrel", "plant_gearbox", "plant_spindle", "plant_lube"}) {
        for (const Op op : every_registration_op) {
            if (op == Op::Init || op == Op::Ready) {
                continue;  // nothing to clean up before hal_init; hal_ready is not fatal
            }
            const int count = registration_calls(module, op);
            for (int nth = 1; nth <= count; ++nth) {
                SCOPED_TRACE(std::string(module) + " " + halhost::op_name(op) + " #" +
                             std::to_string(nth));
                fresh_host();
                const int code = -500 - nth;
                halhost::fail_call(op, nth, code);
                halhost::fail_call(Op::Exit, 1, -EIO);
                EXPECT_EQ(load(module), op == Op::Malloc ? -ENOMEM : code);
                expect_nothing_left();
            }
        }
    }
}

// Setup allocates 35 nodes per tree: the rpm tree's 18 leaves in table order, then its
// 17 inner nodes, then the same for the mask tree with its leaves sorted by mask. A
// refused leaf leaves its row out of that tree; a refused inner node leaves the tree
// without a root. Either way one message, no fault, and the gear change goes on as the
// remaining tree allows.
TEST_F(FaultSweep, EverySetupAllocationFailingInTurn) {
    int by_mask[GEAR_COUNT];
    for (int i = 0; i < GEAR_COUNT; ++i) {
        by_mask[i] = i;
    }
    std::stable_sort(by_mask, by_mask + GEAR_COUNT,
                     [](int a, int b) { return vantor_gears[a].value < vantor_gears[b].value; });

    fresh_host();
    ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
    const int before = halhost::call_count(Op::Malloc);
    change_gear_100_to_630();
    const int setup_allocations = halhost::call_count(Op::Malloc) - before;
    ASSERT_EQ(setup_allocations, 70);

    for (int k = 1; k <= setup_allocations; ++k) {
        SCOPED_TRACE("setup allocation " + std::to_string(k));
        fresh_host();
        ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
        halhost::fail_call(Op::Malloc, k, 0);
        change_gear_100_to_630();
        EXPECT_EQ(messages_with(tree_message), 1);
        EXPECT_EQ(halhost::messages().size(), 1u);
        EXPECT_FALSE(gb("estop-out"));
        EXPECT_FALSE(gb("start-gear-shift"));

        const int leaf = k - 1;  // meaningful for leaves only
        if (k <= 18 && leaf == gear_630) {
            // 630 rpm is missing from the rpm tree: the request lands on a neighbour.
            const int row = row_engaged();
            EXPECT_TRUE(row == gear_630 - 1 || row == gear_630 + 1) << row;
            EXPECT_EQ(gbf("spindle-speed-out"), row > 0 ? vantor_gears[row].key : -1.0);
        } else if (k <= 35) {
            // The rpm tree lacks another row or its root: 630 rpm is still found.
            EXPECT_EQ(row_engaged(), gear_630);
            EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
        } else if (k <= 53) {
            // One row is missing from the mask tree: while it is engaged the sensors
            // show no gear and the feedback keeps the last speed decoded.
            const int missing = by_mask[k - 36];
            EXPECT_EQ(row_engaged(), gear_630);
            EXPECT_EQ(gbf("spindle-speed-out"), missing == gear_630 ? 100.0 : 630.0)
                << "row " << missing;
        } else {
            // No mask tree: no gear but neutral is ever decoded; the feedback stays 0
            // and the shift to 630 rpm still runs.
            EXPECT_EQ(row_engaged(), gear_630);
            EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
        }
    }
}

}  // namespace
