/*
 * Checks link and joint names, then orders the links breadth-first from the one root. Link names
 * map to their input positions, each joint is filed under its parent link, and a walk from the
 * root builds the order. Any refusal is an InvalidModel error whose message names the problem.
 */
#include "model/tree_order.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace morvek::model {
namespace {

EngineError invalid(std::string text) { return errors::InvalidModel{std::move(text)}; }

}  // namespace

Result<TreeOrder> order_tree(std::span<const std::string_view> link_names, std::span<const JointEnds> joints) {
    std::unordered_map<std::string_view, std::size_t> link_position;
    link_position.reserve(link_names.size());
    for (std::size_t k = 0; k < link_names.size(); ++k) {
        // emplace keeps the first position and reports false for a repeated name, which would make
        // a joint's ends ambiguous.
        if (!link_position.emplace(link_names[k], k).second) return invalid("link names must be unique");
    }

    struct ChildEntry {
        std::size_t link;
        std::size_t joint;
    };
    std::vector<std::vector<ChildEntry>> children(link_names.size());
    std::vector<bool> has_parent(link_names.size(), false);
    std::unordered_set<std::string_view> joint_names;
    joint_names.reserve(joints.size());
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const JointEnds& joint = joints[j];
        if (!joint_names.insert(joint.name).second) return invalid("joint names must be unique");
        const auto parent = link_position.find(joint.parent);
        if (parent == link_position.end()) {
            return invalid("joint " + std::string(joint.name) + " references a missing parent link");
        }
        const auto child = link_position.find(joint.child);
        if (child == link_position.end()) {
            return invalid("joint " + std::string(joint.name) + " references a missing child link");
        }
        // A link that is the child of two joints would have two parents, so the structure would
        // not be a tree.
        if (has_parent[child->second]) {
            return invalid("link " + std::string(joint.child) + " is reached more than once");
        }
        has_parent[child->second] = true;
        children[parent->second].push_back({child->second, j});
    }

    std::size_t roots = 0;
    std::size_t root = 0;
    for (std::size_t k = 0; k < link_names.size(); ++k) {
        if (!has_parent[k]) {
            // Only the first parentless link is kept, and it is used only when the count ends at
            // exactly one.
            if (roots == 0) root = k;
            ++roots;
        }
    }
    if (roots != 1) return invalid("expected one root link, found " + std::to_string(roots));

    // The queue of links is the order itself: a link's index is its position in it.
    TreeOrder order;
    order.links.reserve(link_names.size());
    order.joints.reserve(joints.size());
    order.joint_parent.reserve(joints.size());
    order.links.push_back(root);
    // Indexes are used because push_back can reallocate order.links during the loop. With root
    // base and joint 0 from base to arm, the result is links [base, arm], joints [0], joint_parent
    // [0]. So order.joints[k] joins order.links[joint_parent[k]] to order.links[k+1].
    for (std::size_t p = 0; p < order.links.size(); ++p) {
        for (const ChildEntry& entry : children[order.links[p]]) {
            order.links.push_back(entry.link);
            order.joints.push_back(entry.joint);
            order.joint_parent.push_back(p);
        }
    }
    return order;
}

}  // namespace morvek::model
