/*
 * The engine calls behind the forward-kinematics methods, shared by the Robot and FloatingRobot
 * constants. Each passes the robot's model, the base pose given by base_pose and the call's inputs
 * to the engine, and uses the robot's workspace as scratch. Only all_link_poses_call writes an
 * output array; the others return their engine result directly.
 */
#include "kinematics.hpp"

#include <algorithm>

#include "robot/kinematics/forward_kinematics.hpp"

namespace morvek::py {

Result<Isometry> link_pose_call(RobotCore& core, const CallInputs& in) {
    return compute_link_pose(*core.model, base_pose(core, in), in.q, in.target, core.workspace.chain);
}

// The engine fills the robot's pose cache; only after it succeeded are the rows copied into the output.
Result<void> all_link_poses_call(RobotCore& core, const CallInputs& in) {
    MORVEK_TRY(compute_all_link_poses(*core.model, base_pose(core, in), in.q, core.workspace.frames, core.link_poses));
    // Bounded by both the output and the cache, so neither is overrun: an output of 70 numbers
    // with 10 cached poses writes 10 rows.
    const std::size_t rows = std::min(in.out.size() / 7, core.link_poses.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const Isometry& world_T_link = core.link_poses[i];
        // Row i starts at element 7i, with translation in elements 0 to 2 and rotation in elements
        // 3 to 6.
        double* row = in.out.data() + 7 * i;
        row[0] = world_T_link.translation.x();
        row[1] = world_T_link.translation.y();
        row[2] = world_T_link.translation.z();
        // The quaternion is written with its vector part first and w last.
        row[3] = world_T_link.rotation.x;
        row[4] = world_T_link.rotation.y;
        row[5] = world_T_link.rotation.z;
        row[6] = world_T_link.rotation.w;
    }
    return {};
}

Result<SpatialVector> link_twist_call(RobotCore& core, const CallInputs& in) {
    return compute_link_twist(*core.model, base_pose(core, in), base_twist(in), in.q, in.qd, in.target, in.tool,
                              core.workspace.chain);
}

Result<SpatialVector> link_acceleration_call(RobotCore& core, const CallInputs& in) {
    return compute_link_acceleration(*core.model, base_pose(core, in), base_twist(in), base_acceleration(in), in.q,
                                     in.qd, in.qdd, in.target, core.workspace.chain);
}

}  // namespace morvek::py
