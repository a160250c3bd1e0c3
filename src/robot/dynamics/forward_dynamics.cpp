// The articulated-body algorithm as in R. Featherstone, "Rigid Body Dynamics Algorithms" (Springer, 2008),
// section 7.3 and table 7.1, over the moving bodies, with gravity as a fictitious upward base acceleration. The
// symbols follow the book: X_i the transform from the parent body λ(i) to body i, S_i the motion subspace, v_i
// and c_i the velocity and velocity-product acceleration, IA_i and pA_i the articulated inertia and bias force,
// U_i = IA_i S_i, D_i = S_iᵀ U_i, u_i = τ_i − S_iᵀ pA_i, a_i the acceleration (gravity-shifted).
#include "robot/dynamics/forward_dynamics.hpp"

#include <algorithm>
#include <cmath>

#include "robot/dynamics/aggregate_loads.hpp"
#include "robot/dynamics/floating_base_solve.hpp"
#include "robot/checks.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {
namespace {

// A pivot D at or below this fraction of the largest diagonal entry of IA and of every inertia below it is
// rounding: what rounding leaves of a cancellation is a few 2^-52 of that scale, while a link of 1e-6 kg and
// 1e-9 kg m² between two coaxial joints leaves more than 2^-40 of it, even under a heavy arm.
constexpr double kSingularPivotRatio = 0x1p-44;

// U = IA S: one signed column of IA when the axis is a coordinate axis.
Force inertia_column(const ArticulatedInertia& IA, const MovingBody& body) {
    const bool prismatic = body.kind == JointKind::Prismatic;
    if (body.axis_index >= 0) {
        const int k = body.axis_index;
        const double sign = body.axis_sign;
        if (prismatic) return {sign * IA.B.col(k), sign * IA.C.col(k)};
        return {sign * IA.A.col(k), sign * IA.B.row(k).transpose()};
    }
    if (prismatic) return {IA.B * body.axis, IA.C * body.axis};
    return {IA.A * body.axis, IA.B.transpose() * body.axis};
}

// The largest diagonal entry of IA, which for a positive semi-definite matrix bounds every entry: the scale of
// the rounding in anything computed from it.
double largest_diagonal(const ArticulatedInertia& IA) {
    return std::max({IA.A.xx, IA.A.yy, IA.A.zz, IA.C.xx, IA.C.yy, IA.C.zz});
}

// Whether a pivot that is zero by the model or rounding by its scale is refused. An inertia too large to be finite
// leaves no scale to measure rounding against, and D then only has to be positive; a largest diagonal entry may
// have passed over a NaN, so each diagonal entry of IA is looked at.
bool singular_unless_overflowed(const ArticulatedInertia& IA, double D, double scale) {
    return D <= 0.0 || (std::isfinite(scale) && std::isfinite(IA.A.xx) && std::isfinite(IA.A.yy) &&
                        std::isfinite(IA.A.zz) && std::isfinite(IA.C.xx) && std::isfinite(IA.C.yy) &&
                        std::isfinite(IA.C.zz));
}

// parent += Xᵀ Ia X, turning Ia into parent axes in place. A joint frame that differs from its parent's by a
// turn about a coordinate axis (or not at all, for a prismatic joint) mixes two rows and columns of each block
// instead of rotating all three.
void add_to_parent(const MovingBody& body, const Transform& X, ArticulatedInertia& Ia,
                   ArticulatedInertia& parent) {
    if (!body.aligned) {
        rotate(Ia, X.rotation);
    } else if (body.kind != JointKind::Prismatic) {
        const int k = body.axis_index;
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        const double c = X.rotation(a, a), s = X.rotation(b, a);
        if (k == 0) rotate_about_axis<0>(Ia, c, s);
        else if (k == 1) rotate_about_axis<1>(Ia, c, s);
        else rotate_about_axis<2>(Ia, c, s);
    }
    add_moved_to_parent(Ia, X.translation, parent);
}

// The base's acceleration is not an input: for a floating base it is part of the result.
Status forward_dynamics(const RobotModel& model, const Base& base, std::span<const double> q,
                        std::span<const double> qd, std::span<const double> forces, std::span<const LoadRecord> loads,
                        Workspace& ws, std::span<double> out) {
    const std::size_t dof_count = model.dof_count();
    const bool floating = base.floating;
    const std::size_t offset = base.columns();
    const std::size_t force_count = dof_count + offset;
    MORVEK_TRY(check_input("q", q, dof_count));
    MORVEK_TRY(check_input("qd", qd, dof_count));
    MORVEK_TRY(check_length("forward dynamics generalized forces", forces, force_count));
    MORVEK_TRY(check_length("forward dynamics output", out, force_count));
    if (!all_finite(forces)) return non_finite("generalized forces");

    MORVEK_TRY(aggregate_body_loads(model, loads, ws.link_wrenches, ws.body_forces));

    MORVEK_INVARIANT(ws.body_transforms.size() > dof_count && ws.body_velocities.size() > dof_count &&
                         ws.body_accelerations.size() > dof_count && ws.aba_bias_accelerations.size() > dof_count &&
                         ws.articulated_inertias.size() > dof_count && ws.aba_bias_forces.size() > dof_count &&
                         ws.aba_inertia_columns.size() > dof_count && ws.aba_joint_inertias.size() > dof_count &&
                         ws.aba_joint_forces.size() > dof_count && ws.aba_scales_below.size() > dof_count,
                     "workspace not sized for the model");

    // Base motion in base axes; the root's articulated quantities start as its own.
    const Quat& R_b = base.frame.rotation;
    const Motion v_0{R_b.inverse_rotate(base.velocity.angular), R_b.inverse_rotate(base.velocity.linear)};
    const SpatialInertia& I_0 = model.bodies[0].inertia;
    ws.body_velocities[0] = v_0;
    ws.articulated_inertias[0] = model.bodies[0].articulated_inertia;
    ws.aba_bias_forces[0] = cross(v_0, I_0 * v_0) + ws.body_forces[0];

    // Pass 1, root to leaves: velocities, velocity-product accelerations, rigid-body inertias and bias forces.
    compute_body_transforms(model, q, ws.body_transforms);
    for (std::size_t i = 1; i <= dof_count; ++i) {
        const MovingBody& body = model.bodies[i];
        const Motion v_J = along_joint(body, qd[i - 1]);
        const Motion v = ws.body_transforms[i].apply_inverse(ws.body_velocities[body.parent]) + v_J;
        const SpatialInertia& I = body.inertia;
        ws.body_velocities[i] = v;
        ws.aba_bias_accelerations[i] = cross(v, v_J);
        ws.articulated_inertias[i] = body.articulated_inertia;
        ws.aba_bias_forces[i] = cross(v, I * v) + ws.body_forces[i];
        ws.aba_scales_below[i] = 0.0;
    }

    // Pass 2, leaves to root: articulated inertias and bias forces.
    for (std::size_t i = dof_count; i > 0; --i) {
        const MovingBody& body = model.bodies[i];
        // IA becomes Ia in place: the later passes read only U, D and u.
        ArticulatedInertia& IA = ws.articulated_inertias[i];
        const Force& pA = ws.aba_bias_forces[i];
        const Force U = inertia_column(IA, body);
        const double D = project_on_axis(body, U);
        const double scale = std::max(largest_diagonal(IA), ws.aba_scales_below[i]);
        if (!std::isfinite(D)) return errors::NumericalFailure{"joint articulated inertia"};
        // A motion of the joint that moves no mass leaves D zero or rounding, of either sign: singular either way.
        // Where the cancellation is partial (two coaxial revolute joints with nothing between them, a point mass on
        // its own axis), D is a rounding-sized part of the inertias it comes from; where it is total (seven joints
        // moving one body), IA itself is rounding of no known size, and the model marks it.
        if ((body.articulated_inertia_is_zero || !(D > kSingularPivotRatio * scale)) &&
            singular_unless_overflowed(IA, D, scale))
            return errors::ForwardDynamicsSingularJointInertia{i - 1};
        const double u = forces[i - 1 + offset] - project_on_axis(body, pA);
        ws.aba_inertia_columns[i] = U;
        ws.aba_joint_inertias[i] = D;
        ws.aba_joint_forces[i] = u;

        // On a fixed base the root's articulated inertia is never used.
        if (body.parent == 0 && !floating) continue;
        double& parent_scale = ws.aba_scales_below[body.parent];
        parent_scale = std::max(parent_scale, scale);
        const double inverse_D = 1.0 / D;
        ArticulatedInertia& Ia = IA;
        Ia.subtract_outer(U, Force{U.angular * inverse_D, U.linear * inverse_D});
        const double u_over_D = u * inverse_D;
        const Force pa = pA + Ia * ws.aba_bias_accelerations[i] + Force{U.angular * u_over_D, U.linear * u_over_D};
        const Transform& X = ws.body_transforms[i];
        add_to_parent(body, X, Ia, ws.articulated_inertias[body.parent]);
        ws.aba_bias_forces[body.parent] += X.apply(pa);
    }

    std::fill(out.begin(), out.end(), 0.0);

    // Base acceleration, gravity-shifted: gravity acts as an upward acceleration of the base.
    const Vec3 gravity_up = R_b.inverse_rotate(Vec3(0.0, 0.0, kGravity));
    Motion a_0{Vec3::Zero(), gravity_up};
    if (floating) {
        const Vec6 b = Force{R_b.inverse_rotate(Vec3(forces[0], forces[1], forces[2])),
                             R_b.inverse_rotate(Vec3(forces[3], forces[4], forces[5]))}
                           .stacked() -
                       ws.aba_bias_forces[0].stacked();
        // The root's articulated inertia is held symmetric, so it is its own symmetric part.
        const Mat6 A = ws.articulated_inertias[0].full();
        auto solution = solve_floating_base_inertia(A, b);
        if (!solution) return std::move(solution).error();
        a_0 = {solution->head<3>(), solution->tail<3>()};

        const Vec3 a_classical = a_0.linear - gravity_up + cross(v_0.angular, v_0.linear);
        Vec6 base_acceleration;
        base_acceleration << R_b.rotate(a_0.angular), R_b.rotate(a_classical);
        if (!all_finite(base_acceleration)) return errors::NumericalFailure{"floating-base acceleration"};
        for (int k = 0; k < 6; ++k) out[k] = base_acceleration[k];
    }

    // Pass 3, root to leaves: joint accelerations.
    ws.body_accelerations[0] = a_0;
    for (std::size_t i = 1; i <= dof_count; ++i) {
        const MovingBody& body = model.bodies[i];
        const Motion a =
            ws.body_transforms[i].apply_inverse(ws.body_accelerations[body.parent]) + ws.aba_bias_accelerations[i];
        const double qdd = (ws.aba_joint_forces[i] - dot(a, ws.aba_inertia_columns[i])) / ws.aba_joint_inertias[i];
        if (!std::isfinite(qdd)) return errors::NumericalFailure{"joint acceleration"};
        ws.body_accelerations[i] = a + along_joint(body, qdd);
        out[i - 1 + offset] = qdd;
    }
    return {};
}

}  // namespace

Status compute_forward_dynamics(const RobotModel& model, bool floating, const Isometry& base_pose,
                                const SpatialVector& base_twist, std::span<const double> q,
                                std::span<const double> qd, std::span<const double> forces,
                                std::span<const LoadRecord> loads, Workspace& ws, std::span<double> out) {
    const Base base{base_pose, base_twist, kAtRest, floating};
    return forward_dynamics(model, base, q, qd, forces, loads, ws, out);
}

}  // namespace morvek
