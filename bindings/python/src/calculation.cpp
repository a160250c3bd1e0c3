#include "calculation.hpp"

#include <array>
#include <cstring>

#include "compat.hpp"
#include "errors.hpp"
#include "numpy.hpp"
#include "robot/pose_check.hpp"
#include "sequence_length.hpp"
#include "types.hpp"

namespace morvek::py {
namespace {

std::string qualified_type_name(PyObject* object) {
    OwnedRef name = check(PyType_GetQualName(Py_TYPE(object)));
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8 == nullptr) throw_python_error();
    return utf8;
}

[[noreturn]] void raise_not_an_ndarray(PyObject* object) {
    raise_type_error("'" + qualified_type_name(object) + "' object is not an instance of 'ndarray'");
}

// The bytes a one-dimensional array's elements span (a negative stride reaches below the data pointer).
ArrayMemory memory_of(PyObject* object) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    const npy_intp length = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    if (stride == sizeof(double)) [[likely]] {
        return ArrayMemory::of(object, data, data + static_cast<std::uintptr_t>(length) * sizeof(double));
    }
    if (length == 0) return ArrayMemory::of(object, data, data);
    const auto extent = static_cast<std::intptr_t>(stride) * (length - 1);
    const auto low = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(data) + (extent < 0 ? extent : 0));
    const auto high = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(data) + (extent > 0 ? extent : 0));
    return ArrayMemory::of(object, low, high + sizeof(double));  // the elements are float64
}

// Case 2 of extract_float_vector: a non-str sequence whose items all convert to float. Any failure clears
// the error and gives an empty reference, so the caller hands the object to NumPy instead.
OwnedRef sequence_to_array(PyObject* object) {
    std::vector<double> values;
    values.reserve(reservation_for(object));
    OwnedRef iterator = OwnedRef::steal_nullable(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_Clear();
        return {};
    }
    for (;;) {
        PyObject* raw = nullptr;
        const int status = compat::iter_next_item(iterator.get(), &raw);
        if (status == 0) break;
        if (status < 0) {
            PyErr_Clear();
            return {};
        }
        OwnedRef item = OwnedRef::steal(raw);
        double value = 0.0;
        if (PyFloat_CheckExact(item.get())) {
            value = PyFloat_AS_DOUBLE(item.get());
        } else {
            value = PyFloat_AsDouble(item.get());
            if (value == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                return {};
            }
        }
        values.push_back(value);
    }
    npy_intp length = static_cast<npy_intp>(values.size());
    OwnedRef array = check(PyArray_SimpleNew(1, &length, NPY_DOUBLE));
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    values.size() * sizeof(double));
    }
    return array;
}

OwnedInputs& owned_inputs(OwnedInputsPtr& owned) {
    if (!owned) owned.reset(new OwnedInputs);
    return *owned;
}

}  // namespace

bool is_ndarray_subtype(PyObject* object) { return PyArray_Check(object); }

bool is_float64_equivalent(PyArray_Descr* descr) { return PyArray_EquivTypes(descr, float64_descriptor); }

void DeleteOwnedInputs::operator()(OwnedInputs* owned) const noexcept { delete owned; }

void convert_float_vector(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot, PyObject* object,
                          const char* name) {
    OwnedRef converted;
    if (!PyUnicode_Check(object) && PySequence_Check(object)) converted = sequence_to_array(object);
    if (!converted) {
        converted = with_argument_note(name, [&] {
            Py_INCREF(float64_descriptor);  // PyArray_FromAny steals a descriptor reference
            OwnedRef converted = check(PyArray_FromAny(object, float64_descriptor, 0, 0, NPY_ARRAY_FORCECAST, nullptr));
            if (!is_float64_vector(converted.get())) raise_not_an_ndarray(converted.get());
            return converted;
        });
    }
    OwnedRef& kept = owned_inputs(owned).converted[slot];
    kept = std::move(converted);
    input.array = kept.get();
    input.caller_owned = false;
}

void borrow_inputs(std::span<const ArrayInput> inputs, CallBorrows& borrows) {
    CallBorrows::Inputs& memories = borrows.staged_inputs();
    std::size_t count = 0;
    for (const ArrayInput& input : inputs) {
        if (input.caller_owned) memories[count++] = memory_of(input.array);
    }
    if (!borrows.try_share(count)) throw InternalFailure("The given array is already borrowed");
}

void raise_not_an_output_array(PyObject* object) { raise_not_an_ndarray(object); }

void copy_values(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot) {
    auto* array = reinterpret_cast<PyArrayObject*>(input.array);
    const auto count = static_cast<std::size_t>(PyArray_DIM(array, 0));
    std::unique_ptr<double[]>& copy = owned_inputs(owned).copies[slot];
    copy = std::make_unique_for_overwrite<double[]>(count);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp stride = PyArray_STRIDE(array, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&copy[i], data + static_cast<npy_intp>(i) * stride, sizeof(double));
    }
    input.values = {copy.get(), count};
}

void raise_length_mismatch(const char* other_name) {
    raise_value_error(std::string("q and ") + other_name + " must have the same length");
}

const BaseState& checked_base_state(PyObject* base) {
    const BaseStateValue& value = base_state_value(base);
    if (value.usable) [[likely]] return value.checked;
    // The constructor found it fails a check: raise that check's error.
    if (!pose_is_usable(value.given.frame)) raise_value_error(kBadPoseMessage);
    auto validated = validated_base_state(value.given);
    if (!validated) raise_engine_error(std::move(validated).error());
    throw InternalFailure("a base state that passes its checks is marked unusable");
}

Isometry checked_pose(PyObject* pose) {
    const Isometry& given = pose_value(pose);
    if (!pose_is_usable(given)) raise_value_error(kBadPoseMessage);
    return normalise_pose(given);
}

void prepare_output(PreparedOutput& prepared, OwnedRef given, std::uint64_t length, CallBorrows& borrows) {
    if (!given) {
        npy_intp dims[1] = {static_cast<npy_intp>(length)};
        Py_INCREF(float64_descriptor);  // stolen by PyArray_NewFromDescr
        // No strides given: NumPy then sets the contiguity flags as it fills them in, where given strides
        // would make it work the flags out again from them.
        PyObject* created =
            PyArray_NewFromDescr(&PyArray_Type, float64_descriptor, 1, dims, nullptr, nullptr, 0, nullptr);
        if (created == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            throw InternalFailure("PyObject pointer is null");
        }
        prepared.array = OwnedRef::steal(created);
        // A new array of the right length, contiguous and writeable, that no other code can see yet: it
        // needs no checks and no borrow.
        if (length != 0) {
            prepared.view = {static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(created))),
                             static_cast<std::size_t>(length)};
        }
        return;
    }
    prepared.array = std::move(given);
    // The output is one-dimensional (extract_output_array checked it), so its length is its only dimension.
    auto* array = reinterpret_cast<PyArrayObject*>(prepared.array.get());
    const auto size = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    if (size != length) raise_value_error("out must contain exactly " + std::to_string(length) + " elements");
    switch (borrows.try_exclusive(memory_of(prepared.array.get()), PyArray_ISWRITEABLE(array))) {
        case ExclusiveArrayBorrow::Granted: break;
        case ExclusiveArrayBorrow::NotWriteable: raise_value_error("The given array is not writeable");
        case ExclusiveArrayBorrow::AlreadyBorrowed: raise_value_error("The given array is already borrowed");
    }
    if (size == 0) {
        prepared.view = {};
        return;
    }
    if (!readable_in_place(array)) {
        borrows.release_exclusive();
        raise_value_error("out must be a contiguous float64 array");
    }
    prepared.view = {static_cast<double*>(PyArray_DATA(array)), static_cast<std::size_t>(size)};
}

}  // namespace morvek::py
