/*
 * Turns a computation's array inputs that are not already one-dimensional float64 arrays into such
 * arrays, share-borrows all inputs of a call together, and copies the values of inputs that cannot
 * be read in place. A non-str sequence is copied into a new array first; only if that fails is the
 * object handed to NumPy's conversion. Converted arrays and copies are kept in the call's
 * OwnedInputs under the input's slot, so they live as long as the call. OwnedInputs is created by
 * owned_inputs on the first input that needs it.
 */
#include "input_conversion.hpp"

#include <cstring>
#include <vector>

#include "compat.hpp"
#include "errors.hpp"
#include "sequence_length.hpp"

namespace morvek::py {
namespace {

// Case 2 of extract_float_vector: a non-str sequence whose items all convert to float. An ordinary failure
// of its length, its iteration or an item is cleared and gives an empty reference, so the caller hands the
// object to NumPy instead; any other (an interrupt, MemoryError) propagates (discard_ordinary_failure).
OwnedRef sequence_to_array(PyObject* object) {
    std::vector<double> values;
    values.reserve(reservation_for(object));
    OwnedRef iterator = OwnedRef::steal_nullable(PyObject_GetIter(object));
    if (!iterator) {
        discard_ordinary_failure();
        return {};
    }
    for (;;) {
        PyObject* raw = nullptr;
        // A positive status hands a new reference in raw, 0 ends the iteration, and a negative one
        // is an error.
        const int status = compat::iter_next_item(iterator.get(), &raw);
        if (status == 0) break;
        if (status < 0) {
            discard_ordinary_failure();
            return {};
        }
        OwnedRef item = OwnedRef::steal(raw);
        double value = 0.0;
        // Exact floats are read directly; any other item goes through PyFloat_AsDouble, which may
        // call the object's own conversion.
        if (PyFloat_CheckExact(item.get())) {
            value = PyFloat_AS_DOUBLE(item.get());
        } else {
            value = PyFloat_AsDouble(item.get());
            // -1.0 is also a valid value, so only a set error marks a failure.
            if (value == -1.0 && PyErr_Occurred() != nullptr) {
                discard_ordinary_failure();
                return {};
            }
        }
        values.push_back(value);
    }
    npy_intp length = static_cast<npy_intp>(values.size());
    OwnedRef array = check(PyArray_SimpleNew(1, &length, NPY_DOUBLE));
    // An empty vector's data() may be null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    values.size() * sizeof(double));
    }
    return array;
}

// Created on first use, so calls whose inputs need no conversion or copy never allocate one.
OwnedInputs& owned_inputs(OwnedInputsPtr& owned) {
    if (!owned) owned.reset(new OwnedInputs);
    return *owned;
}

}  // namespace

void DeleteOwnedInputs::operator()(OwnedInputs* owned) const noexcept { delete owned; }

void convert_float_vector(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot, PyObject* object,
                          const char* name) {
    // Storing the new reference in the slot keeps the converted array alive until the call's
    // OwnedInputs is destroyed.
    OwnedRef& kept = owned_inputs(owned).converted[slot];
    kept = with_argument_note(name, [&] {
        if (!PyUnicode_Check(object) && PySequence_Check(object)) {
            // An empty reference means the sequence path failed in an ordinary way, so NumPy's
            // conversion gets the object instead.
            if (OwnedRef copied = sequence_to_array(object)) return copied;
        }
        Py_INCREF(float64_descriptor);  // PyArray_FromAny steals a descriptor reference
        // NumPy's result may have any number of dimensions: a nested list such as [[1, 2]] fails
        // the sequence path, converts to a 2-d array here, and is refused on the next line.
        OwnedRef converted = check(PyArray_FromAny(object, float64_descriptor, 0, 0, NPY_ARRAY_FORCECAST, nullptr));
        if (!is_float64_vector(converted.get())) raise_not_an_ndarray(converted.get());
        return converted;
    });
    input.array = kept.get();
}

void borrow_inputs(std::span<const ArrayInput> inputs, CallBorrows& borrows) {
    CallBorrows::Inputs& memories = borrows.staged_inputs();
    for (std::size_t i = 0; i < inputs.size(); ++i) memories[i] = memory_of(inputs[i].array);
    // All staged memories are shared at once or none is, so a refused call leaves no borrow
    // behind.
    if (!borrows.try_share(inputs.size())) throw InternalFailure("The given array is already borrowed");
}

void copy_values(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot) {
    auto* array = reinterpret_cast<PyArrayObject*>(input.array);
    const auto count = static_cast<std::size_t>(PyArray_DIM(array, 0));
    std::unique_ptr<double[]>& copy = owned_inputs(owned).copies[slot];
    // Left uninitialised, since the loop below writes every element.
    copy = std::make_unique_for_overwrite<double[]>(count);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp stride = PyArray_STRIDE(array, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // Copying one element at a time follows any stride, negative or unaligned, and memcpy
        // reads an unaligned source without faulting.
        std::memcpy(&copy[i], data + static_cast<npy_intp>(i) * stride, sizeof(double));
    }
    // The span points into the owned copy and stays valid as long as OwnedInputs does.
    input.values = {copy.get(), count};
}

}  // namespace morvek::py
