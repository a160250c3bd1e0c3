// The FloatingRobot class: a robot with a free-floating base whose state comes with every computation.
#include "dynamics_methods.hpp"
#include "entry.hpp"
#include "jacobian_methods.hpp"
#include "kinematics.hpp"
#include "robot_object.hpp"
#include "types.hpp"

namespace morvek::py {
namespace {

OwnedRef robot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Parameters parameters("FloatingRobot.__new__()", {"path"}, 1);
    const auto parsed = parameters.parse_tuple<1>(args, kwargs);
    return robot_from_path(type, parsed[0], BaseKind::Floating);
}

OwnedRef from_urdf(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Parameters parameters("FloatingRobot.from_urdf()", {"path"}, 1);
    const auto parsed = parameters.parse<1>(args, nargsf, kwnames);
    RobotState state = load_robot_state(parsed[0], BaseKind::Floating);
    return new_instance<RobotRecord>(require_type(&floating_robot_type_object, "FloatingRobot"), std::move(state));
}

OwnedRef fork_body(PyObject* self) { return robot_fork(self, &floating_robot_type_object, "FloatingRobot"); }

OwnedRef exit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Parameters parameters("FloatingRobot.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3);
    return robot_exit(self, args, nargsf, kwnames, parameters);
}

OwnedRef link_id_body(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Parameters parameters("FloatingRobot.link_id()", {"name"}, 1);
    return robot_link_id(self, args, nargsf, kwnames, parameters);
}

}  // namespace

OwnedRef build_floating_robot_type() {
    static PyMethodDef methods[] = {
        class_method<from_urdf>("from_urdf", "from_urdf($cls, path)\n--\n\n"),
        noargs_method<fork_body>("fork", "fork($self)\n--\n\n"),
        noargs_method<robot_load_buffer>("load_buffer", "load_buffer($self)\n--\n\n"),
        noargs_method<robot_close>("close", "close($self)\n--\n\n"),
        noargs_method<robot_enter>("__enter__", "__enter__($self)\n--\n\n"),
        fastcall_method<exit_body>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"),
        fastcall_method<link_id_body>("link_id", "link_id($self, name)\n--\n\n"),
        fastcall_method<calculation_entry<kFloatingForwardKinematicsAll>>(
            "forward_kinematics_all", "forward_kinematics_all($self, base, q, out=None)\n--\n\n"),
        fastcall_method<calculation_entry<kFloatingForwardKinematics>>(
            "forward_kinematics", "forward_kinematics($self, base, q, target)\n--\n\n"),
        floating_robot_jacobian_method(),
        floating_robot_jacobian_derivative_method(),
        fastcall_method<calculation_entry<kFloatingForwardVelocityKinematics>>(
            "forward_velocity_kinematics", "forward_velocity_kinematics($self, base, q, qd, target, tool=None)\n--\n\n"),
        fastcall_method<calculation_entry<kFloatingForwardAccelerationKinematics>>(
            "forward_acceleration_kinematics",
            "forward_acceleration_kinematics($self, base, q, qd, qdd, target)\n--\n\n"),
        floating_robot_gravity_method(),
        floating_robot_inverse_dynamics_method(),
        floating_robot_forward_dynamics_method(),
        floating_robot_mass_matrix_method(),
        floating_robot_velocity_product_forces_method(),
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
        {Py_tp_doc, const_cast<char*>("FloatingRobot(path)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<robot_new>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {0, nullptr},
    };
    static PyType_Spec spec{"morvek.FloatingRobot", static_cast<int>(sizeof(Instance<RobotRecord>)), 0, kClassFlags, slots};
    OwnedRef type = type_from_spec(spec);
    place_methods_after_attributes(type.get(), methods, "link_id");
    return type;
}

}  // namespace morvek::py
