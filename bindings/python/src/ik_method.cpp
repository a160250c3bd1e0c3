// Robot.inverse_kinematics on the call frame of calculation.hpp. The target link and the desired pose (its
// quaternion normalised) are resolved before the lock; the options are handed to the solver unchecked, so
// invalid values are refused by the solver, under the lock, after the output is prepared.
#include "ik_method.hpp"

#include "calculation.hpp"
#include "entry.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"

namespace morvek::py {
namespace {

Status robot_inverse_kinematics(RobotCore& core, const CallInputs& in) {
    const IkOptions options{in.options.max_iterations, in.options.translation_tolerance,
                            in.options.rotation_tolerance, in.options.damping, in.options.max_step_norm};
    return solve_inverse_kinematics(core, in.q, in.target, in.desired, options, in.out);
}

constexpr Method<void> kRobotInverseKinematics{
    {"Robot", "inverse_kinematics", {Param::Q, Param::Target, Param::Desired, Param::Options, Param::Out}, 5, 3,
     OutputLength::Joints},
    &robot_inverse_kinematics};

}  // namespace

PyMethodDef robot_inverse_kinematics_method() {
    return fastcall_method<calculation_entry<kRobotInverseKinematics>>(
        "inverse_kinematics", "inverse_kinematics($self, q, target, desired, options=None, out=None)\n--\n\n");
}

}  // namespace morvek::py
