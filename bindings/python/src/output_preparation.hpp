// A computation's output array: the `out` argument's type test, and the output each call writes, either a new
// array or the caller's `out` once its length, writability, borrows and contiguity pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "array_borrows.hpp"
#include "float64_arrays.hpp"
#include "refs.hpp"

namespace morvek::py {

// `out` must be a one-dimensional float64 array, else TypeError "'{}' object is not an instance of
// 'ndarray'"; the call holds a reference to it.
inline OwnedRef extract_output_array(PyObject* object) {
    if (!is_float64_vector(object)) raise_not_an_ndarray(object);
    return OwnedRef::new_ref(object);
}

// The output of a call: the array object and a writable view of its memory.
struct PreparedOutput {
    OwnedRef array;
    std::span<double> view;
};

// `given` empty means absent: a new array of `length` elements is created. A given array is exclusively
// borrowed into `borrows`; its length is read from its shape, so no Python code runs here (the robot's lock
// is held).
void prepare_output(PreparedOutput& prepared, OwnedRef given, std::uint64_t length, CallBorrows& borrows);

}  // namespace morvek::py
