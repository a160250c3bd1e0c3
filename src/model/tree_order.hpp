// Checks that links and joints form one tree with a single root and numbers it breadth-first.
//
// Input: the link names in document order and, per joint in document order, its name and the names of its
// parent and child links. Checks, in this order, the first failure winning (all `InvalidModel`):
//   1. link names are unique ("link names must be unique");
//   2. per joint in document order: its name is new ("joint names must be unique"), its parent and then its
//      child name a link ("joint {} references a missing parent link" / "... child link"), and the child has
//      no parent yet ("link {} is reached more than once");
//   3. exactly one link has no parent ("expected one root link, found {}").
// Names compare as exact, case-sensitive texts.
//
// The order: new link 0 is the root; then, taking the numbered links in turn, each one's children in the
// document order of their joints. Joint j is the joint whose child is new link j + 1. Links that the root
// does not reach (a cycle of joints away from it) are left out, so callers detect them by the counts.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "robot/errors.hpp"

namespace morvek::model {

struct JointEnds {
    std::string_view name;
    std::string_view parent;
    std::string_view child;
};

struct TreeOrder {
    std::vector<std::size_t> links;         // document position of new link k
    std::vector<std::size_t> joints;        // document position of new joint j
    std::vector<std::size_t> joint_parent;  // new index of the parent link of new joint j
};

Result<TreeOrder> order_tree(std::span<const std::string_view> link_names, std::span<const JointEnds> joints);

}  // namespace morvek::model
