// The two questions asked of the gear table: which row to shift to for a requested speed,
// and which row the shaft sensors show. Each answer is checked with the trees that setup
// builds and without them (their build ran out of HAL memory).
#include <halhost/host.h>
#include <vantor_util.h>

#include <cmath>
#include <limits>
#include <string>

#include "gear_trees.h"
#include "host_fixture.h"

namespace {

using test_support::row_of;

class GearTables : public test_support::BuiltGearTrees {};

// The control cycle narrows the double pin value to single precision before the call.
int row_for(const tree_node_t *tree, double request) {
    return row_of(select_gear_from_rpm(tree, static_cast<float>(request)));
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST_F(GearTables, RowForARequest) {
    const struct {
        double request;
        int row;
    } cases[] = {
        // At or below zero: neutral.
        {0, 0},
        {-0.0, 0},
        {-5, 0},
        {1e-300, 0},  // narrows to 0
        // Up to the slowest gear's speed, through the bound.
        {0.4, 1},
        {1e-40, 1},  // a single-precision subnormal, still above 0
        {50, 1},
        {100, 1},
        // Through the tree: the nearest integer, halves away from zero.
        {100.4, 1},
        {101, 1},
        {112.4, 1},
        {112.49999999, 2},  // narrows to 112.5, key 113 = separator 113, goes right
        {112.5, 2},
        {113, 2},
        {114, 2},
        {281, 5},
        {282, 6},  // separator 282 belongs to 315 rpm, though 250 is nearer by one
        {356, 6},
        {357, 7},
        {3574.4, 16},
        {3574.5, 17},
        {3999, 17},
        // At or above the fastest gear's speed, through the limit.
        {3999.9999, 17},  // narrows to 4000
        {4000, 17},
        {10000, 17},
        {1e300, 17},  // narrows to infinity
        {inf, 17},
        {std::numeric_limits<double>::max(), 17},
        {-inf, 0},
        {-1e300, 0},
        {std::numeric_limits<double>::lowest(), 0},
        // Not a number: neutral, the position in which the spindle stands still.
        {nan, 0},
        {-nan, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request));
        EXPECT_EQ(row_for(rpm_tree, c.request), c.row);
        EXPECT_EQ(row_for(nullptr, c.request), c.row) << "without the rpm tree";
    }
}

// Each boundary lies half-way between neighbouring speeds: the boundary itself chooses
// the upper row, the float just below it the lower one.
TEST_F(GearTables, EveryHalfWayBoundaryBothSides) {
    const float boundaries[GEAR_COUNT] = {0,      0,      112.5,  142.5,  179.5,  224.5,
                                          281.5,  356.5,  449.5,  564.5,  714.5,  899.5,
                                          1124.5, 1424.5, 1799.5, 2249.5, 2824.5, 3574.5};
    for (int row = 2; row < GEAR_COUNT; ++row) {
        const float boundary = boundaries[row];
        SCOPED_TRACE("boundary " + std::to_string(boundary));
        const float below = std::nextafter(boundary, 0.0f);
        for (const tree_node_t *tree : {static_cast<const tree_node_t *>(rpm_tree),
                                        static_cast<const tree_node_t *>(nullptr)}) {
            EXPECT_EQ(row_of(select_gear_from_rpm(tree, boundary)), row);
            EXPECT_EQ(row_of(select_gear_from_rpm(tree, below)), row - 1);
        }
    }
}

// Without its tree the selection must give exactly the tree's row for every request.
TEST_F(GearTables, WithoutTheRpmTreeEveryRequestGetsTheTreesRow) {
    for (float request = -10.0f; request <= 4100.0f; request += 0.125f) {
        ASSERT_EQ(select_gear_from_rpm(nullptr, request), select_gear_from_rpm(rpm_tree, request))
            << "request " << request;
    }
}

constexpr int none = -1;

TEST_F(GearTables, RowTheShaftsShow) {
    // Combined masks in octal: one digit per shaft, input stage, midrange, backgear;
    // 1 left, 2 right, 4 center.
    const struct {
        std::uint32_t mask;
        int row;
    } cases[] = {
        // Every row's own mask; among them the pairs one apart (0111 and 0112, 73 and
        // 74, and seven more).
        {0004, 0},
        {0242, 1},
        {0142, 2},
        {0422, 3},
        {0222, 4},
        {0122, 5},
        {0412, 6},
        {0212, 7},
        {0112, 8},
        {0441, 9},
        {0241, 10},
        {0141, 11},
        {0421, 12},
        {0221, 13},
        {0121, 14},
        {0411, 15},
        {0211, 16},
        {0111, 17},
        // Backgear at its center: neutral, whatever the other shafts show.
        {0244, 0},
        {0444, 0},
        {0774, 0},
        {0114, 0},
        // No sensor on any shaft, or on one shaft.
        {0000, none},
        {0002, none},
        {0042, none},
        {0402, none},
        {0440, none},
        // Two or three sensors on one shaft.
        {0243, none},
        {0262, none},
        {0642, none},
        {0447, none},
        {0777, none},
        {0333, none},
        // Right, center, center: the combination without a row (290).
        {0442, none},
        // Keys equal to separators that no row has.
        {0046, none},
        {0115, none},
        {0131, none},
        {0165, none},
        {0215, none},
        {0231, none},
        {0325, none},
        {0415, none},
        {0431, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mask 0" + std::to_string(c.mask >> 6) + std::to_string((c.mask >> 3) & 7) +
                     std::to_string(c.mask & 7));
        test_support::show_shafts(c.mask);
        EXPECT_EQ(row_of(get_current_gear(mask_tree)), c.row);
        // Without the mask tree only neutral is recognised.
        EXPECT_EQ(row_of(get_current_gear(nullptr)), (c.mask & 7) == 4 ? 0 : none)
            << "without the mask tree";
    }
}

}  // namespace
