// _morvek_floor: a measuring instrument for bench/bench.py, never installed and never part of the package.
//
// It binds a few engine computations with the least any binding must do around them: read the arguments
// (METH_FASTCALL, `out` found by its place in the keyword names), check that each array is C-contiguous
// float64 (and `out` writable), take the robot's mutex, release the interpreter for the engine call, and
// return `out`. No conversions, no borrow tracking, no allocation per call. The benchmark times these beside
// the same calls through `morvek`, so a reader sees what a minimal binding adds to the engine and what ours does.
//
//     FixedRobot(path):    inverse_dynamics(q, qd, qdd, out=), jacobian(q, link_index, out=), mass_matrix(q, out=),
//                          inverse_kinematics(start, link_index, desired, out=)
//     FloatingRobot(path): inverse_dynamics(base, q, qd, qdd, out=), forward_dynamics(base, q, qd, forces, out=),
//                          mass_matrix(base, q, out=)
//
// `base` is one float64 array of 19 numbers: translation (3), rotation quaternion x, y, z, w (4), twist
// (angular, linear: 6), acceleration (angular, linear: 6); `desired` one of 7: translation, then the rotation.
// Their values are not checked. inverse_kinematics solves with the default options and returns `out` whether
// or not the solve converged (the engine benchmark counts every solve the same way).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <exception>
#include <mutex>
#include <span>

#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"

namespace {

using namespace morvek;

struct Engine {
    RobotCore core;
    std::mutex mutex;
};

struct FloorRobot {
    PyObject_HEAD
    Engine* engine;
};

PyObject* out_name = nullptr;  // interned "out", made once at module exec

// Checks that there are `positional` arguments and then exactly the keyword `out`.
bool expect_arguments(Py_ssize_t nargs, PyObject* kwnames, Py_ssize_t positional) {
    if (nargs == positional && kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 1) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, 0);
        if (name == out_name || PyUnicode_Compare(name, out_name) == 0) return true;
    }
    PyErr_Format(PyExc_TypeError, "expected %zd positional arguments and out=", positional);
    return false;
}

// The data of a C-contiguous float64 array (writable when `writable`), or false with a TypeError.
template <class T>
bool as_span(PyObject* object, std::span<T>& span, bool writable = false) {
    if (!PyArray_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "expected a numpy array");
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(array) ||
        (writable && !PyArray_ISWRITEABLE(array))) {
        PyErr_SetString(PyExc_TypeError, "expected a C-contiguous float64 array");
        return false;
    }
    span = {static_cast<T*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_SIZE(array))};
    return true;
}

bool as_base(PyObject* object, BaseState& base) {
    std::span<const double> b;
    if (!as_span(object, b)) return false;
    if (b.size() != 19) {
        PyErr_SetString(PyExc_ValueError, "base: expected 19 numbers");
        return false;
    }
    base.frame.translation = Vec3(b[0], b[1], b[2]);
    base.frame.rotation = {b[3], b[4], b[5], b[6]};
    base.velocity = {Vec3(b[7], b[8], b[9]), Vec3(b[10], b[11], b[12])};
    base.acceleration = {Vec3(b[13], b[14], b[15]), Vec3(b[16], b[17], b[18])};
    return true;
}

// Runs `compute(core)` under the robot's mutex with the interpreter released; returns a new reference to `out`.
// The mutex is taken and given back while detached, so a thread waiting for it never holds the interpreter.
template <class Compute>
PyObject* run(PyObject* self, PyObject* out, const Compute& compute) {
    Engine& engine = *reinterpret_cast<FloorRobot*>(self)->engine;
    PyThreadState* thread = PyEval_SaveThread();
    engine.mutex.lock();
    Status status;
    bool thrown = false;
    try {
        status = compute(engine.core);
    } catch (const std::exception&) {
        thrown = true;
    }
    engine.mutex.unlock();
    PyEval_RestoreThread(thread);
    if (thrown) {
        PyErr_SetString(PyExc_RuntimeError, "engine failure");
        return nullptr;
    }
    if (!status.ok()) {
        PyErr_SetString(PyExc_ValueError, status.error().message().c_str());
        return nullptr;
    }
    return Py_NewRef(out);
}

PyObject* fixed_inverse_dynamics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::span<const double> q, qd, qdd;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 3) || !as_span(args[0], q) || !as_span(args[1], qd) ||
        !as_span(args[2], qdd) || !as_span(args[3], out, true))
        return nullptr;
    return run(self, args[3], [&](RobotCore& core) {
        return compute_inverse_dynamics_fixed(core, q, qd, qdd, {}, out);
    });
}

PyObject* fixed_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::span<const double> q;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 2) || !as_span(args[0], q) || !as_span(args[2], out, true)) return nullptr;
    const Py_ssize_t index = PyLong_AsSsize_t(args[1]);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    return run(self, args[2], [&](RobotCore& core) {
        const LinkId link{core.model->model_id, static_cast<std::uint64_t>(index)};
        return compute_jacobian_fixed(core, q, link, out);
    });
}

PyObject* fixed_mass_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::span<const double> q;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 1) || !as_span(args[0], q) || !as_span(args[1], out, true)) return nullptr;
    return run(self, args[1], [&](RobotCore& core) { return compute_mass_matrix_fixed(core, q, out); });
}

PyObject* fixed_inverse_kinematics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::span<const double> start, d;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 3) || !as_span(args[0], start) || !as_span(args[2], d) ||
        !as_span(args[3], out, true))
        return nullptr;
    if (d.size() != 7) {
        PyErr_SetString(PyExc_ValueError, "desired: expected 7 numbers");
        return nullptr;
    }
    const Py_ssize_t index = PyLong_AsSsize_t(args[1]);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    Isometry desired;
    desired.translation = Vec3(d[0], d[1], d[2]);
    desired.rotation = {d[3], d[4], d[5], d[6]};
    return run(self, args[3], [&](RobotCore& core) {
        const LinkId link{core.model->model_id, static_cast<std::uint64_t>(index)};
        (void)solve_inverse_kinematics(core, start, link, desired, IkOptions{}, out);
        return Status{};
    });
}

PyObject* floating_inverse_dynamics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BaseState base;
    std::span<const double> q, qd, qdd;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 4) || !as_base(args[0], base) || !as_span(args[1], q) ||
        !as_span(args[2], qd) || !as_span(args[3], qdd) || !as_span(args[4], out, true))
        return nullptr;
    return run(self, args[4], [&](RobotCore& core) {
        return compute_inverse_dynamics_floating(core, base, q, qd, qdd, {}, out);
    });
}

PyObject* floating_forward_dynamics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BaseState base;
    std::span<const double> q, qd, forces;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 4) || !as_base(args[0], base) || !as_span(args[1], q) ||
        !as_span(args[2], qd) || !as_span(args[3], forces) || !as_span(args[4], out, true))
        return nullptr;
    return run(self, args[4], [&](RobotCore& core) {
        return compute_forward_dynamics(*core.model, true, base.frame, base.velocity, q, qd, forces, {},
                                        core.workspace, out);
    });
}

PyObject* floating_mass_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BaseState base;
    std::span<const double> q;
    std::span<double> out;
    if (!expect_arguments(nargs, kwnames, 2) || !as_base(args[0], base) || !as_span(args[1], q) ||
        !as_span(args[2], out, true))
        return nullptr;
    return run(self, args[2], [&](RobotCore& core) { return compute_mass_matrix_floating(core, base, q, out); });
}

PyObject* robot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const char* path = nullptr;
    if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) || !PyArg_ParseTuple(args, "s", &path)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected one argument: the URDF path");
        return nullptr;
    }
    auto loaded = load_urdf_model(path);
    if (!loaded.ok()) {
        PyErr_SetString(PyExc_ValueError, loaded.error().message().c_str());
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<FloorRobot*>(self)->engine = new Engine{RobotCore::create(*loaded), {}};
    return self;
}

void robot_dealloc(PyObject* self) {
    delete reinterpret_cast<FloorRobot*>(self)->engine;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A METH_FASTCALL | METH_KEYWORDS function as the table's PyCFunction (the flags tell the interpreter its type).
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef fixed_methods[] = {
    {"inverse_dynamics", fast<fixed_inverse_dynamics>(), kFast, nullptr},
    {"jacobian", fast<fixed_jacobian>(), kFast, nullptr},
    {"mass_matrix", fast<fixed_mass_matrix>(), kFast, nullptr},
    {"inverse_kinematics", fast<fixed_inverse_kinematics>(), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef floating_methods[] = {
    {"inverse_dynamics", fast<floating_inverse_dynamics>(), kFast, nullptr},
    {"forward_dynamics", fast<floating_forward_dynamics>(), kFast, nullptr},
    {"mass_matrix", fast<floating_mass_matrix>(), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot fixed_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(robot_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(robot_dealloc)},
    {Py_tp_methods, fixed_methods},
    {0, nullptr},
};

PyType_Slot floating_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(robot_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(robot_dealloc)},
    {Py_tp_methods, floating_methods},
    {0, nullptr},
};

PyType_Spec fixed_spec = {"_morvek_floor.FixedRobot", sizeof(FloorRobot), 0, Py_TPFLAGS_DEFAULT, fixed_slots};
PyType_Spec floating_spec = {"_morvek_floor.FloatingRobot", sizeof(FloorRobot), 0, Py_TPFLAGS_DEFAULT,
                             floating_slots};

int add_type(PyObject* module, PyType_Spec* spec) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) return -1;
    const int added = PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type));
    Py_DECREF(type);
    return added;
}

int module_exec(PyObject* module) {
    import_array1(-1);
    if (out_name == nullptr && (out_name = PyUnicode_InternFromString("out")) == nullptr) return -1;
    if (add_type(module, &fixed_spec) < 0 || add_type(module, &floating_spec) < 0) return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_morvek_floor",
                          "A minimal binding of the engine, for the benchmark only.", 0, nullptr, module_slots,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__morvek_floor() { return PyModuleDef_Init(&module_def); }
