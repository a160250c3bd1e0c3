// What input conversion and output preparation both ask of a NumPy array: whether it is a one-dimensional
// float64 array, whether its memory can be used in place, the bytes its elements span, and the TypeError for
// an object that is not such an array.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "array_borrows.hpp"
#include "numpy.hpp"

namespace morvek::py {

// The rarer answers of is_float64_vector, out of line so that the common path runs straight through.
[[gnu::cold]] bool is_ndarray_subtype(PyObject* object);
[[gnu::cold]] bool is_float64_equivalent(PyArray_Descr* descr);

// A one-dimensional array whose elements are float64: the descriptor by identity first (NumPy's builtin
// float64 descriptor is one object), NumPy's equivalence test only when the pointer differs.
inline bool is_float64_vector(PyObject* object) {
    if (Py_TYPE(object) != &PyArray_Type) [[unlikely]] {
        if (!is_ndarray_subtype(object)) return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) [[unlikely]] return false;
    PyArray_Descr* descr = PyArray_DESCR(array);
    if (descr == float64_descriptor) [[likely]] return true;
    return is_float64_equivalent(descr);
}

inline bool readable_in_place(PyArrayObject* array) {
    const int flags = PyArray_FLAGS(array);
    // Evaluated whole (&, not &&): one test of the result instead of a branch for each part.
    return ((flags & NPY_ARRAY_ALIGNED) != 0) & ((flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0) &
           (PyArray_DATA(array) != nullptr);
}

// The bytes a one-dimensional array's elements span, for the array borrow record.
ArrayMemory memory_of(PyObject* array);

// TypeError "'{}' object is not an instance of 'ndarray'" with the qualified name of the object's type.
[[noreturn]] void raise_not_an_ndarray(PyObject* object);

}  // namespace morvek::py
