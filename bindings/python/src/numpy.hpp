// Access to NumPy's C API. numpy.cpp owns the API table (PY_ARRAY_UNIQUE_SYMBOL); every other file includes
// this header and gets the table as an external symbol. Module exec calls import_numpy_api() once, before
// anything else, so the table and the float64 descriptor are in place before any thread can compute: nothing
// NumPy-related is ever initialised lazily on a call path.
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

// Fetches the table from NumPy's `_ARRAY_API` capsule (with NumPy's own version checks) and the float64
// descriptor; a second call does nothing. Throws InternalFailure "Failed to access NumPy array API capsule:
// ..." when NumPy cannot be imported or is refused.
void import_numpy_api();

// NumPy's native float64 descriptor, valid after import_numpy_api() and never released.
extern PyArray_Descr* float64_descriptor;

}  // namespace morvek::py
