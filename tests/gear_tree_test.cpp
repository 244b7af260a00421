// The search trees that setup builds from the gear table: shape and separators, the
// builder on other lengths and keys, the sort that orders the masks, and both searches.
#include <halhost/host.h>
#include <vantor_util.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gear_trees.h"
#include "host_fixture.h"

namespace {

using halhost::Op;
using test_support::Leaf;
using test_support::leaves_of;
using test_support::leaves_with_depth;
using test_support::mask_leaves;
using test_support::rpm_leaves;

class GearTrees : public test_support::BuiltGearTrees {};

using Levels = std::vector<std::vector<std::string>>;

TEST_F(GearTrees, InternalNodesLevelByLevel) {
    const Levels rpm_levels = {
        {"50 (leaf 0 row 0, leaf 100 row 1)", "715 (leaf 630 row 9, leaf 800 row 10)"},
        {"113 (node 50, leaf 126 row 2)", "180 (leaf 160 row 3, leaf 200 row 4)",
         "282 (leaf 250 row 5, leaf 315 row 6)", "450 (leaf 400 row 7, leaf 500 row 8)",
         "900 (node 715, leaf 1000 row 11)", "1425 (leaf 1250 row 12, leaf 1600 row 13)",
         "2250 (leaf 2000 row 14, leaf 2500 row 15)", "3575 (leaf 3150 row 16, leaf 4000 row 17)"},
        {"143 (node 113, node 180)", "357 (node 282, node 450)", "1125 (node 900, node 1425)",
         "2825 (node 2250, node 3575)"},
        {"225 (node 143, node 357)", "1800 (node 1125, node 2825)"},
        {"565 (node 225, node 1800)"},
    };
    const Levels mask_levels = {
        {"38 (leaf 4 row 0, leaf 73 row 17)", "145 (leaf 145 row 13, leaf 146 row 4)"},
        {"73 (node 38, leaf 74 row 8)", "81 (leaf 81 row 14, leaf 82 row 5)",
         "97 (leaf 97 row 11, leaf 98 row 2)", "137 (leaf 137 row 16, leaf 138 row 7)",
         "153 (node 145, leaf 161 row 10)", "213 (leaf 162 row 1, leaf 265 row 15)",
         "269 (leaf 266 row 6, leaf 273 row 12)", "281 (leaf 274 row 3, leaf 289 row 9)"},
        {"77 (node 73, node 81)", "117 (node 97, node 137)", "161 (node 153, node 213)",
         "273 (node 269, node 281)"},
        {"89 (node 77, node 117)", "265 (node 161, node 273)"},
        {"141 (node 89, node 265)"},
    };
    const Levels actual_rpm = test_support::internal_nodes_by_level(rpm_tree);
    const Levels actual_mask = test_support::internal_nodes_by_level(mask_tree);
    for (std::size_t level = 0; level < rpm_levels.size(); ++level) {
        SCOPED_TRACE("level " + std::to_string(level + 1));
        EXPECT_EQ(actual_rpm[level], rpm_levels[level]);
        EXPECT_EQ(actual_mask[level], mask_levels[level]);
    }
}

// The shape depends only on the count: with 18 leaves in 32 slots the first level joins
// entries 0 with 1 and 9 with 10, and moves every other leaf up one level unjoined.
TEST_F(GearTrees, EntriesZeroOneNineAndTenLieFiveLinksDownAllOthersFour) {
    std::vector<pair_t> spread;
    for (std::uint32_t i = 0; i < 18; ++i) {
        spread.push_back(pair_t{i * i * 1000 + 7, 100 + i});
    }
    const tree_node_t *spread_tree = tree_from_sorted_array(spread.data(), 18);
    const struct {
        const char *name;
        const tree_node_t *root;
    } trees[] = {{"rpm", rpm_tree}, {"mask", mask_tree}, {"spread keys", spread_tree}};
    for (const auto &tree : trees) {
        SCOPED_TRACE(tree.name);
        const auto leaves = leaves_with_depth(tree.root);
        ASSERT_EQ(leaves.size(), 18u);
        for (int i = 0; i < 18; ++i) {
            const bool deep = i == 0 || i == 1 || i == 9 || i == 10;
            EXPECT_EQ(leaves[i].depth, deep ? 5 : 4) << "entry " << i;
        }
    }
    EXPECT_EQ(leaves_of(rpm_tree), rpm_leaves);
    EXPECT_EQ(leaves_of(mask_tree), mask_leaves);
}

TEST_F(GearTrees, SetupAllocatesThirtyFiveNodesPerTree) {
    halhost::clear_calls();
    tree_node_t *rpm = nullptr;
    tree_node_t *mask = nullptr;
    build_gear_trees(&rpm, &mask);
    EXPECT_EQ(halhost::call_count(Op::Malloc), 70);
    for (const auto &call : halhost::calls()) {
        EXPECT_EQ(call.detail, std::to_string(sizeof(tree_node_t)));
    }
    EXPECT_TRUE(halhost::messages().empty());
}

// A separator is rounded down, so in the mask tree eight of them equal the mask of the
// leaf on their left: the exact search takes such a key left and finds it, the closest
// match takes it right, to the upper leaf.
TEST_F(GearTrees, ExactSearchTakesAKeyEqualToASeparatorLeft) {
    const struct {
        std::uint32_t separator;
        std::uint32_t left_row;
        std::uint32_t right_row;
    } cases[] = {{73, 17, 8},  {81, 14, 5},  {97, 11, 2},  {137, 16, 7},
                 {145, 13, 4}, {161, 10, 1}, {265, 15, 6}, {273, 12, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.separator);
        const tree_node_t *exact = tree_search(mask_tree, c.separator);
        ASSERT_NE(exact, nullptr);
        EXPECT_EQ(exact->value, c.left_row);
        const tree_node_t *closest = tree_search_closest_match(mask_tree, c.separator);
        ASSERT_NE(closest, nullptr);
        EXPECT_EQ(closest->value, c.right_row);
    }
}

TEST(TreeSearch, NullRootGivesNullFromBothSearches) {
    for (const std::uint32_t key : {0u, 4u, 100u, 4000u, 0xffffffffu}) {
        EXPECT_EQ(tree_search(nullptr, key), nullptr);
        EXPECT_EQ(tree_search_closest_match(nullptr, key), nullptr);
    }
}

// Every length the slot array holds builds a tree over all pairs in order, whose every
// key the exact search finds; longer or empty arrays build nothing and allocate nothing.
TEST(TreeBuilder, BuildsEveryLengthFromOneToThirtyTwo) {
    halhost::reset();
    halhost::set_log_echo(false);
    for (std::uint32_t length = 1; length <= TREE_MAX_SLOTS; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::vector<pair_t> pairs;
        std::vector<Leaf> expected;
        for (std::uint32_t i = 0; i < length; ++i) {
            pairs.push_back(pair_t{10 * i + 5, i});
            expected.push_back(Leaf{10 * i + 5, i});
        }
        halhost::clear_calls();
        const tree_node_t *root = tree_from_sorted_array(pairs.data(), length);
        EXPECT_EQ(halhost::call_count(Op::Malloc), static_cast<int>(2 * length - 1));
        EXPECT_EQ(leaves_of(root), expected);
        for (const auto &at : leaves_with_depth(root)) {
            EXPECT_LE(at.depth, 5);
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            const tree_node_t *found = tree_search(root, 10 * i + 5);
            ASSERT_NE(found, nullptr) << "key " << 10 * i + 5;
            EXPECT_EQ(found->value, i);
            EXPECT_EQ(tree_search(root, 10 * i + 6), nullptr);
            // Halfway between two keys (10 i + 10) the upper one is closest.
            const tree_node_t *closest = tree_search_closest_match(root, 10 * i + 9);
            ASSERT_NE(closest, nullptr);
            EXPECT_EQ(closest->value, i);
            closest = tree_search_closest_match(root, 10 * i + 10);
            ASSERT_NE(closest, nullptr);
            EXPECT_EQ(closest->value, i + 1 < length ? i + 1 : i);
        }
    }
    halhost::clear_calls();
    pair_t too_many[TREE_MAX_SLOTS + 1] = {};
    for (std::uint32_t i = 0; i <= TREE_MAX_SLOTS; ++i) {
        too_many[i] = pair_t{i, i};
    }
    EXPECT_EQ(tree_from_sorted_array(too_many, TREE_MAX_SLOTS + 1), nullptr);
    EXPECT_EQ(tree_from_sorted_array(too_many, 0), nullptr);
    EXPECT_EQ(halhost::call_count(Op::Malloc), 0);
    halhost::reset();
}

// Keys are unsigned 32-bit: separators between keys at and above 2^31, or on both sides
// of it, must still lie between their neighbours.
TEST(TreeBuilder, KeysAcrossTheWholeUnsignedRange) {
    halhost::reset();
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const pair_t pairs[] = {{0, 0},          {5, 1},          {0x7ffffffe, 2},
                            {0x7fffffff, 3}, {0x80000000, 4}, {0x80000005, 5},
                            {0xfffffff0, 6}, {max - 1, 7},    {max, 8}};
    const tree_node_t *root = tree_from_sorted_array(pairs, 9);
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.key);
        const tree_node_t *found = tree_search(root, pair.key);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->value, pair.value);
    }
    // Between 0x80000005 and 0xfffffff0 the separator is 0xbffffffa.
    const tree_node_t *closest = tree_search_closest_match(root, 0xbffffff9);
    ASSERT_NE(closest, nullptr);
    EXPECT_EQ(closest->value, 5u);
    closest = tree_search_closest_match(root, 0xbffffffa);
    ASSERT_NE(closest, nullptr);
    EXPECT_EQ(closest->value, 6u);
    halhost::reset();
}

TEST(SortArrayByKey, OrdersTheTableMasksWithTheirRows) {
    pair_t pairs[GEAR_COUNT];
    for (int i = 0; i < GEAR_COUNT; ++i) {
        pairs[i] = pair_t{vantor_gears[i].value, static_cast<std::uint32_t>(i)};
    }
    sort_array_by_key(pairs, GEAR_COUNT);
    std::vector<Leaf> sorted;
    for (const auto &pair : pairs) {
        sorted.push_back(Leaf{pair.key, pair.value});
    }
    EXPECT_EQ(sorted, mask_leaves);
}

TEST(SortArrayByKey, IsStableAndMovesWholePairs) {
    pair_t pairs[] = {{5, 0}, {3, 1}, {9, 2}, {5, 3}, {3, 4}, {0, 5}, {9, 6}, {1, 7}};
    sort_array_by_key(pairs, 8);
    const std::vector<Leaf> expected = {{0, 5}, {1, 7}, {3, 1}, {3, 4},
                                        {5, 0}, {5, 3}, {9, 2}, {9, 6}};
    std::vector<Leaf> sorted;
    for (const auto &pair : pairs) {
        sorted.push_back(Leaf{pair.key, pair.value});
    }
    EXPECT_EQ(sorted, expected);
}

}  // namespace
