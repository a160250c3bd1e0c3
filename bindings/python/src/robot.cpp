// The Robot class: a robot with a fixed base whose pose is set by set_base_frame.
#include "dynamics_methods.hpp"
#include "entry.hpp"
#include "ik_method.hpp"
#include "jacobian_methods.hpp"
#include "kinematics.hpp"
#include "robot_object.hpp"
#include "types.hpp"

namespace morvek::py {
namespace {

OwnedRef robot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Parameters parameters("Robot.__new__()", {"path"}, 1);
    const auto parsed = parameters.parse_tuple<1>(args, kwargs);
    return robot_from_path(type, parsed[0], BaseKind::Fixed);
}

OwnedRef from_urdf(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Parameters parameters("Robot.from_urdf()", {"path"}, 1);
    const auto parsed = parameters.parse<1>(args, nargsf, kwnames);
    RobotState state = load_robot_state(parsed[0], BaseKind::Fixed);
    return new_instance<RobotRecord>(require_type(&robot_type_object, "Robot"), std::move(state));
}

OwnedRef fork_body(PyObject* self) { return robot_fork(self, &robot_type_object, "Robot"); }

OwnedRef exit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Parameters parameters("Robot.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3);
    return robot_exit(self, args, nargsf, kwnames, parameters);
}

OwnedRef link_id_body(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Parameters parameters("Robot.link_id()", {"name"}, 1);
    return robot_link_id(self, args, nargsf, kwnames, parameters);
}

}  // namespace

OwnedRef build_robot_type() {
    static PyMethodDef methods[] = {
        class_method<from_urdf>("from_urdf", "from_urdf($cls, path)\n--\n\n"),
        noargs_method<fork_body>("fork", "fork($self)\n--\n\n"),
        noargs_method<robot_load_buffer>("load_buffer", "load_buffer($self)\n--\n\n"),
        noargs_method<robot_close>("close", "close($self)\n--\n\n"),
        noargs_method<robot_enter>("__enter__", "__enter__($self)\n--\n\n"),
        fastcall_method<exit_body>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"),
        fastcall_method<link_id_body>("link_id", "link_id($self, name)\n--\n\n"),
        fastcall_method<robot_set_base_frame>("set_base_frame", "set_base_frame($self, frame)\n--\n\n"),
        fastcall_method<calculation_entry<kRobotForwardKinematicsAll>>(
            "forward_kinematics_all", "forward_kinematics_all($self, q, out=None)\n--\n\n"),
        fastcall_method<calculation_entry<kRobotForwardKinematics>>(
            "forward_kinematics", "forward_kinematics($self, q, target)\n--\n\n"),
        robot_jacobian_method(),
        robot_jacobian_derivative_method(),
        fastcall_method<calculation_entry<kRobotForwardVelocityKinematics>>(
            "forward_velocity_kinematics", "forward_velocity_kinematics($self, q, qd, target, tool=None)\n--\n\n"),
        fastcall_method<calculation_entry<kRobotForwardAccelerationKinematics>>(
            "forward_acceleration_kinematics",
            "forward_acceleration_kinematics($self, q, qd, qdd, target)\n--\n\n"),
        robot_gravity_method(),
        robot_inverse_dynamics_method(),
        robot_forward_dynamics_method(),
        robot_mass_matrix_method(),
        robot_velocity_product_forces_method(),
        robot_inverse_kinematics_method(),
        method_table_end(),
    };
    static PyGetSetDef getters[] = {
        getter<robot_name>("name"),
        getter<robot_joint_count>("joint_count"),
        getter<robot_generalized_count>("generalized_count"),
        getter<robot_link_count>("link_count"),
        getset_table_end(),
    };
    static PyType_Slot slots[] = {
        MORVEK_INSTANCE_SLOTS(RobotRecord),
        {Py_tp_doc, const_cast<char*>("Robot(path)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<robot_new>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {0, nullptr},
    };
    static PyType_Spec spec{"morvek.Robot", static_cast<int>(sizeof(Instance<RobotRecord>)), 0, kClassFlags, slots};
    OwnedRef type = type_from_spec(spec);
    place_methods_after_attributes(type.get(), methods, "link_id");
    return type;
}

}  // namespace morvek::py
