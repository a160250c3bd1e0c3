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

// The output of a call: the array object and a writable view of its memory, or, when a new array could not
// be made, the exception that says why.
struct PreparedOutput {
    OwnedRef array;
    std::span<double> view;
    OwnedRef failure;
};

// A new output array of `length` elements, made before the robot's lock is taken: when NumPy cannot allocate
// it, NumPy builds its MemoryError, which runs Python code, and no Python code may run under the lock (it could
// wait for that very lock). On success `prepared` holds the array, contiguous and writeable, and a view of all
// of it; no other code can see it yet, so it needs no checks and no borrow. On failure `prepared.failure`
// holds the exception NumPy raised, taken out of the error indicator, for raise_failed_output.
void create_output(PreparedOutput& prepared, std::uint64_t length);
// Raises the failure of create_output, in the place of the output among the checks (under the lock; it runs
// no Python code).
[[noreturn]] void raise_failed_output(PreparedOutput& prepared);

// The caller's `out` as the output, once its length (read from its shape, so no Python code runs: the robot's
// lock is held), its writability, an exclusive borrow (into `borrows`) and its contiguity pass.
void prepare_given_output(PreparedOutput& prepared, OwnedRef& given, std::uint64_t length, CallBorrows& borrows);

}  // namespace morvek::py
