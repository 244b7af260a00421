// Looking into the gearbox's search trees from tests: the leaves left to right with their
// depths, the internal nodes by the level at which the builder made them, the leaves
// that the two trees of the gear table must hold, and the shaft masks that the decoding
// reads.
#pragma once

#include <gtest/gtest.h>
#include <vantor_gears.h>
#include <vantor_util.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace test_support {

inline const std::string tree_node_message =
    "VANTOR_GEARBOX: failed to allocate memory for tree node!";

struct Leaf {
    std::uint32_t key;
    std::uint32_t value;
    bool operator==(const Leaf &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const Leaf &leaf) {
    return out << "{" << leaf.key << ", row " << leaf.value << "}";
}

// The rpm tree's leaves in order: {rpm, row}, the rows in table order.
inline const std::vector<Leaf> rpm_leaves = {
    {0, 0},     {100, 1},   {126, 2},   {160, 3},   {200, 4},   {250, 5},
    {315, 6},   {400, 7},   {500, 8},   {630, 9},   {800, 10},  {1000, 11},
    {1250, 12}, {1600, 13}, {2000, 14}, {2500, 15}, {3150, 16}, {4000, 17}};

// The mask tree's leaves in order: {combined mask, row}, sorted by mask.
inline const std::vector<Leaf> mask_leaves = {
    {4, 0},    {73, 17}, {74, 8},   {81, 14}, {82, 5},   {97, 11}, {98, 2},   {137, 16}, {138, 7},
    {145, 13}, {146, 4}, {161, 10}, {162, 1}, {265, 15}, {266, 6}, {273, 12}, {274, 3},  {289, 9}};

struct LeafAt {
    Leaf leaf;
    int depth;  // links below the root
};

// Left to right; an internal node lacking a child is reported as a failure.
inline void collect_leaves(const tree_node_t *node, int depth, std::vector<LeafAt> *out) {
    if (node->left == nullptr && node->right == nullptr) {
        out->push_back(LeafAt{Leaf{node->key, node->value}, depth});
        return;
    }
    if (node->left == nullptr || node->right == nullptr) {
        ADD_FAILURE() << "internal node " << node->key << " has only one child";
    }
    if (node->left != nullptr) {
        collect_leaves(node->left, depth + 1, out);
    }
    if (node->right != nullptr) {
        collect_leaves(node->right, depth + 1, out);
    }
}

inline std::vector<LeafAt> leaves_with_depth(const tree_node_t *root) {
    std::vector<LeafAt> out;
    if (root != nullptr) {
        collect_leaves(root, 0, &out);
    }
    return out;
}

inline std::vector<Leaf> leaves_of(const tree_node_t *root) {
    std::vector<Leaf> out;
    for (const auto &at : leaves_with_depth(root)) {
        out.push_back(at.leaf);
    }
    return out;
}

inline std::string child_name(const tree_node_t *node) {
    if (node == nullptr) {
        return "null";
    }
    if (node->left == nullptr && node->right == nullptr) {
        return "leaf " + std::to_string(node->key) + " row " + std::to_string(node->value);
    }
    return "node " + std::to_string(node->key);
}

// Each internal node as "separator (left child, right child)", left to right, grouped
// by level (index 0 is level 1). In an 18-leaf tree every level after the first is full,
// so a node made at level L lies 5 - L links below the root.
inline std::vector<std::vector<std::string>> internal_nodes_by_level(const tree_node_t *root) {
    constexpr int levels = 5;
    std::vector<std::vector<std::string>> out(levels);
    struct Visit {
        const tree_node_t *node;
        int depth;
    };
    std::vector<Visit> stack{{root, 0}};
    while (!stack.empty()) {
        const Visit visit = stack.back();
        stack.pop_back();
        const tree_node_t *node = visit.node;
        if (node == nullptr || (node->left == nullptr && node->right == nullptr)) {
            continue;
        }
        if (visit.depth >= levels) {
            ADD_FAILURE() << "internal node " << node->key << " too deep";
            continue;
        }
        out[levels - 1 - visit.depth].push_back(std::to_string(node->key) + " (" +
                                                child_name(node->left) + ", " +
                                                child_name(node->right) + ")");
        stack.push_back({node->right, visit.depth + 1});
        stack.push_back({node->left, visit.depth + 1});
    }
    return out;
}

// Shows a combined mask (input stage << 6 | midrange << 3 | backgear) as the current
// masks of the three shafts, as the sensor reading of each cycle leaves them.
inline void show_shafts(std::uint32_t combined_mask) {
    g_gearbox_data.input_stage.current_mask = static_cast<std::uint8_t>((combined_mask >> 6) & 7);
    g_gearbox_data.midrange.current_mask = static_cast<std::uint8_t>((combined_mask >> 3) & 7);
    g_gearbox_data.backgear.current_mask = static_cast<std::uint8_t>(combined_mask & 7);
}

// A row pointer as its number, -1 for null and -2 for a pointer outside the table.
inline int row_of(const pair_t *row) {
    if (row == nullptr) {
        return -1;
    }
    for (int i = 0; i < GEAR_COUNT; ++i) {
        if (row == &vantor_gears[i]) {
            return i;
        }
    }
    return -2;
}

// A fresh host with both trees of the gear table built, as the module's setup builds them.
class BuiltGearTrees : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        build_gear_trees(&rpm_tree, &mask_tree);
        ASSERT_NE(rpm_tree, nullptr);
        ASSERT_NE(mask_tree, nullptr);
    }
    tree_node_t *rpm_tree = nullptr;
    tree_node_t *mask_tree = nullptr;
};

}  // namespace test_support
