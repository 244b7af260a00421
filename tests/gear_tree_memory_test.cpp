// HAL memory running out while setup builds the search trees: no memory at all, and the
// module's cycle carrying on with what was built (fault_sweep_test refuses each node
// allocation in turn).
#include <halhost/host.h>
#include <vantor_util.h>

#include <string>
#include <vector>

#include "gear_trees.h"
#include "gearbox_rig.h"

namespace {

using halhost::Op;
using test_support::tree_node_message;

// With no HAL memory left every leaf is refused, so no internal node is even asked for.
TEST(GearTreeMemory, NoMemoryAtAll) {
    halhost::reset();
    halhost::set_log_echo(false);
    halhost::set_memory_limit(halhost::memory_used());
    tree_node_t *rpm_tree = nullptr;
    tree_node_t *mask_tree = nullptr;
    build_gear_trees(&rpm_tree, &mask_tree);
    EXPECT_EQ(rpm_tree, nullptr);
    EXPECT_EQ(mask_tree, nullptr);
    EXPECT_EQ(halhost::call_count(Op::Malloc), 36);
    ASSERT_EQ(halhost::messages().size(), 36u);
    for (const auto &message : halhost::messages()) {
        EXPECT_EQ(message.text, tree_node_message);
    }
    halhost::reset();
}

// The same through the loaded module and its cycle, the shafts and their sensors in the
// loop; the spindle stands still, so every new request starts a shift at once.
class GearboxWithoutMemory : public test_support::GearboxRig {
protected:
    void start_in_gear(int row, double request) {
        engage(vantor_gears[row].value);
        gb_set("estop-in", false);
        gb_set("spindle-stopped", true);
        gb_set("spindle-enable", true);
        gb_set("spindle-speed-in-abs", request);
        halhost::clear_calls();
        cycle();  // setup
    }

    // Requests a speed and runs until the shift has ended; the engaged mask then.
    std::uint32_t shift_for(double request) {
        gb_set("spindle-speed-in-abs", request);
        const long started = run_until([&] { return gb("start-gear-shift"); }, 10);
        EXPECT_GT(started, 0) << "no shift for " << request;
        const long ended = run_until([&] { return !gb("start-gear-shift"); }, 20000);
        EXPECT_GT(ended, 0) << "the shift for " << request << " did not end";
        run(1000);  // past the end sequence, into cycles that decode the gear again
        return shafts.combined_mask();
    }
};

TEST_F(GearboxWithoutMemory, SetupAllocatesOnlyTreeNodesAndLaterCyclesNothing) {
    start_in_gear(1, 100.0);
    EXPECT_EQ(halhost::call_count(Op::Malloc), 70);
    for (const auto &call : halhost::calls()) {
        EXPECT_EQ(call.detail, std::to_string(sizeof(tree_node_t)));
    }
    EXPECT_EQ(gbf("spindle-speed-out"), 100.0);
    halhost::clear_calls();
    EXPECT_EQ(shift_for(630.0), vantor_gears[9].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
    EXPECT_EQ(shift_for(0.0) & 7, vantor_gears[0].value);  // neutral moves only the backgear
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
    run(10);
    EXPECT_EQ(halhost::call_count(Op::Malloc), 0);
    EXPECT_TRUE(halhost::messages().empty());
}

// The first internal node of the rpm tree refused: the request is still shifted to the
// row the tree would have given (282 belongs to 315 rpm), and the mask tree decodes it.
TEST_F(GearboxWithoutMemory, WithoutTheRpmTreeTheCycleShiftsToTheTablesRow) {
    halhost::fail_call(Op::Malloc, 19, 0);
    start_in_gear(1, 100.0);
    EXPECT_EQ(halhost::call_count(Op::Malloc), 19 + 35);
    EXPECT_EQ(messages_with(test_support::tree_node_message), 1);
    EXPECT_EQ(shift_for(282.0), vantor_gears[6].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 315.0);
    EXPECT_EQ(shift_for(3574.5), vantor_gears[17].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 4000.0);
    EXPECT_EQ(halhost::messages().size(), 1u);
    EXPECT_FALSE(gb("estop-out"));
}

// No HAL memory after loading: both trees missing. The cycle keeps running, neutral is
// still recognised, and a request still shifts to its gear; only its speed cannot be
// read back from the sensors.
TEST_F(GearboxWithoutMemory, WithoutAnyTreeTheCycleStillShifts) {
    halhost::set_memory_limit(halhost::memory_used());
    start_in_gear(1, 100.0);
    EXPECT_EQ(messages_with(test_support::tree_node_message), 36);
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
    EXPECT_EQ(shift_for(282.0), vantor_gears[6].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
    EXPECT_EQ(halhost::messages().size(), 36u);
    EXPECT_FALSE(gb("estop-out"));
}

}  // namespace
