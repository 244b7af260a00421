// The search trees that setup builds from the gear table: shape and separators, the
// builder on other lengths and keys, the sort that orders the masks, and both searches.
#include <halhost/host.h>
#include <vantor_util.h>

#include <algorithm>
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

// The keys of the leaves in order, and the separators of the internal nodes in order: in
// key order a tree reads leaf, separator, leaf, ..., separator, leaf.
void walk_in_order(const tree_node_t *node, std::vector<std::uint64_t> *keys,
                   std::vector<std::uint64_t> *separators) {
    if (node->left == nullptr && node->right == nullptr) {
        keys->push_back(node->key);
        return;
    }
    ASSERT_NE(node->left, nullptr) << "internal node " << node->key;
    ASSERT_NE(node->right, nullptr) << "internal node " << node->key;
    walk_in_order(node->left, keys, separators);
    separators->push_back(node->key);
    walk_in_order(node->right, keys, separators);
}

// Each separator is halfway between the two keys beside it, rounded down, and the
// leaves hold exactly the given keys in order.
void expect_separators_halfway(const tree_node_t *root, std::vector<std::uint64_t> keys) {
    ASSERT_NE(root, nullptr);
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        expected.push_back((keys[i] + keys[i + 1]) / 2);
    }
    std::vector<std::uint64_t> leaf_keys;
    std::vector<std::uint64_t> separators;
    walk_in_order(root, &leaf_keys, &separators);
    EXPECT_EQ(leaf_keys, keys);
    EXPECT_EQ(separators, expected);
}

// The rpm tree's separators lie halfway between neighbouring speeds of the table, the
// mask tree's between neighbouring masks; the same rule holds for keys that spread over
// the whole unsigned range, where the sum of two keys needs more than 32 bits.
TEST_F(GearTrees, EachSeparatorLiesHalfwayBetweenTheKeysBesideIt) {
    std::vector<std::uint64_t> speeds;
    std::vector<std::uint64_t> masks;
    for (const pair_t &row : vantor_gears) {
        speeds.push_back(row.key);
        masks.push_back(row.value);
    }
    {
        SCOPED_TRACE("rpm tree");
        expect_separators_halfway(rpm_tree, speeds);
    }
    {
        SCOPED_TRACE("mask tree");
        expect_separators_halfway(mask_tree, masks);
    }
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const std::vector<std::uint32_t> wide = {
        0, 5, 0x7ffffffe, 0x7fffffff, 0x80000000, 0x80000005, 0xfffffff0, max - 1, max};
    for (std::uint32_t length = 1; length <= wide.size(); ++length) {
        SCOPED_TRACE("the first " + std::to_string(length) + " keys of the whole range");
        std::vector<pair_t> pairs;
        for (std::uint32_t i = 0; i < length; ++i) {
            pairs.push_back(pair_t{wide[i], i});
        }
        expect_separators_halfway(tree_from_sorted_array(pairs.data(), length),
                                  {wide.begin(), wide.begin() + length});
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

// A separator is rounded down, so between neighbouring masks that differ by one it equals
// the lower mask: the exact search takes such a key left and finds it, the closest match
// takes it right, to the upper leaf.
TEST_F(GearTrees, ExactSearchTakesAKeyEqualToASeparatorLeft) {
    int cases = 0;
    for (std::size_t i = 0; i + 1 < mask_leaves.size(); ++i) {
        const Leaf lower = mask_leaves[i];
        const Leaf upper = mask_leaves[i + 1];
        if (upper.key != lower.key + 1) {
            continue;
        }
        ++cases;
        SCOPED_TRACE(lower.key);
        const tree_node_t *exact = tree_search(mask_tree, lower.key);
        ASSERT_NE(exact, nullptr);
        EXPECT_EQ(exact->value, lower.value);
        const tree_node_t *closest = tree_search_closest_match(mask_tree, lower.key);
        ASSERT_NE(closest, nullptr);
        EXPECT_EQ(closest->value, upper.value);
    }
    EXPECT_GT(cases, 0);  // the table has such neighbours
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
