// Search trees built once from the gear table in HAL memory, and the lookups the
// control cycle makes every period. Lookups are iterative descents: no recursion, no
// allocation.
#include "vantor_util.h"

#include <rtapi.h>

#include <cmath>

tree_node_t *tree_node_allocate(std::uint32_t key, std::uint32_t value) {
    auto *node = static_cast<tree_node_t *>(hal_malloc(sizeof(tree_node_t)));
    if (node == nullptr) {
        rtapi_print_msg(RTAPI_MSG_ERR, "VANTOR_GEARBOX: failed to allocate memory for tree node!");
        return nullptr;
    }
    node->key = key;
    node->value = value;
    node->left = nullptr;
    node->right = nullptr;
    return node;
}

namespace {

// The smallest power of two that holds the leaves (32 for the gear table's 18).
std::uint32_t slot_count_for(std::uint32_t length) {
    std::uint32_t slots = 1;
    while (slots < length) {
        slots *= 2;
    }
    return slots;
}

// The integer mean, rounded down, of the largest key on the left and the smallest key on
// the right. The leaf keys come back as signed numbers; taken as the unsigned keys they
// are and summed in 64 bits, the mean lies between the two for any pair of keys.
std::uint32_t separator(const tree_node_t *left, const tree_node_t *right) {
    const std::uint64_t sum = std::uint64_t{static_cast<std::uint32_t>(tree_leaf_left(right))} +
                              static_cast<std::uint32_t>(tree_leaf_right(left));
    return static_cast<std::uint32_t>(sum / 2);
}

}  // namespace

// Spreads the leaves over a row of slots, then joins neighbouring slots pairwise, level
// by level, until the root is left in slot 0.
tree_node_t *tree_from_sorted_array(const pair_t *array, std::uint32_t length) {
    if (array == nullptr || length == 0 || length > TREE_MAX_SLOTS) {
        return nullptr;
    }
    const std::uint32_t slots = slot_count_for(length);
    tree_node_t *ptr[TREE_MAX_SLOTS] = {};
    for (std::uint32_t i = 0; i < length; ++i) {
        ptr[(i * slots) / length] = tree_node_allocate(array[i].key, array[i].value);
    }
    for (std::uint32_t count = slots; count >= 2; count /= 2) {
        for (std::uint32_t j = 0; j < count; j += 2) {
            tree_node_t *left = ptr[j];
            tree_node_t *right = ptr[j + 1];
            if (left != nullptr && right != nullptr) {
                tree_node_t *node = tree_node_allocate(0, 0);
                if (node == nullptr) {
                    return nullptr;
                }
                node->left = left;
                node->right = right;
                node->key = separator(left, right);
                ptr[j / 2] = node;
            } else {
                // One child moves up unchanged; two empty slots leave an empty slot, not
                // whatever the lower level held there.
                ptr[j / 2] = left != nullptr ? left : right;
            }
        }
    }
    return ptr[0];
}

std::int32_t tree_leaf_left(const tree_node_t *node) {
    if (node == nullptr) {
        return 0;
    }
    while (node->left != nullptr) {
        node = node->left;
    }
    return static_cast<std::int32_t>(node->key);
}

std::int32_t tree_leaf_right(const tree_node_t *node) {
    if (node == nullptr) {
        return 0;
    }
    while (node->right != nullptr) {
        node = node->right;
    }
    return static_cast<std::int32_t>(node->key);
}

// Both descents branch on the key rather than select the child arithmetically: the key
// is the same from one cycle to the next, so the branches are predicted and each level
// costs one load of latency instead of a load, a compare and a dependent load. The
// builder's inner nodes always have a left child; a node without one is tested apart.

// A key equal to a separator belongs to the upper leaf.
const tree_node_t *tree_search_closest_match(const tree_node_t *root, std::uint32_t key) {
    const tree_node_t *node = root;
    while (node != nullptr) {
        const tree_node_t *left = node->left;
        if (left == nullptr) [[unlikely]] {
            if (node->right == nullptr) {
                return node;
            }
            if (key < node->key) {
                return nullptr;
            }
            node = node->right;
            continue;
        }
        if (key < node->key) {
            node = left;
        } else {
            node = node->right;
        }
    }
    return nullptr;
}

// Separators are rounded down and can equal the largest key on their left, so an equal
// key goes left here.
const tree_node_t *tree_search(const tree_node_t *root, std::uint32_t key) {
    const tree_node_t *node = root;
    while (node != nullptr) {
        const tree_node_t *left = node->left;
        if (left == nullptr) [[unlikely]] {
            if (node->right == nullptr) {
                return node->key == key ? node : nullptr;
            }
            if (key <= node->key) {
                return nullptr;
            }
            node = node->right;
            continue;
        }
        if (key <= node->key) {
            node = left;
        } else {
            node = node->right;
        }
    }
    return nullptr;
}

void swap_elements(pair_t *p1, pair_t *p2) {
    const pair_t temp = *p1;
    *p1 = *p2;
    *p2 = temp;
}

// Bubble sort, every pass run; stable. Used once, at setup, on 18 pairs.
void sort_array_by_key(pair_t *array, std::uint32_t length) {
    for (std::uint32_t i = length; i-- > 1;) {
        for (std::uint32_t j = 0; j < i; ++j) {
            if (array[j].key > array[j + 1].key) {
                swap_elements(&array[j], &array[j + 1]);
            }
        }
    }
}

void build_gear_trees(tree_node_t **rpm_tree, tree_node_t **mask_tree) {
    pair_t temp[GEAR_COUNT];
    for (int i = 0; i < GEAR_COUNT; ++i) {
        temp[i] = pair_t{vantor_gears[i].key, static_cast<std::uint32_t>(i)};
    }
    *rpm_tree = tree_from_sorted_array(temp, GEAR_COUNT);
    for (int i = 0; i < GEAR_COUNT; ++i) {
        temp[i] = pair_t{vantor_gears[i].value, static_cast<std::uint32_t>(i)};
    }
    sort_array_by_key(temp, GEAR_COUNT);
    *mask_tree = tree_from_sorted_array(temp, GEAR_COUNT);
}

namespace {

// The row the rpm tree gives for a key when the tree could not be built: the same
// half-way boundaries (integer mean of neighbouring speeds, rounded down; a key at a
// boundary belongs to the upper row), read from the table.
const pair_t *gear_from_table(std::uint32_t key) {
    int row = 1;
    for (int i = 2; i < GEAR_COUNT; ++i) {
        const std::uint32_t boundary = (vantor_gears[i - 1].key + vantor_gears[i].key) / 2;
        if (key >= boundary) {
            row = i;
        }
    }
    return &vantor_gears[row];
}

}  // namespace

const pair_t *select_gear_from_rpm(const tree_node_t *tree, float rpm) {
    if (rpm <= 0.0f) {
        return &vantor_gears[0];
    }
    if (rpm >= MAX_SPINDLE_RPM) {
        return &vantor_gears[GEAR_COUNT - 1];
    }
    if (rpm > 0.0f && rpm <= static_cast<float>(vantor_gears[1].key)) {
        return &vantor_gears[1];
    }
    // Only a NaN passes none of the tests above; it has no integer value. Neutral is
    // the state in which the spindle stands still.
    if (std::isnan(rpm)) {
        return &vantor_gears[0];
    }
    const auto key = static_cast<std::uint32_t>(static_cast<std::int32_t>(roundf(rpm)));
    const tree_node_t *leaf = tree_search_closest_match(tree, key);
    if (leaf == nullptr || leaf->value >= static_cast<std::uint32_t>(GEAR_COUNT)) {
        return gear_from_table(key);
    }
    return &vantor_gears[leaf->value];
}
