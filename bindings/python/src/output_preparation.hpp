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

// A new output array, made before the robot's lock is taken: when NumPy cannot allocate it, NumPy builds its
// MemoryError, which runs Python code, and no Python code may run under the lock (it could wait for that very
// lock). Either `array` or, when the allocation failed, `failure` (the exception NumPy raised, taken out of
// the error indicator) is set; prepare_output raises the failure in the output's place among the checks.
struct NewOutput {
    OwnedRef array;
    OwnedRef failure;
};
NewOutput create_output_array(std::uint64_t length);

// The output of a call: the array object and a writable view of its memory.
struct PreparedOutput {
    OwnedRef array;
    std::span<double> view;
};

// `given` empty means absent: the new array `created` (of `length` elements) is the output, or its failure is
// raised. A given array is exclusively borrowed into `borrows`; its length is read from its shape. Runs no
// Python code (the robot's lock is held).
void prepare_output(PreparedOutput& prepared, OwnedRef given, NewOutput& created, std::uint64_t length,
                    CallBorrows& borrows);

}  // namespace morvek::py
