// The recursive Newton-Euler algorithm as in R. Featherstone, "Rigid Body Dynamics Algorithms" (Springer, 2008),
// section 5.3 and table 5.1, over the moving bodies, with gravity as a fictitious upward base acceleration. The
// symbols follow the book: X_i the transform from the parent body λ(i) to body i, S_i the joint's motion
// subspace, v_i and a_i the spatial velocity and acceleration, I_i the spatial inertia, f_i the force through
// joint i and τ_i = S_iᵀ f_i.
#include "robot/dynamics/newton_euler.hpp"

#include <algorithm>

#include "robot/dynamics/aggregate_loads.hpp"
#include "robot/checks.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {
namespace {

const Vec3 kGravityUp(0.0, 0.0, kGravity);

// Inwards: τ_i = S_iᵀ f_i, then f_λ(i) += X_iᵀ f_i; into body 0 only when its wrench is asked for.
void forces_inwards(const RobotModel& model, Workspace& ws, bool to_body_0, std::span<double> tau) {
    for (std::size_t i = model.dof_count(); i > 0; --i) {
        const MovingBody& body = model.bodies[i];
        const Force& f = ws.body_forces[i];
        tau[i - 1] = project_on_axis(body, f);
        if (body.parent == 0 && !to_body_0) continue;
        ws.body_forces[body.parent] += ws.body_transforms[i].apply(f);
    }
}

// Outwards then inwards. qdd empty stands for zero accelerations. On entry body_velocities[0] and
// body_accelerations[0] hold body 0's velocity and acceleration (gravity included) in base axes and body_forces
// each body's load; body_forces[0] leaves as the wrench that must act on body 0 (floating base only).
void newton_euler_pass(const RobotModel& model, Workspace& ws, std::span<const double> q, std::span<const double> qd,
                       std::span<const double> qdd, const Base& base, std::span<double> tau) {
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
    if (base.floating) {
        const SpatialInertia& I_0 = model.bodies[0].inertia;
        const Motion& v_0 = ws.body_velocities[0];
        ws.body_forces[0] += I_0 * ws.body_accelerations[0] + cross(v_0, I_0 * v_0);
    }
    forces_inwards(model, ws, base.floating, tau);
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
std::span<double> joint_part(std::span<double> out, const Base& base) { return out.subspan(base.columns()); }

// Body 0's velocity and acceleration in base axes, the base accelerating at `acceleration` (world axes) and
// gravity acting as an upward acceleration of the base origin. Only the angular velocity of the base enters:
// body velocities are taken relative to a frame that translates with the base origin, whose acceleration a_0
// carries. A fixed base has no motion to turn into its axes, only gravity.
void set_base_motion(const Base& base, const Motion& acceleration, const Vec3& gravity_up, Workspace& ws) {
    const Quat& R_b = base.frame.rotation;
    if (!base.floating) {
        ws.body_velocities[0] = Motion{};
        ws.body_accelerations[0] = {Vec3::Zero(), R_b.inverse_rotate(gravity_up)};
        return;
    }
    ws.body_velocities[0] = {R_b.inverse_rotate(base.velocity.angular), Vec3::Zero()};
    ws.body_accelerations[0] = {R_b.inverse_rotate(acceleration.angular),
                                R_b.inverse_rotate(acceleration.linear + gravity_up)};
}

Status inverse_dynamics(RobotCore& core, const Base& base, std::span<const double> q, std::span<const double> qd,
                        std::span<const double> qdd, std::span<const LoadRecord> loads, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_input("qdd", qdd, n));
    MORVEK_TRY(check_length("inverse dynamics output", out, n + base.columns()));
    Workspace& ws = core.workspace;
    MORVEK_TRY(aggregate_body_loads(model, loads, ws.link_wrenches, ws.body_forces));

    set_base_motion(base, base.acceleration, kGravityUp, ws);
    newton_euler_pass(model, ws, q, qd, qdd, base, joint_part(out, base));
    if (base.floating) write_base_wrench(base.frame, ws.body_forces[0], out);
    return {};
}

// Inverse dynamics at qdd = 0 without gravity, loads or base acceleration.
Status velocity_products(RobotCore& core, const Base& base, std::span<const double> q, std::span<const double> qd,
                         std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_length("velocity product output", out, n + base.columns()));

    Workspace& ws = core.workspace;
    std::fill_n(ws.body_forces.begin(), n + 1, Force{});
    set_base_motion(base, Motion{}, Vec3::Zero(), ws);
    newton_euler_pass(model, ws, q, qd, {}, base, joint_part(out, base));
    if (base.floating) write_base_wrench(base.frame, ws.body_forces[0], out);
    return {};
}

Status gravity(RobotCore& core, const Base& base, std::span<const double> q, std::span<const LoadRecord> loads,
               std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_length("gravity output", out, n + base.columns()));
    Workspace& ws = core.workspace;
    MORVEK_TRY(aggregate_body_loads(model, loads, ws.link_wrenches, ws.body_forces));

    ws.body_accelerations[0].linear = base.frame.rotation.inverse_rotate(kGravityUp);
    gravity_pass(model, ws, q, joint_part(out, base));
    if (base.floating) write_base_wrench(base.frame, ws.body_forces[0], out);
    return {};
}

}  // namespace

Status compute_inverse_dynamics_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                      std::span<const double> qdd, std::span<const LoadRecord> loads,
                                      std::span<double> out) {
    return inverse_dynamics(core, fixed_base(core.base_frame), q, qd, qdd, loads, out);
}

Status compute_inverse_dynamics_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                         std::span<const double> qd, std::span<const double> qdd,
                                         std::span<const LoadRecord> loads, std::span<double> out) {
    return inverse_dynamics(core, floating_base(base), q, qd, qdd, loads, out);
}

Status compute_velocity_product_forces_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                             std::span<double> out) {
    return velocity_products(core, fixed_base(core.base_frame), q, qd, out);
}

Status compute_velocity_product_forces_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                                std::span<const double> qd, std::span<double> out) {
    return velocity_products(core, floating_base(base), q, qd, out);
}

Status compute_gravity_fixed(RobotCore& core, std::span<const double> q, std::span<const LoadRecord> loads,
                             std::span<double> out) {
    return gravity(core, fixed_base(core.base_frame), q, loads, out);
}

Status compute_gravity_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                std::span<const LoadRecord> loads, std::span<double> out) {
    return gravity(core, floating_base(base), q, loads, out);
}

}  // namespace morvek
