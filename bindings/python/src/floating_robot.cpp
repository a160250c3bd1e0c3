// The FloatingRobot class: a robot with a free-floating base whose state comes with every computation.
#include "robot_class.hpp"

namespace morvek::py {
namespace {

// The traits from which RobotClass builds the FloatingRobot type: its Python name, the floating
// base kind, its type object, an empty table of its own methods, and the eleven floating
// computation constants listed in Computations.
struct FloatingRobotTraits {
    static constexpr const char* kName = "FloatingRobot";
    static constexpr BaseKind kKind = BaseKind::Floating;
    static PyTypeObject* type_object() { return floating_robot_type_object(); }
    // An empty array, so this class adds no method table of its own beside its Computations.
    static std::array<PyMethodDef, 0> own_methods() { return {}; }
    using Computations = ComputationList<
        methods::kFloatingForwardKinematicsAll, methods::kFloatingForwardKinematics, methods::kFloatingJacobian,
        methods::kFloatingJacobianDerivative, methods::kFloatingForwardVelocityKinematics,
        methods::kFloatingForwardAccelerationKinematics, methods::kFloatingGravity,
        methods::kFloatingInverseDynamics, methods::kFloatingForwardDynamics, methods::kFloatingMassMatrix,
        methods::kFloatingVelocityProductForces>;
};

}  // namespace

// The type is made entirely by RobotClass's generic builder from these traits.
OwnedRef build_floating_robot_type() { return RobotClass<FloatingRobotTraits>::build_type(); }

}  // namespace morvek::py
