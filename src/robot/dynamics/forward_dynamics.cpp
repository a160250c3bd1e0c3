// The articulated-body algorithm as in R. Featherstone, "Rigid Body Dynamics Algorithms" (Springer, 2008),
// section 7.3 and table 7.1, in link coordinates with gravity as a fictitious upward base acceleration. The
// symbols follow the book: X_j the motion transform from parent to child link, S_j the motion subspace,
// v_j and c_j the velocity and velocity-product acceleration, IA_j and pA_j the articulated inertia and bias
// force, U_j = IA_j S_j, D_j = S_jᵀ U_j, u_j = τ_j − S_jᵀ pA_j, a_j the acceleration (gravity-shifted).
#include "robot/dynamics/forward_dynamics.hpp"

#include <algorithm>
#include <cmath>

#include "robot/dynamics/aggregate_loads.hpp"
#include "robot/dynamics/floating_base_solve.hpp"
#include "robot/dynamics/input_checks.hpp"
#include "robot/kinematics/joint_transform.hpp"

namespace morvek {
namespace {

using dynamics_checks::check_input;
using dynamics_checks::check_length;

Mat3 skew(const Vec3& h) {
    Mat3 m;
    m << 0.0, -h.z(), h.y(), h.z(), 0.0, -h.x(), -h.y(), h.x(), 0.0;
    return m;
}

Vec6 pack_spatial_vector(const Vec3& angular, const Vec3& linear) {
    Vec6 v;
    v << angular, linear;
    return v;
}

bool is_all_finite6(const Vec6& v) {
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// I = [[I_o, H], [Hᵀ, m E]] about the link origin in link axes, H u = h × u.
Mat6 spatial_inertia(const LinkInertia& link) {
    const Mat3 h = skew(link.first_moment);
    Mat6 inertia;
    inertia.topLeftCorner<3, 3>() = link.inertia_origin;
    inertia.topRightCorner<3, 3>() = h;
    inertia.bottomLeftCorner<3, 3>() = h.transpose();
    inertia.bottomRightCorner<3, 3>() = link.mass * Mat3::Identity();
    return inertia;
}

Vec6 apply_spatial_inertia(const Mat6& inertia, const Vec3& angular, const Vec3& linear) {
    return inertia * pack_spatial_vector(angular, linear);
}

// m ×* f for a motion m = (w, v) and a force f = (n, f).
Vec6 cross_motion_force(const Vec6& m, const Vec6& f) {
    const Vec3 w = m.head<3>();
    const Vec3 v = m.tail<3>();
    const Vec3 n = f.head<3>();
    const Vec3 force = f.tail<3>();
    return pack_spatial_vector(cross(w, n) + cross(v, force), cross(w, force));
}

// m × s for two motions.
Vec6 cross_motion(const Vec6& m, const Vec6& s) {
    const Vec3 w = m.head<3>();
    const Vec3 v = m.tail<3>();
    const Vec3 s_w = s.head<3>();
    const Vec3 s_v = s.tail<3>();
    return pack_spatial_vector(cross(w, s_w), cross(w, s_v) + cross(v, s_w));
}

// X_j m = (Rᵀ w, Rᵀ (v + w × t)) with parent_T_child = (R, t).
Vec6 transform_motion(const Isometry& parent_T_child, const Vec6& m) {
    const Quat& r = parent_T_child.rotation;
    const Vec3 w = m.head<3>();
    const Vec3 v = m.tail<3>();
    return pack_spatial_vector(r.inverse_rotate(w), r.inverse_rotate(v + cross(w, parent_T_child.translation)));
}

// X_jᵀ f = (R n + t × R f, R f).
Vec6 transform_force_to_parent(const Isometry& parent_T_child, const Vec6& f) {
    const Quat& r = parent_T_child.rotation;
    const Vec3 force = r.rotate(f.tail<3>());
    return pack_spatial_vector(r.rotate(f.head<3>()) + cross(parent_T_child.translation, force), force);
}

// X_j as a 6 × 6 matrix: [[Rᵀ, 0], [−Rᵀ [t]×, Rᵀ]].
Mat6 motion_transform_matrix(const Isometry& parent_T_child) {
    const Mat3 rt = parent_T_child.rotation.matrix().transpose();
    Mat6 x;
    x.topLeftCorner<3, 3>() = rt;
    x.topRightCorner<3, 3>().setZero();
    x.bottomLeftCorner<3, 3>() = -rt * skew(parent_T_child.translation);
    x.bottomRightCorner<3, 3>() = rt;
    return x;
}

Vec6 motion_subspace(const JointMotion& joint) {
    switch (joint.kind) {
        case JointKind::Revolute: return pack_spatial_vector(joint.axis, Vec3::Zero());
        case JointKind::Prismatic: return pack_spatial_vector(Vec3::Zero(), joint.axis);
        default: return Vec6::Zero();
    }
}

// IA S, taking one signed column of IA when the axis is exactly a coordinate axis.
Vec6 inertia_column(const Mat6& IA, const JointMotion& joint, const Vec6& S) {
    const Vec3& axis = joint.axis;
    for (int k = 0; k < 3; ++k) {
        const double a_k = axis[k];
        const double other_1 = axis[(k + 1) % 3];
        const double other_2 = axis[(k + 2) % 3];
        if (std::fabs(a_k) == 1.0 && other_1 == 0.0 && other_2 == 0.0) {
            const int column = joint.kind == JointKind::Prismatic ? 3 + k : k;
            return a_k * IA.col(column);
        }
    }
    return IA * S;
}

}  // namespace

Status compute_forward_dynamics(const RobotModel& model, bool floating, const Isometry& base_pose,
                                const SpatialVector& base_twist, std::span<const double> q,
                                std::span<const double> qd, std::span<const double> forces,
                                std::span<const LoadRecord> loads, Workspace& ws, std::span<double> out) {
    const std::size_t joint_count = model.joint_count();
    const std::size_t dof_count = model.dof_count();
    const std::size_t offset = floating ? 6 : 0;
    const std::size_t force_count = dof_count + offset;
    MORVEK_TRY(check_input("q", q, dof_count));
    MORVEK_TRY(check_input("qd", qd, dof_count));
    MORVEK_TRY(check_length("forward dynamics generalized forces", forces, force_count));
    MORVEK_TRY(check_length("forward dynamics output", out, force_count));
    if (!dynamics_checks::all_finite(forces)) return non_finite("generalized forces");

    auto root_load = aggregate_loads(model.link_count(), model.model_id, loads, ws.link_wrenches);
    if (!root_load) return std::move(root_load).error();

    MORVEK_INVARIANT(model.link_count() == joint_count + 1, "model has no root link");
    MORVEK_INVARIANT(ws.frames.size() == joint_count && ws.link_wrenches.size() == joint_count &&
                         ws.aba_velocities.size() == joint_count && ws.aba_bias_accelerations.size() == joint_count &&
                         ws.aba_accelerations.size() == joint_count && ws.aba_inertias.size() == joint_count &&
                         ws.aba_bias_forces.size() == joint_count && ws.aba_inertia_columns.size() == joint_count &&
                         ws.aba_joint_inertias.size() == joint_count && ws.aba_joint_forces.size() == joint_count,
                     "workspace not sized for the model");

    // Base motion in base axes; the root's articulated quantities start as its own.
    const Quat& R_b = base_pose.rotation;
    const Vec3 w_0 = R_b.inverse_rotate(base_twist.angular);
    const Vec3 v_0 = R_b.inverse_rotate(base_twist.linear);
    const Vec6 V_0 = pack_spatial_vector(w_0, v_0);
    const Mat6 I_0 = spatial_inertia(model.link_inertias[0]);
    Mat6 IA_root = I_0;
    Vec6 pA_root = cross_motion_force(V_0, apply_spatial_inertia(I_0, w_0, v_0)) + root_load->stacked();

    // Pass 1, root to leaves: velocities, velocity-product accelerations, rigid-body inertias and bias forces.
    for (std::size_t j = 0; j < joint_count; ++j) {
        const JointMotion& joint = model.joint_motions[j];
        const std::uint64_t parent = model.joint_parent_link[j];
        MORVEK_INVARIANT(parent <= j, "joint parent after its child in tree order");
        const Vec6 V_p = parent == 0 ? V_0 : ws.aba_velocities[parent - 1].stacked();

        const Isometry X = joint_transform(joint, joint_coordinate(model, j, q));
        ws.frames[j] = X;
        const Vec6 S = motion_subspace(joint);
        const Vec6 v_J = S * joint_coordinate(model, j, qd);
        const Vec6 v = transform_motion(X, V_p) + v_J;
        const Vec6 c = cross_motion(v, v_J);
        const Mat6 I = spatial_inertia(model.link_inertias[j + 1]);
        const Vec6 pA = cross_motion_force(v, I * v) + ws.link_wrenches[j].stacked();

        ws.aba_velocities[j] = SpatialVector::from_stacked(v);
        ws.aba_bias_accelerations[j] = SpatialVector::from_stacked(c);
        ws.aba_inertias[j] = I;
        ws.aba_bias_forces[j] = SpatialVector::from_stacked(pA);
    }

    // Pass 2, leaves to root: articulated inertias and bias forces.
    for (std::size_t j = joint_count; j-- > 0;) {
        const JointMotion& joint = model.joint_motions[j];
        const Mat6& IA = ws.aba_inertias[j];
        const Vec6 pA = ws.aba_bias_forces[j].stacked();
        const Vec6 c = ws.aba_bias_accelerations[j].stacked();

        Mat6 Ia;
        Vec6 pa;
        if (const auto& dof = model.joint_dof[j]) {
            const Vec6 S = motion_subspace(joint);
            const Vec6 U = inertia_column(IA, joint, S);
            const double D = S.dot(U);
            if (!std::isfinite(D)) return errors::NumericalFailure{"joint articulated inertia"};
            if (D <= 0.0) return errors::ForwardDynamicsSingularJointInertia{*dof};
            MORVEK_INVARIANT(*dof + offset < forces.size(), "DOF index outside the generalized forces");
            const double tau = forces[*dof + offset];
            const double u = tau - S.dot(pA);
            ws.aba_inertia_columns[j] = SpatialVector::from_stacked(U);
            ws.aba_joint_inertias[j] = D;
            ws.aba_joint_forces[j] = u;
            Ia = IA - U * U.transpose() / D;
            pa = pA + Ia * c + U * (u / D);
        } else {
            Ia = IA;
            pa = pA + IA * c;
        }

        const std::uint64_t parent = model.joint_parent_link[j];
        if (parent == 0 && !floating) continue;
        const Mat6 X = motion_transform_matrix(ws.frames[j]);
        const Mat6 Ia_in_parent = X.transpose() * Ia * X;
        const Vec6 pa_in_parent = transform_force_to_parent(ws.frames[j], pa);
        if (parent > 0) {
            ws.aba_inertias[parent - 1] += Ia_in_parent;
            ws.aba_bias_forces[parent - 1] = SpatialVector::from_stacked(ws.aba_bias_forces[parent - 1].stacked() +
                                                                         pa_in_parent);
        } else {
            IA_root += Ia_in_parent;
            pA_root += pa_in_parent;
        }
    }

    std::fill(out.begin(), out.end(), 0.0);

    // Base acceleration, gravity-shifted: gravity acts as an upward acceleration of the base.
    const Vec3 gravity_up = R_b.inverse_rotate(Vec3(0.0, 0.0, kGravity));
    Vec6 a_0 = pack_spatial_vector(Vec3::Zero(), gravity_up);
    if (floating) {
        const Vec6 b = pack_spatial_vector(R_b.inverse_rotate(Vec3(forces[0], forces[1], forces[2])),
                                           R_b.inverse_rotate(Vec3(forces[3], forces[4], forces[5]))) -
                       pA_root;
        const Mat6 A = 0.5 * IA_root + 0.5 * IA_root.transpose();
        auto solution = solve_floating_base_inertia(A, b);
        if (!solution) return std::move(solution).error();
        a_0 = *solution;

        const Vec3 alpha = a_0.head<3>();
        const Vec3 a_classical = Vec3(a_0.tail<3>()) - gravity_up + cross(w_0, v_0);
        const Vec6 base_acceleration = pack_spatial_vector(R_b.rotate(alpha), R_b.rotate(a_classical));
        if (!is_all_finite6(base_acceleration)) return errors::NumericalFailure{"floating-base acceleration"};
        for (int k = 0; k < 6; ++k) out[k] = base_acceleration[k];
    }

    // Pass 3, root to leaves: joint accelerations.
    for (std::size_t j = 0; j < joint_count; ++j) {
        const std::uint64_t parent = model.joint_parent_link[j];
        const Vec6 a_p = parent == 0 ? a_0 : ws.aba_accelerations[parent - 1].stacked();
        Vec6 a = transform_motion(ws.frames[j], a_p) + ws.aba_bias_accelerations[j].stacked();
        if (const auto& dof = model.joint_dof[j]) {
            const Vec6 U = ws.aba_inertia_columns[j].stacked();
            const double qdd = (ws.aba_joint_forces[j] - U.dot(a)) / ws.aba_joint_inertias[j];
            if (!std::isfinite(qdd)) return errors::NumericalFailure{"joint acceleration"};
            a += motion_subspace(model.joint_motions[j]) * qdd;
            out[*dof + offset] = qdd;
        }
        ws.aba_accelerations[j] = SpatialVector::from_stacked(a);
    }
    return {};
}

}  // namespace morvek
