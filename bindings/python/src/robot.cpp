// The Robot class: a robot with a fixed base whose pose is set by set_base_frame.
#include "robot_class.hpp"

namespace morvek::py {
namespace {

// Gives RobotClass the fixed-base settings: the class name, BaseKind::Fixed, the type getter, the
// one extra method and the twelve Robot computations in table order.
struct RobotTraits {
    static constexpr const char* kName = "Robot";
    static constexpr BaseKind kKind = BaseKind::Fixed;
    static PyTypeObject* type_object() { return robot_type_object(); }
    // Returning an array of one entry makes kOwn equal 1 for Robot, so set_base_frame follows
    // link_id in the method table.
    static std::array<PyMethodDef, 1> own_methods() {
        return {fastcall_method<robot_set_base_frame>("set_base_frame", "set_base_frame($self, frame)\n--\n\n")};
    }
    using Computations = ComputationList<
        methods::kRobotForwardKinematicsAll, methods::kRobotForwardKinematics, methods::kRobotJacobian,
        methods::kRobotJacobianDerivative, methods::kRobotForwardVelocityKinematics,
        methods::kRobotForwardAccelerationKinematics, methods::kRobotGravity, methods::kRobotInverseDynamics,
        methods::kRobotForwardDynamics, methods::kRobotMassMatrix, methods::kRobotVelocityProductForces,
        methods::kRobotInverseKinematics>;
};

}  // namespace

// Each call returns a reference to the type built from these traits.
OwnedRef build_robot_type() { return RobotClass<RobotTraits>::build_type(); }

}  // namespace morvek::py
