// The one definition of the two robot classes. Robot and FloatingRobot share their constructor, from_urdf,
// fork, close, the context-manager pair, link_id, load_buffer and the attributes; a class's traits
// (robot.cpp, floating_robot.cpp) give its name, its base kind, its type getter, the methods only it has and
// its computation methods.
//
// Traits:
//     struct Traits {
//         static constexpr const char* kName = "Robot";
//         static constexpr BaseKind kKind = BaseKind::Fixed;
//         static PyTypeObject* type_object();            // the class's getter (types.hpp)
//         static std::array<PyMethodDef, K> own_methods();  // listed after link_id
//         using Computations = ComputationList<methods::kRobotForwardKinematicsAll, ...>;
//     };
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>

#include "call_frame.hpp"
#include "entry.hpp"
#include "methods.hpp"
#include "robot_object.hpp"
#include "signature_text.hpp"
#include "types.hpp"

namespace morvek::py {

// Each Ms is a Method constant; fill writes one PyMethodDef per constant, in the listed order,
// advancing `out` through the comma fold, and count tells the table how many slots to reserve.
template <const auto&... Ms>
struct ComputationList {
    static constexpr std::size_t count = sizeof...(Ms);
    static void fill(PyMethodDef* out) { ((*out++ = computation_method<Ms>()), ...); }
};

// "Robot.__new__()" and the like, for the parser's messages.
template <class Traits>
inline constexpr FixedText kQualified(const char* member) {
    // Joins the class name, a dot and the member: "Robot" with "link_id()" gives
    // "Robot.link_id()".
    FixedText t;
    t.append(Traits::kName);
    t.append(".");
    t.append(member);
    return t;
}

template <class Traits>
struct RobotClass {
    static constexpr FixedText kNewName = kQualified<Traits>("__new__()");
    static constexpr FixedText kFromUrdfName = kQualified<Traits>("from_urdf()");
    static constexpr FixedText kExitName = kQualified<Traits>("__exit__()");
    static constexpr FixedText kLinkIdName = kQualified<Traits>("link_id()");
    // For Robot this is "morvek.Robot", the dotted name the type spec receives.
    static constexpr FixedText kTypeName = [] {
        FixedText t;
        t.append("morvek.");
        t.append(Traits::kName);
        return t;
    }();
    // For Robot the docstring is "Robot(path)\n--\n\n", which CPython reads as the constructor's
    // text signature followed by an empty docstring.
    static constexpr FixedText kDoc = [] {
        FixedText t;
        t.append(Traits::kName);
        t.append("(path)\n--\n\n");
        return t;
    }();

    // A single required parameter, path, accepted positionally or by keyword.
    static OwnedRef robot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        static constexpr Parameters parameters{kNewName.text, {"path"}, 1};
        const auto parsed = parameters.parse_tuple<1>(args, kwargs);
        return robot_from_path(type, parsed[0], Traits::kKind);
    }

    // The instance is always of the Traits class, taken from its getter; the cls argument is
    // ignored.
    static OwnedRef from_urdf(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        static constexpr Parameters parameters{kFromUrdfName.text, {"path"}, 1};
        const auto parsed = parameters.parse<1>(args, nargsf, kwnames);
        RobotState state = load_robot_state(parsed[0], Traits::kKind);
        return new_instance<RobotState>(require_type(&Traits::type_object, Traits::kName), std::move(state));
    }

    static OwnedRef fork(PyObject* self) { return robot_fork(self, &Traits::type_object, Traits::kName); }

    static OwnedRef exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        // All three context-manager arguments are required.
        static constexpr Parameters parameters{kExitName.text, {"_exc_type", "_exc_value", "_traceback"}, 3};
        return robot_exit(self, args, nargsf, kwnames, parameters);
    }

    static OwnedRef link_id(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
        static constexpr Parameters parameters{kLinkIdName.text, {"name"}, 1};
        return robot_link_id(self, args, nargsf, kwnames, parameters);
    }

    // The count of entries in the initializer list below: from_urdf, fork, load_buffer, close,
    // __enter__, __exit__ and link_id.
    static constexpr std::size_t kShared = 7;
    static constexpr std::size_t kOwn = std::tuple_size_v<decltype(Traits::own_methods())>;
    // For Robot: 7 shared, 1 own and 12 computations, plus one terminating sentinel, giving 21
    // entries.
    static constexpr std::size_t kMethodCount = kShared + kOwn + Traits::Computations::count + 1;

    static std::array<PyMethodDef, kMethodCount> method_table() {
        // The first kShared slots are filled here, and the rest are value-initialised and
        // overwritten below.
        std::array<PyMethodDef, kMethodCount> methods{{
            class_method<from_urdf>("from_urdf", "from_urdf($cls, path)\n--\n\n"),
            noargs_method<fork>("fork", "fork($self)\n--\n\n"),
            noargs_method<robot_load_buffer>("load_buffer", "load_buffer($self)\n--\n\n"),
            noargs_method<robot_close>("close", "close($self)\n--\n\n"),
            noargs_method<robot_enter>("__enter__", "__enter__($self)\n--\n\n"),
            fastcall_method<exit>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"),
            fastcall_method<link_id>("link_id", "link_id($self, name)\n--\n\n"),
        }};
        // Own methods come right after the shared ones, the computations after those, and the
        // sentinel takes the last slot.
        const auto own = Traits::own_methods();
        for (std::size_t i = 0; i < kOwn; ++i) methods[kShared + i] = own[i];
        Traits::Computations::fill(methods.data() + kShared + kOwn);
        methods[kMethodCount - 1] = method_table_end();
        return methods;
    }

    static OwnedRef build_type() {
        // The type keeps pointers into these tables, so they are static; being static inside a
        // template, each instantiation has its own, built only on the first call.
        static std::array<PyMethodDef, kMethodCount> methods = method_table();
        static PyGetSetDef getters[] = {
            getter<robot_name>("name"),
            getter<robot_joint_count>("joint_count"),
            getter<robot_generalized_count>("generalized_count"),
            getter<robot_link_count>("link_count"),
            getset_table_end(),
        };
        static PyType_Slot slots[] = {
            MORVEK_INSTANCE_SLOTS(RobotState),
            {Py_tp_doc, const_cast<char*>(kDoc.text)},
            {Py_tp_new, reinterpret_cast<void*>(&new_entry<robot_new>)},
            {Py_tp_methods, methods.data()},
            {Py_tp_getset, getters},
            {0, nullptr},
        };
        // Each object's size is that of Instance<RobotState>, with item size 0, since instances
        // are not variable-sized.
        static PyType_Spec spec{kTypeName.text, static_cast<int>(sizeof(Instance<RobotState>)), 0, kClassFlags,
                                slots};
        return type_from_spec(spec);
    }
};

}  // namespace morvek::py
