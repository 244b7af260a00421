// Fault sweeps, each over one table. Every host call that a module makes while it
// registers fails in turn, alone and together with the module's own cleanup, for both
// modules and the three plants: the load stops at that call, leaves nothing behind, and
// the next load works in full. Every HAL allocation of the gearbox's setup fails in turn:
// the trees it leaves, and a gear change through the pins with the plant in the loop.
#include <vantor_common.h>
#include <vantor_util.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "gear_trees.h"
#include "gearbox_rig.h"

namespace {

using halhost::Op;
using test_support::GearboxRig;
using test_support::Leaf;
using test_support::leaves_of;
using test_support::mask_leaves;
using test_support::row_of;
using test_support::rpm_leaves;
using test_support::tree_node_message;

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

    static void expect_nothing_left() {
        EXPECT_TRUE(halhost::components().empty());
        EXPECT_TRUE(halhost::pins().empty());
        EXPECT_TRUE(halhost::functs().empty());
        EXPECT_TRUE(halhost::params().empty());
        EXPECT_EQ(halhost::memory_used(), 0u);
        EXPECT_TRUE(halhost::loaded_modules().empty());
    }

    // What a module does once it is loaded: the gearbox changes gear, the lubrication runs
    // once, a plant has its function.
    void expect_works(const std::string &module) {
        if (module == "vantor_gearbox") {
            change_gear_100_to_630();
            EXPECT_EQ(row_engaged(), gear_630);
            EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
            EXPECT_FALSE(gb("estop-out"));
        } else if (module == "lubrication_ostrel") {
            const std::string lub = "lubrication-ostrel.";
            const auto cycle = halhost::find_funct("lubrication-ostrel");
            ASSERT_TRUE(cycle);
            set(lub + "machine-enable", true);
            cycle.call(1000000);
            EXPECT_TRUE(bit(lub + "lub-out"));
            set(lub + "lub-pressure-reached", true);
            cycle.call(1000000);
            EXPECT_FALSE(bit(lub + "lub-out"));
        } else {
            EXPECT_EQ(halhost::functs().size(), 1u);
        }
    }
};

bool same_call(const halhost::Call &a, const halhost::Call &b) {
    return a.op == b.op && a.detail == b.detail;
}

std::string call_name(const halhost::Call &call) {
    return std::string(halhost::op_name(call.op)) + "(" + call.detail + ")";
}

// Every module and plant with the calls of its registration: hal_init, its record, its
// pins, its function, hal_ready.
const struct {
    const char *name;
    int pins;
} registering_modules[] = {
    {"vantor_gearbox", 32}, {"lubrication_ostrel", 4}, {"plant_gearbox", 30},
    {"plant_spindle", 20},  {"plant_lube", 4},
};

// For each call of a clean registration, that call refused (the n-th of its kind) with
// the module's hal_exit working or refused too. The load returns the refused call's code
// (-ENOMEM for the record), makes no call after it but one hal_exit (none after a refused
// hal_init), and leaves an empty host, with no message; a refused hal_ready is ignored
// and the module works at once. After each refusal the next load works in full.
TEST_F(FaultSweep, EveryRegistrationCallRefusedInTurn) {
    for (const auto &module : registering_modules) {
        SCOPED_TRACE(module.name);
        fresh_host();
        ASSERT_EQ(load(module.name), 0) << load_error;
        const std::vector<halhost::Call> clean = halhost::calls();
        ASSERT_EQ(clean.size(), static_cast<std::size_t>(module.pins + 4));
        EXPECT_EQ(clean.front().op, Op::Init);
        EXPECT_EQ(clean.front().detail, module.name);
        EXPECT_EQ(clean[1].op, Op::Malloc);
        EXPECT_EQ(clean[clean.size() - 2].op, Op::ExportFunct);
        EXPECT_EQ(clean.back().op, Op::Ready);

        for (std::size_t at = 0; at < clean.size(); ++at) {
            const Op op = clean[at].op;
            int nth = 0;
            for (std::size_t i = 0; i <= at; ++i) {
                nth += clean[i].op == op ? 1 : 0;
            }
            for (const bool exit_refused : {false, true}) {
                if (exit_refused && (op == Op::Init || op == Op::Ready)) {
                    continue;  // nothing to clean up before hal_init or after hal_ready
                }
                SCOPED_TRACE(call_name(clean[at]) + (exit_refused ? ", hal_exit refused" : ""));
                fresh_host();
                const int code = -200 - static_cast<int>(at);
                halhost::fail_call(op, nth, code);
                if (exit_refused) {
                    halhost::fail_call(Op::Exit, 1, -EIO);
                }
                const int result = load(module.name);
                const auto &made = halhost::calls();
                if (op == Op::Ready) {
                    EXPECT_EQ(result, 0) << load_error;
                    EXPECT_EQ(made.size(), clean.size());
                    expect_works(module.name);
                    continue;
                }
                EXPECT_EQ(result, op == Op::Malloc ? -ENOMEM : code);
                const std::size_t expected_calls = at + 1 + (op == Op::Init ? 0 : 1);
                ASSERT_EQ(made.size(), expected_calls);
                for (std::size_t i = 0; i <= at; ++i) {
                    EXPECT_TRUE(same_call(made[i], clean[i])) << call_name(made[i]);
                }
                if (op != Op::Init) {
                    EXPECT_EQ(made.back().op, Op::Exit);
                    EXPECT_EQ(made.back().detail, module.name);
                }
                expect_nothing_left();
                EXPECT_TRUE(halhost::messages().empty());
                halhost::clear_faults();
                ASSERT_EQ(load(module.name), 0) << load_error;
                expect_works(module.name);
            }
        }
    }
}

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

// Setup allocates 35 nodes per tree: the rpm tree's 18 leaves in table order, then its
// 17 inner nodes, then the same for the mask tree with its leaves sorted by mask. A
// refused leaf leaves its row out of that tree and costs it one inner node; a refused
// inner node ends that tree's build without a root. Either way one message, no fault.
struct AllocationRange {
    int first, last;  // the refused allocation k
    std::function<TreeOutcome(int k)> rpm, mask;
    std::function<int(int k)> allocations;  // made in all
};

const AllocationRange allocation_ranges[] = {
    {1, 18,
     [](int k) {
         return TreeOutcome{Outcome::LeafMissing, k - 1};
     },
     [](int) {
         return TreeOutcome{Outcome::Whole, 0};
     },
     [](int) { return 69; }},
    {19, 35,
     [](int) {
         return TreeOutcome{Outcome::Null, 0};
     },
     [](int) {
         return TreeOutcome{Outcome::Whole, 0};
     },
     [](int k) { return k + 35; }},
    {36, 53,
     [](int) {
         return TreeOutcome{Outcome::Whole, 0};
     },
     [](int k) {
         return TreeOutcome{Outcome::LeafMissing, k - 36};
     },
     [](int) { return 69; }},
    {54, 70,
     [](int) {
         return TreeOutcome{Outcome::Whole, 0};
     },
     [](int) {
         return TreeOutcome{Outcome::Null, 0};
     },
     [](int k) { return k; }},
};

// Each refusal seen twice: in the trees that build_gear_trees leaves, with the speed each
// row's own request selects and the row each mask decodes to; and in the loaded module,
// whose gear change from 100 to 630 rpm goes on as the remaining trees allow.
TEST_F(FaultSweep, EverySetupAllocationRefusedInTurn) {
    fresh_host();
    ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
    const int before = halhost::call_count(Op::Malloc);
    change_gear_100_to_630();
    ASSERT_EQ(halhost::call_count(Op::Malloc) - before, 70);

    for (const auto &range : allocation_ranges) {
        for (int k = range.first; k <= range.last; ++k) {
            SCOPED_TRACE("setup allocation " + std::to_string(k) + " refused");
            const TreeOutcome rpm = range.rpm(k);
            const TreeOutcome mask = range.mask(k);

            fresh_host();
            halhost::fail_call(Op::Malloc, k, 0);
            tree_node_t *rpm_tree = reinterpret_cast<tree_node_t *>(1);  // must be overwritten
            tree_node_t *mask_tree = reinterpret_cast<tree_node_t *>(1);
            build_gear_trees(&rpm_tree, &mask_tree);
            ASSERT_EQ(halhost::messages().size(), 1u);
            EXPECT_EQ(halhost::messages()[0].level, RTAPI_MSG_ERR);
            EXPECT_EQ(halhost::messages()[0].text, tree_node_message);
            EXPECT_EQ(halhost::call_count(Op::Malloc), range.allocations(k));
            {
                SCOPED_TRACE("rpm tree");
                expect_tree(rpm_tree, rpm_leaves, rpm);
            }
            {
                SCOPED_TRACE("mask tree");
                expect_tree(mask_tree, mask_leaves, mask);
            }
            // Each row's own speed selects that row, unless its leaf is missing; without
            // the tree the table gives the same rows.
            for (int row = 0; row < GEAR_COUNT; ++row) {
                const int selected = row_of(
                    select_gear_from_rpm(rpm_tree, static_cast<float>(vantor_gears[row].key)));
                if (rpm.outcome == Outcome::LeafMissing && row == rpm.missing_entry && row > 1 &&
                    row < GEAR_COUNT - 1) {
                    EXPECT_TRUE(selected == row - 1 || selected == row + 1) << "row " << row;
                } else {
                    EXPECT_EQ(selected, row);
                }
            }
            // Each row's own mask decodes to that row, unless its leaf or the tree is
            // missing; neutral needs no tree.
            for (const Leaf &leaf : mask_leaves) {
                test_support::show_shafts(leaf.key);
                const bool lost = mask.outcome == Outcome::Null ||
                                  (mask.outcome == Outcome::LeafMissing &&
                                   leaf.key == mask_leaves[mask.missing_entry].key);
                const int expected =
                    leaf.value == 0 ? 0 : (lost ? -1 : static_cast<int>(leaf.value));
                EXPECT_EQ(row_of(get_current_gear(mask_tree)), expected) << "mask " << leaf.key;
            }

            fresh_host();
            ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
            halhost::fail_call(Op::Malloc, k, 0);
            change_gear_100_to_630();
            EXPECT_EQ(messages_with(tree_node_message), 1);
            EXPECT_EQ(halhost::messages().size(), 1u);
            EXPECT_FALSE(gb("estop-out"));
            EXPECT_FALSE(gb("start-gear-shift"));
            const double speed_out = gbf("spindle-speed-out");
            if (rpm.outcome == Outcome::LeafMissing && rpm.missing_entry == gear_630) {
                // 630 rpm is missing from the rpm tree: the request lands on a neighbour.
                const int row = row_engaged();
                EXPECT_TRUE(row == gear_630 - 1 || row == gear_630 + 1) << row;
                EXPECT_EQ(speed_out, row > 0 ? vantor_gears[row].key : -1.0);
                continue;
            }
            // Otherwise 630 rpm is found, from the tree or from the table without it.
            EXPECT_EQ(row_engaged(), gear_630);
            if (mask.outcome == Outcome::LeafMissing) {
                // While a row missing from the mask tree is engaged the sensors show no
                // gear, and the feedback keeps the last speed decoded.
                const bool lost_630 = mask_leaves[mask.missing_entry].value == gear_630;
                EXPECT_EQ(speed_out, lost_630 ? 100.0 : 630.0);
            } else if (mask.outcome == Outcome::Null) {
                // No gear but neutral is ever decoded: the feedback stays 0.
                EXPECT_EQ(speed_out, 0.0);
            } else {
                EXPECT_EQ(speed_out, 630.0);
            }
        }
    }
}

}  // namespace
