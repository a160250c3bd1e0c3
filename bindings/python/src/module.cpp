// The extension module `_morvek`: its definition, its execution step and its only exported symbol.
#include "args.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "numpy.hpp"
#include "types.hpp"

namespace morvek::py {
namespace {

void add_type(PyObject* module, const char* name, PyTypeObject* (*getter)()) {
    add_to_module(module, name, reinterpret_cast<PyObject*>(getter()));
}

void execute(PyObject* module) {
    if (module == nullptr) throw_python_error();
    if (!PyModule_Check(module)) raise_downcast_error(module, "module");
    // Process-wide state that the calls read is built here, once, before any thread can call in.
    import_numpy_api();
    intern_parameter_names();
    add_type(module, "Pose", pose_type_object);
    add_type(module, "Twist", twist_type_object);
    add_type(module, "BaseState", base_state_type_object);
    add_type(module, "Load", load_type_object);
    add_type(module, "LoadBuffer", load_buffer_type_object);
    add_type(module, "IkOptions", ik_options_type_object);
    add_robot_class(module);
    add_floating_robot_class(module);
    add_to_module(module, "MorvekError", morvek_error_type());
    add_to_module(module, "ModelError", model_error_type());
    add_to_module(module, "SolverError", solver_error_type());
    add_to_module(module, "PanicError", panic_error_type());
}

int module_exec(PyObject* module) noexcept {
    return run_status_entry([&] { execute(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    // The type objects and exception types are process-wide, so they must not be handed to a second
    // interpreter: importing the module there is refused.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_morvek",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace morvek::py

PyMODINIT_FUNC PyInit__morvek(void) { return PyModuleDef_Init(&morvek::py::module_definition); }
