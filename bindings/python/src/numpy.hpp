// Access to NumPy's C API. numpy.cpp owns the API table (PY_ARRAY_UNIQUE_SYMBOL); every other file includes
// this header and gets the table as an external symbol. Call ensure_numpy_api() before the first NumPy call of
// any code path; it fetches the table once per process from NumPy's `_ARRAY_API` capsule (with NumPy's own
// version checks) and throws InternalFailure "Failed to access NumPy array API capsule: ..." when NumPy cannot
// be imported or is refused.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL morvek_numpy_array_api
#ifndef MORVEK_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace morvek::py {

void ensure_numpy_api();

}  // namespace morvek::py
