// The composite-rigid-body algorithm as in R. Featherstone, "Rigid Body Dynamics Algorithms" (Springer, 2008),
// section 6.2 and table 6.2, over the moving bodies, with every body quantity expressed in base axes about the
// base origin, so that no force is carried from joint to joint. The symbols follow the book: S_i the joint's
// motion subspace, IC_i the composite inertia of the subtree at body i (held in centre-of-mass form), F_i =
// IC_i S_i and H_ij = S_jᵀ F_i for every ancestor j of i: the lower triangle, mirrored.
#include "robot/dynamics/mass_matrix.hpp"

#include <algorithm>

#include "robot/checks.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {
namespace {

// IC_λ(i) += IC_i, both in the same frame, with the weights the model holds for body i.
[[gnu::always_inline]] inline void merge_into_parent(const MovingBody& body, const SpatialInertia& child,
                                                     SpatialInertia& parent) {
    parent.inertia += child.inertia;
    add_point_mass_inertia(parent.inertia, body.merge_reduced_mass, parent.com - child.com);
    parent.com = body.merge_parent_weight * parent.com + body.merge_child_weight * child.com;
    parent.mass = body.merge_total_mass;
}

// Only the rotation of a floating base enters.
void composite_rigid_body(const RobotModel& model, Workspace& ws, std::span<const double> q, const Base& base,
                          std::span<double> out) {
    const std::size_t n = model.dof_count();
    const bool floating = base.floating;
    const std::size_t offset = base.columns();
    const std::size_t rows = n + offset;
    MORVEK_INVARIANT(ws.body_composites.size() > n && ws.body_subspaces.size() > n, "workspace smaller than the model");
    // Each element is computed once and stored in both triangles, so the matrix is symmetric bit for bit (the
    // tests compare it with its transpose exactly).
    auto H = [&](std::size_t row, std::size_t column, double value) {
        out[row + rows * column] = value;
        out[column + rows * row] = value;
    };

    // Elements of DOFs on different branches stay 0; a chain has none.
    bool chain = true;
    for (std::size_t i = 1; i <= n; ++i) chain = chain && model.bodies[i].parent == i - 1;
    if (!chain) std::fill(out.begin(), out.end(), 0.0);

    // Root to leaves: base_T_body of every body (in place of its joint transform), its inertia and its motion
    // subspace in base axes about the base origin. The joint transform of a child of the root is already its
    // base_T_body. On a fixed base, bodies under different children of the root never share an element, so each
    // child of the root serves as the base of its own subtree: it keeps its own frame, and its children's joint
    // transforms are already their base_T_body.
    // The arrays are indexed through spans: through the vectors, the loops below load the vectors' data
    // pointers again at each access.
    const std::span<Transform> base_T_body(ws.body_transforms);
    const std::span<SpatialInertia> IC(ws.body_composites);
    const std::span<Motion> S(ws.body_subspaces);
    const std::span<const MovingBody> bodies(model.bodies);
    compute_body_transforms(model, q, base_T_body);
    for (std::size_t i = 1; i <= n; ++i) {
        const MovingBody& body = bodies[i];
        if (!floating && body.parent == 0) {
            base_T_body[i] = Transform{};
            IC[i] = body.inertia;
            S[i] = along_joint(body, 1.0);
            continue;
        }
        if (body.parent > 0 && (floating || bodies[body.parent].parent > 0))
            compose_with_parent(body, base_T_body[body.parent], base_T_body[i]);
        const Transform& W = base_T_body[i];
        IC[i] = W.apply(body.inertia);
        const Vec3 axis = W.rotation * body.axis;
        S[i] = body.kind == JointKind::Prismatic ? Motion{Vec3::Zero(), axis}
                                                 : Motion{axis, cross(W.translation, axis)};
    }

    // Leaves to root: IC_λ(i) += IC_i.
    IC[0] = bodies[0].inertia;
    for (std::size_t i = n; i > 0; --i) {
        const std::uint64_t parent = bodies[i].parent;
        if (parent == 0 && !floating) continue;
        merge_into_parent(bodies[i], IC[i], IC[parent]);
    }

    const Mat3 world_R_base = floating ? base.frame.rotation.matrix() : Mat3::Identity();
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t column = i - 1 + offset;
        const Force F = IC[i] * S[i];
        for (std::size_t j = i; j != 0; j = bodies[j].parent)
            H(j - 1 + offset, column, dot(S[j], F));
        if (floating) {
            const Vec3 torque = world_R_base * F.angular;
            const Vec3 force = world_R_base * F.linear;
            for (std::size_t k = 0; k < 3; ++k) {
                H(k, column, torque[static_cast<Eigen::Index>(k)]);
                H(3 + k, column, force[static_cast<Eigen::Index>(k)]);
            }
        }
    }

    // The whole robot's inertia about the base origin, world axes: [[I + m [c]×[c]×ᵀ, m [c]×], [m [c]×ᵀ, m E]]
    // with c and I the composite's centre of mass and rotational inertia turned into world axes.
    if (floating) {
        const SpatialInertia world = Transform{world_R_base, Vec3::Zero()}.apply(IC[0]);
        Mat3 about_origin = world.inertia;
        add_point_mass_inertia(about_origin, world.mass, world.com);
        const Mat3 h = world.mass * skew(world.com);
        for (Eigen::Index c = 0; c < 3; ++c) {
            for (Eigen::Index r = c; r < 3; ++r) {
                H(static_cast<std::size_t>(r), static_cast<std::size_t>(c), about_origin(r, c));
                H(static_cast<std::size_t>(3 + r), static_cast<std::size_t>(3 + c), r == c ? world.mass : 0.0);
            }
            for (Eigen::Index r = 0; r < 3; ++r)
                H(static_cast<std::size_t>(3 + r), static_cast<std::size_t>(c), h(c, r));
        }
    }
}

Status mass_matrix(RobotCore& core, const Base& base, std::span<const double> q, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t rows = model.dof_count() + base.columns();
    MORVEK_TRY(check_input("q", q, model.dof_count()));
    MORVEK_TRY(check_length("mass matrix output", out, rows * rows));
    composite_rigid_body(model, core.workspace, q, base, out);
    return {};
}

}  // namespace

Status compute_mass_matrix_fixed(RobotCore& core, std::span<const double> q, std::span<double> out) {
    return mass_matrix(core, fixed_base(core.base_frame), q, out);
}

Status compute_mass_matrix_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                    std::span<double> out) {
    return mass_matrix(core, floating_base(base), q, out);
}

}  // namespace morvek
