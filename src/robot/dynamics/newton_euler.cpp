// The recursive Newton-Euler algorithm as in R. Featherstone, "Rigid Body Dynamics Algorithms" (Springer, 2008),
// section 5.3 and table 5.1, over the moving bodies, with gravity as a fictitious upward base acceleration. The
// symbols follow the book: X_i the transform from the parent body λ(i) to body i, S_i the joint's motion
// subspace, v_i and a_i the spatial velocity and acceleration, I_i the spatial inertia, f_i the force through
// joint i and τ_i = S_iᵀ f_i.
#include "robot/dynamics/newton_euler.hpp"

#include <algorithm>

#include "robot/dynamics/aggregate_loads.hpp"
#include "robot/dynamics/input_checks.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {
namespace {

using dynamics_checks::check_input;
using dynamics_checks::check_length;

const Vec3 kGravityUp(0.0, 0.0, kGravity);

// Inwards: τ_i = S_iᵀ f_i, then f_λ(i) += X_iᵀ f_i. On a fixed base nothing is carried into body 0, whose wrench
// no output asks for.
void forces_inwards(const RobotModel& model, Workspace& ws, bool floating, std::span<double> tau) {
    for (std::size_t i = model.dof_count(); i > 0; --i) {
        const MovingBody& body = model.bodies[i];
        const Force& f = ws.body_forces[i];
        tau[i - 1] = project_on_axis(body, f);
        if (body.parent == 0 && !floating) continue;
        ws.body_forces[body.parent] += ws.body_transforms[i].apply(f);
    }
}

// Outwards then inwards. qdd empty stands for zero accelerations. On entry body_velocities[0] and
// body_accelerations[0] hold body 0's velocity and acceleration (gravity included) in base axes and body_forces
// each body's load; body_forces[0] leaves as the wrench that must act on body 0 (floating base only).
void newton_euler_pass(const RobotModel& model, Workspace& ws, std::span<const double> q, std::span<const double> qd,
                       std::span<const double> qdd, bool floating, std::span<double> tau) {
    const std::size_t n = model.dof_count();
    MORVEK_INVARIANT(ws.body_velocities.size() > n && ws.body_accelerations.size() > n &&
                         ws.body_forces.size() > n && tau.size() == n && qd.size() == n,
                     "workspace not sized for the model");
    compute_body_transforms(model, q, ws.body_transforms);
    for (std::size_t i = 1; i <= n; ++i) {
        const MovingBody& body = model.bodies[i];
        const Transform& X = ws.body_transforms[i];
        const Motion v_J = along_joint(body, qd[i - 1]);
        const Motion v = X.apply_inverse(ws.body_velocities[body.parent]) + v_J;
        Motion a = X.apply_inverse(ws.body_accelerations[body.parent]) + cross(v, v_J);
        if (!qdd.empty()) a = a + along_joint(body, qdd[i - 1]);
        const SpatialInertia& I = body.inertia;
        ws.body_forces[i] += I * a + cross(v, I * v);
        ws.body_velocities[i] = v;
        ws.body_accelerations[i] = a;
    }
    if (floating) {
        const SpatialInertia& I_0 = model.bodies[0].inertia;
        const Motion& v_0 = ws.body_velocities[0];
        ws.body_forces[0] += I_0 * ws.body_accelerations[0] + cross(v_0, I_0 * v_0);
    }
    forces_inwards(model, ws, floating, tau);
}

// The static pass: body accelerations are the rotated gravity alone, f_i = I_i (0, g_i) + load. g_0 is in
// body_accelerations[0].linear on entry.
void gravity_pass(const RobotModel& model, Workspace& ws, std::span<const double> q, std::span<double> tau) {
    const std::size_t n = model.dof_count();
    MORVEK_INVARIANT(ws.body_accelerations.size() > n && ws.body_forces.size() > n && tau.size() == n,
                     "workspace not sized for the model");
    compute_body_transforms(model, q, ws.body_transforms);
    for (std::size_t i = 1; i <= n; ++i) {
        const MovingBody& body = model.bodies[i];
        const Vec3 g = ws.body_transforms[i].rotation.transpose() * ws.body_accelerations[body.parent].linear;
        const Vec3 weight = body.inertia.mass * g;
        ws.body_accelerations[i].linear = g;
        ws.body_forces[i] += Force{cross(body.inertia.com, weight), weight};
    }
    const SpatialInertia& I_0 = model.bodies[0].inertia;
    const Vec3 weight = I_0.mass * ws.body_accelerations[0].linear;
    ws.body_forces[0] += Force{cross(I_0.com, weight), weight};
    forces_inwards(model, ws, true, tau);
}

// The base wrench in world axes (still about the base origin) into out[0..6].
void write_base_wrench(const Isometry& base_pose, const Force& f_0, std::span<double> out) {
    const Vec3 torque = base_pose.rotate(f_0.angular);
    const Vec3 force = base_pose.rotate(f_0.linear);
    for (int k = 0; k < 3; ++k) {
        out[k] = torque[k];
        out[3 + k] = force[k];
    }
}

// The joint forces go to out (fixed base) or out[6..] after the base wrench (floating base).
std::span<double> joint_part(std::span<double> out, bool floating) { return floating ? out.subspan(6) : out; }

// One body for both bases: `base` is null for a fixed base, which rests at core.base_frame.
Status inverse_dynamics(RobotCore& core, const BaseState* base, std::span<const double> q, std::span<const double> qd,
                        std::span<const double> qdd, std::span<const LoadRecord> loads, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    const bool floating = base != nullptr;
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_input("qdd", qdd, n));
    MORVEK_TRY(check_length("inverse dynamics output", out, floating ? n + 6 : n));
    Workspace& ws = core.workspace;
    MORVEK_TRY(aggregate_body_loads(model, loads, ws.link_wrenches, ws.body_forces));

    const Quat& R_b = floating ? base->frame.rotation : core.base_frame.rotation;
    Motion v_0, a_0;
    a_0.linear = R_b.inverse_rotate(kGravityUp);
    if (floating) {
        // Only the angular velocity of the base enters: body velocities are taken relative to a frame that
        // translates with the base origin, whose acceleration a_0 carries.
        v_0.angular = R_b.inverse_rotate(base->velocity.angular);
        a_0 = {R_b.inverse_rotate(base->acceleration.angular),
               R_b.inverse_rotate(base->acceleration.linear + kGravityUp)};
    }
    ws.body_velocities[0] = v_0;
    ws.body_accelerations[0] = a_0;
    newton_euler_pass(model, ws, q, qd, qdd, floating, joint_part(out, floating));
    if (floating) write_base_wrench(base->frame, ws.body_forces[0], out);
    return {};
}

Status velocity_products(RobotCore& core, const BaseState* base, std::span<const double> q, std::span<const double> qd,
                         std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    const bool floating = base != nullptr;
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_length("velocity product output", out, floating ? n + 6 : n));

    Workspace& ws = core.workspace;
    std::fill_n(ws.body_forces.begin(), n + 1, Force{});
    Motion v_0;
    if (floating) v_0.angular = base->frame.rotation.inverse_rotate(base->velocity.angular);
    ws.body_velocities[0] = v_0;
    ws.body_accelerations[0] = Motion{};
    newton_euler_pass(model, ws, q, qd, {}, floating, joint_part(out, floating));
    if (floating) write_base_wrench(base->frame, ws.body_forces[0], out);
    return {};
}

Status gravity(RobotCore& core, const BaseState* base, std::span<const double> q, std::span<const LoadRecord> loads,
               std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    const bool floating = base != nullptr;
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_length("gravity output", out, floating ? n + 6 : n));
    Workspace& ws = core.workspace;
    MORVEK_TRY(aggregate_body_loads(model, loads, ws.link_wrenches, ws.body_forces));

    const Isometry& base_pose = floating ? base->frame : core.base_frame;
    ws.body_accelerations[0].linear = base_pose.rotation.inverse_rotate(kGravityUp);
    gravity_pass(model, ws, q, joint_part(out, floating));
    if (floating) write_base_wrench(base_pose, ws.body_forces[0], out);
    return {};
}

}  // namespace

Status compute_inverse_dynamics_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                      std::span<const double> qdd, std::span<const LoadRecord> loads,
                                      std::span<double> out) {
    return inverse_dynamics(core, nullptr, q, qd, qdd, loads, out);
}

Status compute_inverse_dynamics_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                         std::span<const double> qd, std::span<const double> qdd,
                                         std::span<const LoadRecord> loads, std::span<double> out) {
    return inverse_dynamics(core, &base, q, qd, qdd, loads, out);
}

Status compute_velocity_product_forces_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                             std::span<double> out) {
    return velocity_products(core, nullptr, q, qd, out);
}

Status compute_velocity_product_forces_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                                std::span<const double> qd, std::span<double> out) {
    return velocity_products(core, &base, q, qd, out);
}

Status compute_gravity_fixed(RobotCore& core, std::span<const double> q, std::span<const LoadRecord> loads,
                             std::span<double> out) {
    return gravity(core, nullptr, q, loads, out);
}

Status compute_gravity_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                std::span<const LoadRecord> loads, std::span<double> out) {
    return gravity(core, &base, q, loads, out);
}

}  // namespace morvek
