#include "robot/model.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "model/tree_order.hpp"
#include "robot/model_build.hpp"
#include "robot/model_convert.hpp"
#include "robot/urdf/reader.hpp"
#include "robot/urdf/source_file.hpp"

namespace morvek {
namespace {

// Process-wide; only successful loads draw from it, so the first one gets 1.
std::atomic<std::uint64_t> model_id_counter{1};

// k when `axis` is exactly ±e_k (a component of magnitude exactly 1, the other two exactly 0), else −1.
int coordinate_axis(const Vec3& axis) {
    for (int k = 0; k < 3; ++k)
        if (std::fabs(axis[k]) == 1.0 && axis[(k + 1) % 3] == 0.0 && axis[(k + 2) % 3] == 0.0) return k;
    return -1;
}

// A bound on the rank of a rigid body's 6 × 6 inertia: 3 for the mass and 3 for the rotational inertia, each only
// when it is not exactly zero.
int inertia_rank_bound(const SpatialInertia& I) {
    const int rotational = (I.inertia.array() == 0.0).all() ? 0 : 3;
    return I.mass != 0.0 ? 3 + rotational : rotational;
}

// MovingBody::articulated_inertia_is_zero, from the leaves up. A body's articulated inertia is its own inertia
// plus what each child's joint leaves of the child's, one rank less than the child's; so the body's own bound plus
// each child's bound less one (at most 6) bounds its rank, and a bound of 0 means zero in every posture.
void mark_zero_articulated_inertias(RobotModel& model) {
    std::vector<int> rank(model.bodies.size(), 0);
    for (std::size_t b = model.bodies.size() - 1; b > 0; --b) {
        MovingBody& body = model.bodies[b];
        rank[b] = std::min(6, rank[b] + inertia_rank_bound(body.inertia));
        body.articulated_inertia_is_zero = rank[b] == 0;
        rank[body.parent] += std::max(0, rank[b] - 1);
    }
}

// Bodies, link placements and merged inertias from the joints and links (see MovingBody).
void build_bodies(RobotModel& model) {
    const std::size_t link_count = model.links.size();
    model.link_placements.assign(link_count, LinkPlacement{});
    model.bodies.assign(model.dof_joints.size() + 1, MovingBody{});
    for (std::size_t j = 0; j < model.joints.size(); ++j) {
        const Joint& joint = model.joints[j];
        const std::uint64_t parent = model.joint_parent_link[j];
        const std::size_t link = j + 1;
        const Isometry origin{joint.origin_rotation, joint.origin_translation};
        const Isometry in_parent_body = model.link_placements[parent].body_T_link_pose * origin;
        if (const auto& dof = model.joint_dof[j]) {
            MovingBody& body = model.bodies[*dof + 1];
            body.parent = model.link_placements[parent].body;
            body.link = link;
            body.tree = Transform::of(in_parent_body);
            body.tree_pose = in_parent_body;
            body.axis = joint.axis;
            body.kind = joint.kind;
            body.axis_index = coordinate_axis(joint.axis);
            if (body.axis_index >= 0) body.axis_sign = joint.axis[body.axis_index];
            body.aligned = body.axis_index >= 0 && body.tree.rotation == Mat3::Identity();
            model.link_placements[link].body = *dof + 1;
        } else {
            model.link_placements[link] = {model.link_placements[parent].body, true, Transform::of(in_parent_body),
                                           in_parent_body};
            model.merged_links.push_back(link);
        }
    }
    // Links in tree order, so each body starts from its own first link, copied as it is.
    for (std::size_t link = 0; link < link_count; ++link) {
        const Link& own = model.links[link];
        const LinkPlacement& placement = model.link_placements[link];
        const SpatialInertia inertia{own.mass, own.com, own.inertia_com};
        if (placement.merged)
            model.bodies[placement.body].inertia += placement.body_T_link.apply(inertia);
        else
            model.bodies[placement.body].inertia = inertia;
    }
    for (MovingBody& body : model.bodies) body.articulated_inertia = ArticulatedInertia::of(body.inertia);
    std::vector<double> subtree_mass(model.bodies.size());
    for (std::size_t b = 0; b < model.bodies.size(); ++b) subtree_mass[b] = model.bodies[b].inertia.mass;
    for (std::size_t b = model.bodies.size() - 1; b > 0; --b) {
        MovingBody& body = model.bodies[b];
        const double parent_mass = subtree_mass[body.parent], child_mass = subtree_mass[b];
        const double total = parent_mass + child_mass;
        if (total > 0.0) {
            body.merge_parent_weight = parent_mass / total;
            body.merge_child_weight = child_mass / total;
            body.merge_reduced_mass = parent_mass * child_mass / total;
        }
        body.merge_total_mass = total;
        subtree_mass[body.parent] = total;
    }
    mark_zero_articulated_inertias(model);
}

}  // namespace

std::uint64_t draw_model_id(std::atomic<std::uint64_t>& counter) {
    const std::uint64_t id = counter.fetch_add(1, std::memory_order_seq_cst);
    if (id == 0) internal_failure("robot model identifier overflow");
    return id;
}

Result<std::shared_ptr<const RobotModel>> build_model_from_urdf_text(std::string_view urdf_text) {
    Result<urdf::RobotDescription> read = urdf::read_urdf(urdf_text);
    if (!read.ok()) return std::move(read).error();
    const urdf::RobotDescription& robot = read.value();

    std::vector<std::string_view> link_names;
    link_names.reserve(robot.links.size());
    for (const urdf::LinkDescription& link : robot.links) link_names.push_back(link.name);
    std::vector<model::JointEnds> ends;
    ends.reserve(robot.joints.size());
    for (const urdf::JointDescription& joint : robot.joints) ends.push_back({joint.name, joint.parent, joint.child});
    Result<model::TreeOrder> ordered = model::order_tree(link_names, ends);
    if (!ordered.ok()) return std::move(ordered).error();
    const model::TreeOrder& order = ordered.value();

    auto model = std::make_shared<RobotModel>();
    model->name = robot.name;
    model->links.reserve(order.links.size());
    model->joints.reserve(order.joints.size());
    // Root first, then each child link before the joint that leads to it, so conversion errors surface in
    // that order.
    Result<Link> root = convert_link(robot.links[order.links[0]]);
    if (!root.ok()) return std::move(root).error();
    model->links.push_back(std::move(root).value());
    for (std::size_t j = 0; j < order.joints.size(); ++j) {
        Result<Link> link = convert_link(robot.links[order.links[j + 1]]);
        if (!link.ok()) return std::move(link).error();
        model->links.push_back(std::move(link).value());
        Result<Joint> joint = convert_joint(robot.joints[order.joints[j]]);
        if (!joint.ok()) return std::move(joint).error();
        model->joints.push_back(std::move(joint).value());
    }
    model->joint_parent_link.assign(order.joint_parent.begin(), order.joint_parent.end());
    if (model->joints.size() < robot.joints.size() || model->links.size() < robot.links.size()) {
        return errors::InvalidModel{"joint graph is disconnected or cyclic"};
    }

    model->model_id = draw_model_id(model_id_counter);

    model->joint_dof.reserve(model->joints.size());
    for (std::size_t j = 0; j < model->joints.size(); ++j) {
        if (model->joints[j].kind == JointKind::Fixed) {
            model->joint_dof.emplace_back(std::nullopt);
        } else {
            model->joint_dof.emplace_back(model->dof_joints.size());
            model->dof_joints.push_back(j);
        }
    }
    build_bodies(*model);
    return std::shared_ptr<const RobotModel>(std::move(model));
}

Result<std::shared_ptr<const RobotModel>> load_urdf_model(const std::filesystem::path& path,
                                                          const urdf::SignalCheck& go_on) {
    Result<urdf::FileBytes> text = urdf::read_urdf_file(path, go_on);
    if (!text.ok()) return std::move(text).error();
    return build_model_from_urdf_text(text.value().view());
}

}  // namespace morvek
