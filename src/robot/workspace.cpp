#include "robot/workspace.hpp"

#include <algorithm>
#include <cmath>

namespace morvek {

Workspace allocate_workspace(std::uint64_t joint_count, std::uint64_t dof_count) {
    const std::size_t j = joint_count;
    const std::size_t n = dof_count;
    Workspace ws;
    ws.frames.assign(n + 1, Isometry::identity());
    ws.angular_velocities.assign(j, Vec3::Zero());
    ws.angular_accelerations.assign(j, Vec3::Zero());
    ws.origin_accelerations.assign(j, Vec3::Zero());
    ws.link_accelerations.assign(j, Vec3::Zero());
    ws.link_wrenches.assign(j, Force::zero());
    ws.composite_masses.assign(j, 0.0);
    ws.composite_first_moments.assign(j, Vec3::Zero());
    ws.composite_inertias.assign(j, Mat3::Zero());
    ws.aba_velocities.assign(j, SpatialVector::zero());
    ws.aba_bias_accelerations.assign(n + 1, Motion{});
    ws.aba_accelerations.assign(j, SpatialVector::zero());
    ws.aba_inertias.assign(j, Mat6::Zero());
    ws.articulated_inertias.assign(n + 1, ArticulatedInertia{});
    ws.aba_bias_forces.assign(n + 1, Force{});
    ws.aba_inertia_columns.assign(n + 1, Force{});
    ws.aba_joint_inertias.assign(n + 1, 0.0);
    ws.aba_joint_forces.assign(n + 1, 0.0);
    ws.joint_linear_velocities.assign(j, Vec3::Zero());
    ws.jacobian_buffer.assign(6 * n, 0.0);
    ws.jacobian_derivative_buffer.assign(6 * n, 0.0);
    ws.ik_positions.assign(n, 0.0);
    ws.ik_step.assign(n, 0.0);
    ws.chain.assign(n, 0);
    ws.body_transforms.assign(n + 1, Transform{});
    ws.body_velocities.assign(n + 1, Motion{});
    ws.body_accelerations.assign(n + 1, Motion{});
    ws.body_forces.assign(n + 1, Force{});
    ws.body_composites.assign(n + 1, SpatialInertia{});
    ws.body_subspaces.assign(n + 1, Motion{});
    return ws;
}

namespace {
bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}
}  // namespace

Result<BaseState> validate_base_state(std::span<const double, 7> frame, std::span<const double, 6> velocity,
                                      std::span<const double, 6> acceleration) {
    constexpr const char* reason = "must contain only finite values";
    if (!all_finite(frame)) return errors::InvalidBaseState{"frame", reason};
    if (!all_finite(velocity)) return errors::InvalidBaseState{"velocity", reason};
    if (!all_finite(acceleration)) return errors::InvalidBaseState{"acceleration", reason};
    BaseState state;
    state.frame.rotation = {frame[0], frame[1], frame[2], frame[3]};
    state.frame.translation = Vec3(frame[4], frame[5], frame[6]);
    state.velocity = {Vec3(velocity[0], velocity[1], velocity[2]), Vec3(velocity[3], velocity[4], velocity[5])};
    state.acceleration = {Vec3(acceleration[0], acceleration[1], acceleration[2]),
                          Vec3(acceleration[3], acceleration[4], acceleration[5])};
    return state;
}

}  // namespace morvek
