// The dynamics methods of Robot and FloatingRobot on the call frame of calculation.hpp: generalized forces
// (gravity, inverse dynamics, velocity products), the mass matrix and forward dynamics.
//
// Only the lengths of qd and qdd are compared with q before the lock; every length against the model, that
// of `forces` included, is the engine's to check. The loads are resolved before the lock and reach the engine
// as records (a LoadBuffer's entries in place, share-borrowed for the whole call).
#include "dynamics_methods.hpp"

#include "calculation.hpp"
#include "entry.hpp"
#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"

namespace morvek::py {
namespace {

// Engine calls. A Robot computes at its stored base frame, at rest; a FloatingRobot with the validated base
// of its `base` argument.

Status robot_gravity(RobotCore& core, const CallInputs& in) {
    // Each body takes the call frame CallInputs, already filled and length-checked by
    // calculation_entry, and returns the engine's Status with results written into in.out.
    return compute_gravity_fixed(core, in.q, in.loads, in.out);
}

Status robot_inverse_dynamics(RobotCore& core, const CallInputs& in) {
    return compute_inverse_dynamics_fixed(core, in.q, in.qd, in.qdd, in.loads, in.out);
}

Status robot_velocity_product_forces(RobotCore& core, const CallInputs& in) {
    // Velocity products take no loads; their Method below lists no Param::Loads.
    return compute_velocity_product_forces_fixed(core, in.q, in.qd, in.out);
}

Status robot_mass_matrix(RobotCore& core, const CallInputs& in) {
    return compute_mass_matrix_fixed(core, in.q, in.out);
}

Status robot_forward_dynamics(RobotCore& core, const CallInputs& in) {
    // This calls the engine directly rather than a _fixed wrapper: the false flag and a zero
    // spatial velocity give the stored base frame at rest, using the robot's model and shared
    // workspace.
    return compute_forward_dynamics(*core.model, false, core.base_frame, SpatialVector::zero(), in.q, in.qd,
                                    in.forces, in.loads, core.workspace, in.out);
}

Status floating_robot_gravity(RobotCore& core, const CallInputs& in) {
    // in.base is dereferenced unchecked, so these floating bodies only suit Methods whose
    // parameter list holds Param::Base.
    return compute_gravity_floating(core, *in.base, in.q, in.loads, in.out);
}

Status floating_robot_inverse_dynamics(RobotCore& core, const CallInputs& in) {
    return compute_inverse_dynamics_floating(core, *in.base, in.q, in.qd, in.qdd, in.loads, in.out);
}

Status floating_robot_velocity_product_forces(RobotCore& core, const CallInputs& in) {
    return compute_velocity_product_forces_floating(core, *in.base, in.q, in.qd, in.out);
}

Status floating_robot_mass_matrix(RobotCore& core, const CallInputs& in) {
    return compute_mass_matrix_floating(core, *in.base, in.q, in.out);
}

// The base acceleration of the BaseState is validated but not passed on: forward dynamics computes it.
Status calc_forward_dynamics(RobotCore& core, const CallInputs& in) {
    // The floating counterpart of robot_forward_dynamics passes true together with the argument's
    // base frame and velocity.
    return compute_forward_dynamics(*core.model, true, in.base->frame, in.base->velocity, in.q, in.qd, in.forces,
                                    in.loads, core.workspace, in.out);
}

// The first number matches the parameter count and the second the leading parameters without
// defaults in the signature text: here q alone is required, while loads and out default to None.
constexpr Method<void> kRobotGravity{
    {"Robot", "gravity", {Param::Q, Param::Loads, Param::Out}, 3, 1, OutputLength::Generalized},
    &robot_gravity};
constexpr Method<void> kRobotInverseDynamics{
    {"Robot", "inverse_dynamics", {Param::Q, Param::Qd, Param::Qdd, Param::Loads, Param::Out}, 5, 3,
     OutputLength::Generalized},
    &robot_inverse_dynamics};
constexpr Method<void> kRobotForwardDynamics{
    {"Robot", "forward_dynamics", {Param::Q, Param::Qd, Param::Forces, Param::Loads, Param::Out}, 5, 3,
     OutputLength::Generalized},
    &robot_forward_dynamics};
// GeneralizedSquared sizes out to n by n, so a fixed robot with 7 joints needs 49 entries, and a
// floating one (six base entries plus 7) needs 13 × 13 = 169.
constexpr Method<void> kRobotMassMatrix{
    {"Robot", "mass_matrix", {Param::Q, Param::Out}, 2, 1, OutputLength::GeneralizedSquared},
    &robot_mass_matrix};
constexpr Method<void> kRobotVelocityProductForces{
    {"Robot", "velocity_product_forces", {Param::Q, Param::Qd, Param::Out}, 3, 2, OutputLength::Generalized},
    &robot_velocity_product_forces};

// The Base parameter comes first, which raises each floating count by one over its Robot twin, for
// example gravity 4 and 2 against 3 and 1.
constexpr Method<void> kFloatingRobotGravity{
    {"FloatingRobot", "gravity", {Param::Base, Param::Q, Param::Loads, Param::Out}, 4, 2,
     OutputLength::Generalized},
    &floating_robot_gravity};
constexpr Method<void> kFloatingRobotInverseDynamics{
    {"FloatingRobot", "inverse_dynamics", {Param::Base, Param::Q, Param::Qd, Param::Qdd, Param::Loads, Param::Out},
     6, 4, OutputLength::Generalized},
    &floating_robot_inverse_dynamics};
// The body is calc_forward_dynamics, not a floating_robot_-prefixed function.
constexpr Method<void> kFloatingRobotForwardDynamics{
    {"FloatingRobot", "forward_dynamics",
     {Param::Base, Param::Q, Param::Qd, Param::Forces, Param::Loads, Param::Out}, 6, 4, OutputLength::Generalized},
    &calc_forward_dynamics};
constexpr Method<void> kFloatingRobotMassMatrix{
    {"FloatingRobot", "mass_matrix", {Param::Base, Param::Q, Param::Out}, 3, 2, OutputLength::GeneralizedSquared},
    &floating_robot_mass_matrix};
constexpr Method<void> kFloatingRobotVelocityProductForces{
    {"FloatingRobot", "velocity_product_forces", {Param::Base, Param::Q, Param::Qd, Param::Out}, 4, 3,
     OutputLength::Generalized},
    &floating_robot_velocity_product_forces};

}  // namespace

// fastcall_method wraps calculation_entry in fastcall_entry, so every C++ exception becomes a
// Python error; the "$self …\n--\n\n" prefix is the interpreter's text-signature form that
// supplies __text_signature__.
PyMethodDef robot_gravity_method() {
    return fastcall_method<calculation_entry<kRobotGravity>>(
        "gravity", "gravity($self, q, loads=None, out=None)\n--\n\n");
}

PyMethodDef robot_inverse_dynamics_method() {
    return fastcall_method<calculation_entry<kRobotInverseDynamics>>(
        "inverse_dynamics", "inverse_dynamics($self, q, qd, qdd, loads=None, out=None)\n--\n\n");
}

PyMethodDef robot_forward_dynamics_method() {
    return fastcall_method<calculation_entry<kRobotForwardDynamics>>(
        "forward_dynamics", "forward_dynamics($self, q, qd, forces, loads=None, out=None)\n--\n\n");
}

PyMethodDef robot_mass_matrix_method() {
    return fastcall_method<calculation_entry<kRobotMassMatrix>>(
        "mass_matrix", "mass_matrix($self, q, out=None)\n--\n\n");
}

PyMethodDef robot_velocity_product_forces_method() {
    return fastcall_method<calculation_entry<kRobotVelocityProductForces>>(
        "velocity_product_forces", "velocity_product_forces($self, q, qd, out=None)\n--\n\n");
}

// These entries reuse the Robot method names; they belong in FloatingRobot's own method table,
// with base added as the first parameter.
PyMethodDef floating_robot_gravity_method() {
    return fastcall_method<calculation_entry<kFloatingRobotGravity>>(
        "gravity", "gravity($self, base, q, loads=None, out=None)\n--\n\n");
}

PyMethodDef floating_robot_inverse_dynamics_method() {
    return fastcall_method<calculation_entry<kFloatingRobotInverseDynamics>>(
        "inverse_dynamics", "inverse_dynamics($self, base, q, qd, qdd, loads=None, out=None)\n--\n\n");
}

PyMethodDef floating_robot_forward_dynamics_method() {
    return fastcall_method<calculation_entry<kFloatingRobotForwardDynamics>>(
        "forward_dynamics", "forward_dynamics($self, base, q, qd, forces, loads=None, out=None)\n--\n\n");
}

PyMethodDef floating_robot_mass_matrix_method() {
    return fastcall_method<calculation_entry<kFloatingRobotMassMatrix>>(
        "mass_matrix", "mass_matrix($self, base, q, out=None)\n--\n\n");
}

PyMethodDef floating_robot_velocity_product_forces_method() {
    return fastcall_method<calculation_entry<kFloatingRobotVelocityProductForces>>(
        "velocity_product_forces", "velocity_product_forces($self, base, q, qd, out=None)\n--\n\n");
}

}  // namespace morvek::py
