// HAL memory running out while setup builds the search trees: each node allocation
// refused in turn, no memory at all, and the module's cycle carrying on with what was
// built.
#include <halhost/host.h>
#include <vantor_util.h>

#include <string>
#include <vector>

#include "gear_trees.h"
#include "gearbox_rig.h"

namespace {

using halhost::Op;
using test_support::Leaf;
using test_support::leaves_of;
using test_support::mask_leaves;
using test_support::row_of;
using test_support::rpm_leaves;
using test_support::tree_node_message;

// What a refused allocation leaves of one tree.
enum class Outcome { Whole, LeafMissing, Null };

struct TreeOutcome {
    Outcome outcome;
    int missing_entry;  // for LeafMissing: the entry, in the builder's array order
};

// The tree must hold exactly the expected leaves (or all but one), whose every key the
// exact search finds; a missing entry's key is not found exactly and its closest match
// lands on a neighbour.
void expect_tree(const tree_node_t *root, const std::vector<Leaf> &all, TreeOutcome expected) {
    if (expected.outcome == Outcome::Null) {
        EXPECT_EQ(root, nullptr);
        return;
    }
    ASSERT_NE(root, nullptr);
    std::vector<Leaf> present = all;
    if (expected.outcome == Outcome::LeafMissing) {
        present.erase(present.begin() + expected.missing_entry);
    }
    EXPECT_EQ(leaves_of(root), present);
    for (const Leaf &leaf : present) {
        const tree_node_t *found = tree_search(root, leaf.key);
        ASSERT_NE(found, nullptr) << "key " << leaf.key;
        EXPECT_EQ(found->value, leaf.value);
    }
    if (expected.outcome == Outcome::LeafMissing) {
        const int e = expected.missing_entry;
        const std::uint32_t key = all[e].key;
        EXPECT_EQ(tree_search(root, key), nullptr);
        const tree_node_t *closest = tree_search_closest_match(root, key);
        ASSERT_NE(closest, nullptr);
        const bool neighbour =
            (e > 0 && closest->value == all[e - 1].value) ||
            (e + 1 < static_cast<int>(all.size()) && closest->value == all[e + 1].value);
        EXPECT_TRUE(neighbour) << "closest to key " << key << " is row " << closest->value;
    }
}

// The allocations run: 18 rpm leaves, 17 rpm internal nodes, 18 mask leaves, 17 mask
// internal nodes. A refused leaf costs its tree one internal node; a refused internal
// node ends its tree's build at once.
TEST(GearTreeMemory, EachNodeAllocationOfSetupRefusedInTurn) {
    for (int refused = 1; refused <= 70; ++refused) {
        SCOPED_TRACE("allocation " + std::to_string(refused) + " refused");
        halhost::reset();
        halhost::set_log_echo(false);
        halhost::fail_call(Op::Malloc, refused, 0);

        TreeOutcome rpm{Outcome::Whole, 0};
        TreeOutcome mask{Outcome::Whole, 0};
        int allocations = 69;
        if (refused <= 18) {
            rpm = {Outcome::LeafMissing, refused - 1};
        } else if (refused <= 35) {
            rpm = {Outcome::Null, 0};
            allocations = refused + 35;
        } else if (refused <= 53) {
            mask = {Outcome::LeafMissing, refused - 36};
        } else {
            mask = {Outcome::Null, 0};
            allocations = refused;
        }

        tree_node_t *rpm_tree = reinterpret_cast<tree_node_t *>(1);  // must be overwritten
        tree_node_t *mask_tree = reinterpret_cast<tree_node_t *>(1);
        build_gear_trees(&rpm_tree, &mask_tree);

        ASSERT_EQ(halhost::messages().size(), 1u);
        EXPECT_EQ(halhost::messages()[0].level, RTAPI_MSG_ERR);
        EXPECT_EQ(halhost::messages()[0].text, tree_node_message);
        EXPECT_EQ(halhost::call_count(Op::Malloc), allocations);
        {
            SCOPED_TRACE("rpm tree");
            expect_tree(rpm_tree, rpm_leaves, rpm);
        }
        {
            SCOPED_TRACE("mask tree");
            expect_tree(mask_tree, mask_leaves, mask);
        }

        // Each row's own speed selects that row, unless its leaf is missing; without the
        // tree the table gives the same rows.
        for (int row = 0; row < GEAR_COUNT; ++row) {
            const int selected =
                row_of(select_gear_from_rpm(rpm_tree, static_cast<float>(vantor_gears[row].key)));
            if (rpm.outcome == Outcome::LeafMissing && row == rpm.missing_entry && row > 1 &&
                row < GEAR_COUNT - 1) {
                EXPECT_TRUE(selected == row - 1 || selected == row + 1) << "row " << row;
            } else {
                EXPECT_EQ(selected, row);
            }
        }
        // Each row's own mask decodes to that row, unless its leaf or the tree is missing;
        // neutral needs no tree.
        for (const Leaf &leaf : mask_leaves) {
            test_support::show_shafts(leaf.key);
            const bool lost =
                mask.outcome == Outcome::Null || (mask.outcome == Outcome::LeafMissing &&
                                                  leaf.key == mask_leaves[mask.missing_entry].key);
            const int expected = leaf.value == 0 ? 0 : (lost ? -1 : static_cast<int>(leaf.value));
            EXPECT_EQ(row_of(get_current_gear(mask_tree)), expected) << "mask " << leaf.key;
        }
    }
    halhost::reset();
}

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
