// Binary search trees over the gear table, and the choice of gear for a speed.
#ifndef VANTOR_UTIL_H
#define VANTOR_UTIL_H

#include <cstdint>

#include "vantor_common.h"

// A node of a search tree in HAL memory. Leaves carry a pair; internal nodes carry only
// the separator that steers a descent and always have two children.
typedef struct tree_node {
    std::uint32_t key;
    std::uint32_t value;
    struct tree_node *left;
    struct tree_node *right;
} tree_node_t;

// The most leaves a tree can hold: the builder's slot array has this many entries.
constexpr std::uint32_t TREE_MAX_SLOTS = 32;

// The fastest gear's speed; any request at or above it gets the fastest gear.
constexpr float MAX_SPINDLE_RPM = 4000.0f;

tree_node_t *tree_node_allocate(std::uint32_t key, std::uint32_t value);
tree_node_t *tree_from_sorted_array(const pair_t *array, std::uint32_t length);
std::int32_t tree_leaf_left(const tree_node_t *node);
std::int32_t tree_leaf_right(const tree_node_t *node);
const tree_node_t *tree_search_closest_match(const tree_node_t *root, std::uint32_t key);
const tree_node_t *tree_search(const tree_node_t *root, std::uint32_t key);
void swap_elements(pair_t *p1, pair_t *p2);
void sort_array_by_key(pair_t *array, std::uint32_t length);

// The setup step that builds both trees from vantor_gears, leaves {key, row number}: the
// rpm tree from the rows in table order, then the mask tree from the rows sorted by mask.
// Each root is stored as soon as its tree is built; a tree whose build ran out of HAL
// memory is stored as null and the other is built regardless.
void build_gear_trees(tree_node_t **rpm_tree, tree_node_t **mask_tree);

// The row of vantor_gears to shift to for a requested speed; never null. A request that
// is not a number gets neutral (row 0), the position in which the spindle stands still.
// Without an rpm tree the row comes from the table, with the tree's half-way boundaries.
const pair_t *select_gear_from_rpm(const tree_node_t *tree, float rpm);

#endif
