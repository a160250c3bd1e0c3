// The conversion of a computation's array inputs (q, qd, qdd, forces): a one-dimensional float64 array is
// used as given, anything else converted into a new array; the arrays handed in are share-borrowed; the
// values the engine reads are the array's own memory when it is aligned and contiguous, else a copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "array_borrows.hpp"
#include "float64_arrays.hpp"
#include "numpy.hpp"
#include "refs.hpp"

namespace morvek::py {

// What a call owns for the array inputs it could not read as given, by input slot: the arrays the conversion
// created and the copies of arrays that cannot be read in place. Made by the first such input, so that a call
// whose inputs are all float64 arrays read in place never makes one.
struct OwnedInputs {
    std::array<OwnedRef, CallBorrows::kMaxInputs> converted;
    std::array<std::unique_ptr<double[]>, CallBorrows::kMaxInputs> copies;
};
// Its deletion is out of line: the frame's destructor only tests the pointer.
struct DeleteOwnedInputs {
    void operator()(OwnedInputs* owned) const noexcept;
};
using OwnedInputsPtr = std::unique_ptr<OwnedInputs, DeleteOwnedInputs>;

// An array input held by a call: the array it reads and the values the engine reads (the array's own memory,
// or a copy when it cannot be read in place). An array the caller handed in is read through the caller's
// own reference (the argument vector keeps it alive for the whole call); one the conversion made is owned by
// the call (OwnedInputs). Either is share-borrowed: what NumPy's conversion returns may be memory that
// already exists (an `__array__` that returns an array, an `__array_interface__` exporter), which another
// call may be writing. Set by extract_float_vector and contiguous_values before anything reads it.
struct ArrayInput {
    PyObject* array;
    std::span<const double> values;
};

// Any other object: a non-str sequence of numbers is copied into a new array; anything else goes to NumPy's
// conversion, whose result must be one-dimensional.
[[gnu::cold]] void convert_float_vector(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot, PyObject* object,
                                        const char* name);

// A one-dimensional float64 array is used directly, anything else converted. The caller then share-borrows
// every input (borrow_inputs).
inline void extract_float_vector(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot, PyObject* object,
                                 const char* name) {
    if (is_float64_vector(object)) [[likely]] {
        input.array = object;
        return;
    }
    convert_float_vector(input, owned, slot, object, name);
}

// Share-borrows every array of `inputs`, all together, into `borrows`. An array whose memory another call is
// writing at this moment is an internal failure (the generic native-failure exception).
void borrow_inputs(std::span<const ArrayInput> inputs, CallBorrows& borrows);

// The element count of an array input, from its shape.
inline std::size_t array_length(const ArrayInput& input) {
    return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(input.array), 0));
}

[[gnu::cold]] void copy_values(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot);
// The values of an array input: its own memory when aligned and contiguous, else a copy in index order
// (negative strides included).
inline void contiguous_values(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot) {
    auto* array = reinterpret_cast<PyArrayObject*>(input.array);
    const std::size_t count = array_length(input);
    if (count == 0) [[unlikely]] {
        input.values = {};
    } else if (readable_in_place(array)) [[likely]] {
        input.values = {static_cast<const double*>(PyArray_DATA(array)), count};
    } else {
        copy_values(input, owned, slot);
    }
}

}  // namespace morvek::py
