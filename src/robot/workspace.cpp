/*
 * Builds a robot's scratch workspace and turns raw base-state arrays into a BaseState.
 * allocate_workspace sizes every array through Workspace::for_each_array. validate_base_state
 * refuses non-finite input before it unpacks anything.
 */
#include "robot/workspace.hpp"

#include "robot/checks.hpp"

namespace morvek {

Workspace allocate_workspace(std::uint64_t joint_count, std::uint64_t dof_count) {
    Workspace ws;
    // assign(length, {}) both sizes and value-initialises each array. With dof_count 0 the
    // per-body arrays still get one entry, the root's, while the per-DOF arrays stay empty.
    Workspace::for_each_array(ws, joint_count, dof_count,
                              [](auto& array, std::size_t length) { array.assign(length, {}); });
    return ws;
}

Result<BaseState> validate_base_state(std::span<const double, 7> frame, std::span<const double, 6> velocity,
                                      std::span<const double, 6> acceleration) {
    constexpr const char* reason = "must contain only finite values";
    // The checks run in this order, so the first non-finite array decides the error: a NaN in both
    // frame and velocity is reported as frame.
    if (!all_finite(frame)) return errors::InvalidBaseState{"frame", reason};
    if (!all_finite(velocity)) return errors::InvalidBaseState{"velocity", reason};
    if (!all_finite(acceleration)) return errors::InvalidBaseState{"acceleration", reason};
    BaseState state;
    // The quaternion is copied without normalising, in x, y, z, w order; entries 4 to 6 are the
    // translation.
    state.frame.rotation = {frame[0], frame[1], frame[2], frame[3]};
    state.frame.translation = Vec3(frame[4], frame[5], frame[6]);
    // Entries 0 to 2 are angular and 3 to 5 linear, both here and for the acceleration.
    state.velocity = {Vec3(velocity[0], velocity[1], velocity[2]), Vec3(velocity[3], velocity[4], velocity[5])};
    state.acceleration = {Vec3(acceleration[0], acceleration[1], acceleration[2]),
                          Vec3(acceleration[3], acceleration[4], acceleration[5])};
    return state;
}

}  // namespace morvek
