#include "calculation.hpp"

#include <cstring>

#include "compat.hpp"
#include "errors.hpp"
#include "numpy.hpp"
#include "pose_check.hpp"
#include "types.hpp"

namespace morvek::py {
namespace {

// The float64 descriptor, created once per process and never released.
PyArray_Descr* float64_descr() {
    static PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    return descr;
}

bool is_float64_vector(PyObject* object) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_NDIM(array) == 1 && PyArray_EquivTypes(PyArray_DESCR(array), float64_descr());
}

std::string qualified_type_name(PyObject* object) {
    OwnedRef name = check(PyType_GetQualName(Py_TYPE(object)));
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8 == nullptr) throw_python_error();
    return utf8;
}

[[noreturn]] void raise_not_an_ndarray(PyObject* object) {
    raise_type_error("'" + qualified_type_name(object) + "' object is not an instance of 'ndarray'");
}

ArrayMemory memory_of(PyObject* object) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    ArrayMemory memory{object, data, data};
    const int ndim = PyArray_NDIM(array);
    for (int d = 0; d < ndim; ++d) {
        if (PyArray_DIM(array, d) == 0) return memory;
    }
    std::intptr_t low = 0;
    std::intptr_t high = 0;
    for (int d = 0; d < ndim; ++d) {
        const std::intptr_t extent = static_cast<std::intptr_t>(PyArray_STRIDE(array, d)) * (PyArray_DIM(array, d) - 1);
        (extent < 0 ? low : high) += extent;
    }
    memory.begin = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(data) + low);
    memory.end = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(data) + high) +
                 static_cast<std::uintptr_t>(PyArray_ITEMSIZE(array));
    return memory;
}

bool readable_in_place(PyArrayObject* array) {
    return PyArray_CHKFLAGS(array, NPY_ARRAY_ALIGNED) &&
           (PyArray_CHKFLAGS(array, NPY_ARRAY_C_CONTIGUOUS) || PyArray_CHKFLAGS(array, NPY_ARRAY_F_CONTIGUOUS)) &&
           PyArray_DATA(array) != nullptr;
}

// Case 2 of extract_float_vector: a non-str sequence whose items all convert to float. Any failure clears
// the error and gives an empty reference, so the caller hands the object to NumPy instead.
OwnedRef sequence_to_array(PyObject* object) {
    std::vector<double> values;
    const Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        values.reserve(static_cast<std::size_t>(hint));
    }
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

}  // namespace

// A one-dimensional float64 array is used directly; another non-str sequence of numbers is copied into a new
// array; anything else goes to NumPy's conversion, whose result must be one-dimensional. The array is then
// share-borrowed; an array that another call is writing at this moment is an internal failure (the generic
// native-failure exception), not a Python error.
ArrayInput extract_float_vector(PyObject* object, const char* name) {
    ensure_numpy_api();
    ArrayInput input;
    if (is_float64_vector(object)) {
        input.array = OwnedRef::new_ref(object);
    } else {
        if (!PyUnicode_Check(object) && PySequence_Check(object)) input.array = sequence_to_array(object);
        if (!input.array) {
            input.array = with_argument_note(name, [&] {
                Py_INCREF(float64_descr());  // PyArray_FromAny steals a descriptor reference
                OwnedRef converted = check(PyArray_FromAny(object, float64_descr(), 0, 0, NPY_ARRAY_FORCECAST, nullptr));
                if (!is_float64_vector(converted.get())) raise_not_an_ndarray(converted.get());
                return converted;
            });
        }
    }
    input.memory = memory_of(input.array.get());
    if (!try_shared_borrow(input.memory)) throw InternalFailure("The given array is already borrowed");
    input.borrowed = true;
    return input;
}

OwnedRef extract_output_array(PyObject* object) {
    ensure_numpy_api();
    if (!is_float64_vector(object)) raise_not_an_ndarray(object);
    return OwnedRef::new_ref(object);
}

// Aligned contiguous arrays are read in place; any other is copied once, element i being the element of
// index i (negative strides included).
void contiguous_values(ArrayInput& input) {
    auto* array = reinterpret_cast<PyArrayObject*>(input.array.get());
    const auto count = static_cast<std::size_t>(PyArray_SIZE(array));
    if (count == 0) {
        input.values = {};
        return;
    }
    if (readable_in_place(array)) {
        input.values = {static_cast<const double*>(PyArray_DATA(array)), count};
        return;
    }
    input.copy.resize(count);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    const npy_intp stride = PyArray_STRIDE(array, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&input.copy[i], data + static_cast<npy_intp>(i) * stride, sizeof(double));
    }
    input.values = input.copy;
}

void check_same_length(std::size_t q_length, std::size_t other_length, const char* other_name) {
    if (q_length != other_length) raise_value_error(std::string("q and ") + other_name + " must have the same length");
}

PreparedOutput& prepare_output(PreparedOutput& prepared, OwnedRef given, std::uint64_t length) {
    if (given) {
        prepared.array_ = std::move(given);
    } else {
        npy_intp dims[1] = {static_cast<npy_intp>(length)};
        Py_INCREF(float64_descr());  // stolen by PyArray_NewFromDescr
        PyObject* created =
            PyArray_NewFromDescr(&PyArray_Type, float64_descr(), 1, dims, nullptr, nullptr, 0, nullptr);
        if (created == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            throw InternalFailure("PyObject pointer is null");
        }
        prepared.array_ = OwnedRef::steal(created);
    }
    PyObject* object = prepared.array_.get();
    const Py_ssize_t size = PyObject_Size(object);
    if (size < 0) throw_python_error();
    if (static_cast<std::uint64_t>(size) != length) {
        raise_value_error("out must contain exactly " + std::to_string(length) + " elements");
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    prepared.memory_ = memory_of(object);
    switch (try_exclusive_borrow(prepared.memory_, PyArray_ISWRITEABLE(array))) {
        case ExclusiveArrayBorrow::Granted: break;
        case ExclusiveArrayBorrow::NotWriteable: raise_value_error("The given array is not writeable");
        case ExclusiveArrayBorrow::AlreadyBorrowed: raise_value_error("The given array is already borrowed");
    }
    prepared.borrowed_ = true;
    const auto count = static_cast<std::size_t>(PyArray_SIZE(array));
    if (count == 0) {
        prepared.view = {};
        return prepared;
    }
    if (!readable_in_place(array)) {
        prepared.release();
        raise_value_error("out must be a contiguous float64 array");
    }
    prepared.view = {static_cast<double*>(PyArray_DATA(array)), count};
    return prepared;
}

std::uint64_t CallFrame::output_length(const RobotState& state) const {
    switch (shape_->output) {
        case OutputLength::None: return 0;
        case OutputLength::SevenPerLink: return 7 * state.link_count;
        case OutputLength::Joints: return state.joint_count;
        case OutputLength::Generalized: return state.generalized_count;
        case OutputLength::GeneralizedSquared: return state.generalized_count * state.generalized_count;
        case OutputLength::SixByGeneralized: return 6 * state.generalized_count;
    }
    return 0;
}

void CallFrame::prepare(PyObject* self, const MethodShape& shape, PyObject* const* arguments) {
    self_ = self;
    shape_ = &shape;
    robot_borrow_.emplace(SharedBorrow::acquire(robot_record(self).borrow));

    // Conversions, in parameter order.
    std::optional<std::uint64_t> target;
    PyObject* tool = nullptr;
    PyObject* desired = nullptr;
    for (std::size_t i = 0; i < shape.count; ++i) {
        const Param param = shape.params[i];
        PyObject* argument = arguments[i];
        const bool given = argument != nullptr && argument != Py_None;
        switch (param) {
            case Param::Base:
                base_object_ = with_argument_note("base", [&] { return OwnedRef::new_ref(downcast_base_state(argument)); });
                break;
            case Param::Q:
            case Param::Qd:
            case Param::Qdd:
            case Param::Forces:
                arrays_[array_count_] = extract_float_vector(argument, param_name(param));
                array_params_[array_count_++] = param;
                break;
            case Param::Target:
                target = with_argument_note("target", [&] { return extract_index(argument); });
                break;
            case Param::Tool:
                if (given) tool = with_argument_note("tool", [&] { return downcast_pose(argument); });
                break;
            case Param::Desired:
                desired = with_argument_note("desired", [&] { return downcast_pose(argument); });
                break;
            case Param::Options:
                if (given) {
                    inputs_.options = ik_options_value(with_argument_note("options", [&] { return downcast_ik_options(argument); }));
                }
                break;
            case Param::Loads:
                if (given) loads_object_ = OwnedRef::new_ref(argument);
                break;
            case Param::Out:
                if (given) out_ = with_argument_note("out", [&] { return extract_output_array(argument); });
                break;
        }
    }

    // A floating base: the pose check of its frame, then the engine's base-state check.
    if (base_object_) {
        const BaseState& given = base_state_value(base_object_.get());
        if (!pose_is_usable(given.frame)) raise_value_error(kBadPoseMessage);
        double frame[7];
        pose_numbers(normalise_pose(given.frame), frame);
        const Vec6 velocity = given.velocity.stacked();
        const Vec6 acceleration = given.acceleration.stacked();
        auto validated = validate_base_state(std::span<const double, 7>(frame),
                                             std::span<const double, 6>(velocity.data(), 6),
                                             std::span<const double, 6>(acceleration.data(), 6));
        if (!validated) raise_engine_error(std::move(validated).error());
        base_ = std::move(validated).value();
        inputs_.base = &base_;
    }

    std::size_t q_length = 0;
    for (std::size_t i = 0; i < array_count_; ++i) {
        contiguous_values(arrays_[i]);
        const std::span<const double> values = arrays_[i].values;
        switch (array_params_[i]) {
            case Param::Q: inputs_.q = values; q_length = values.size(); break;
            case Param::Qd: inputs_.qd = values; break;
            case Param::Qdd: inputs_.qdd = values; break;
            default: inputs_.forces = values; break;
        }
    }
    for (std::size_t i = 0; i < array_count_; ++i) {
        if (array_params_[i] == Param::Qd) check_same_length(q_length, inputs_.qd.size(), "qd");
    }
    for (std::size_t i = 0; i < array_count_; ++i) {
        if (array_params_[i] == Param::Qdd) check_same_length(q_length, inputs_.qdd.size(), "qdd");
    }

    // Resolutions, in parameter order.
    const LinkIdTable& table = robot_record(self).state.link_ids;
    for (std::size_t i = 0; i < shape.count; ++i) {
        switch (shape.params[i]) {
            case Param::Target: inputs_.target = resolve_link_id(table, *target); break;
            case Param::Tool:
                if (tool != nullptr) {
                    const Isometry& pose = pose_value(tool);
                    if (!pose_is_usable(pose)) raise_value_error(kBadPoseMessage);
                    inputs_.tool = normalise_pose(pose);
                }
                break;
            case Param::Desired: {
                const Isometry& pose = pose_value(desired);
                if (!pose_is_usable(pose)) raise_value_error(kBadPoseMessage);
                inputs_.desired = normalise_pose(pose);
                break;
            }
            case Param::Loads:
                loads_ = resolve_loads(table, loads_object_.get());
                inputs_.loads = loads_.records();
                break;
            default: break;
        }
    }
}

CallFrame::~CallFrame() {
    loads_.release();
    for (std::size_t i = array_count_; i-- > 0;) {
        arrays_[i].copy.clear();
        arrays_[i].copy.shrink_to_fit();
    }
    out_.reset();
    loads_object_.reset();
    for (std::size_t i = array_count_; i-- > 0;) {
        if (arrays_[i].borrowed) release_shared_borrow(arrays_[i].memory);
        arrays_[i].borrowed = false;
        arrays_[i].array.reset();
    }
    base_object_.reset();
    robot_borrow_.reset();
}

}  // namespace morvek::py
