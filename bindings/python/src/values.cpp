// The five value classes: constructors, read-only attributes and equality.
#include "values.hpp"

#include <array>
#include <string>

#include "args.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "robot/pose_check.hpp"
#include "types.hpp"

namespace morvek::py {
namespace {

// ---- conversions ----------------------------------------------------------------------------------------

// A float from any object: exact floats directly, anything else through the interpreter's float conversion.
double to_double(PyObject* object) {
    // Exact floats are read directly. Subclasses and other objects go through PyFloat_AsDouble,
    // which uses __float__ or __index__. Because -1.0 is a real value, it counts as failure only
    // when an error is also set.
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
    return value;
}

// N numbers from a sequence of length exactly N; `object` null gives `fallback`.
template <std::size_t N>
std::array<double, N> extract_numbers(PyObject* object, const char* name, const std::array<double, N>& fallback) {
    if (object == nullptr) return fallback;
    return with_argument_note(name, [&] {
        // A str of the right length passes this check but fails on its first item in to_double,
        // because PyFloat_AsDouble does not parse text.
        if (!PySequence_Check(object)) raise_downcast_error(object, "Sequence");
        const Py_ssize_t length = PySequence_Size(object);
        if (length < 0) throw_python_error();
        // For example, a two-item list given for a translation (N = 3) raises ValueError "expected
        // a sequence of length 3 (got 2)".
        if (length != static_cast<Py_ssize_t>(N)) {
            raise_value_error("expected a sequence of length " + std::to_string(N) + " (got " + std::to_string(length) + ")");
        }
        std::array<double, N> values{};
        for (std::size_t i = 0; i < N; ++i) {
            // Items are fetched by index, so an error from __getitem__ propagates through check
            // with the argument note attached.
            OwnedRef item = check(PySequence_GetItem(object, static_cast<Py_ssize_t>(i)));
            values[i] = to_double(item.get());
        }
        return values;
    });
}

// A float parameter of IkOptions: absent gives the default; None and other objects go through float().
double extract_option(PyObject* object, const char* name, double fallback) {
    // None is not treated as absent here, so damping=None raises TypeError. This differs from
    // max_iterations, where None selects the default.
    if (object == nullptr) return fallback;
    return with_argument_note(name, [&] { return to_double(object); });
}

std::uint64_t extract_max_iterations(PyObject* object) {
    // Both the absent argument and None take the default of a default-constructed IkOptionsValue,
    // as ik_options_new does for the float options.
    if (object == nullptr || object == Py_None) return IkOptionsValue{}.max_iterations;
    // Only an exact bool is refused. Because bool is an int subclass, True would otherwise be read
    // as 1.
    if (Py_IS_TYPE(object, &PyBool_Type)) raise_type_error("max_iterations must be an integer");
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred() != nullptr) {
        // The conversion error is replaced, so an object with no integer conversion, such as a
        // str, ends as this TypeError rather than its own message.
        discard_ordinary_failure();  // an interrupt or MemoryError from __index__ is not a wrong type
        raise_type_error("max_iterations must be an integer");
    }
    // Zero and negative counts raise ValueError, so the stored value is at least 1 and the cast to
    // unsigned loses nothing.
    if (value <= 0) raise_value_error("max_iterations must be greater than zero");
    return static_cast<std::uint64_t>(value);
}

// ---- results ---------------------------------------------------------------------------------------------

OwnedRef float_object(double value) { return check(PyFloat_FromDouble(value)); }

// PyTuple_SET_ITEM takes over each new float. If float_object throws partway through, the OwnedRef
// frees the tuple, and tuple deallocation skips the slots still null.
OwnedRef float_tuple(const double* values, Py_ssize_t count) {
    OwnedRef tuple = check(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), i, float_object(values[i]).release());
    }
    return tuple;
}

OwnedRef vector3_to_tuple(const Vec3& v) {
    const double values[3] = {v.x(), v.y(), v.z()};
    return float_tuple(values, 3);
}

// Converted as unsigned, so ids and counts up to 2**64-1 come back without a sign change.
OwnedRef index_object(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }

// ---- equality --------------------------------------------------------------------------------------------

// IEEE equality: 0.0 == -0.0, a NaN equals nothing.
bool same(const Vec3& a, const Vec3& b) { return a.x() == b.x() && a.y() == b.y() && a.z() == b.z(); }
// Components are compared one by one, so q and -q, which give the same rotation, compare unequal.
// A pose with rotation (0,0,0,2) is also unequal to one with (0,0,0,1).
bool same(const Quat& a, const Quat& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
bool same(const Isometry& a, const Isometry& b) { return same(a.translation, b.translation) && same(a.rotation, b.rotation); }
bool same(const SpatialVector& a, const SpatialVector& b) { return same(a.angular, b.angular) && same(a.linear, b.linear); }
bool same(const LoadValue& a, const LoadValue& b) {
    return a.link_id == b.link_id && same(a.torque, b.torque) && same(a.force, b.force);
}
bool same(const BaseState& a, const BaseState& b) {
    return same(a.frame, b.frame) && same(a.velocity, b.velocity) && same(a.acceleration, b.acceleration);
}
// Only the values given to the constructor are compared, not `usable` or `checked`. Two states
// built from equal arguments are therefore always equal.
bool same(const BaseStateValue& a, const BaseStateValue& b) { return same(a.given, b.given); }
bool same(const IkOptionsValue& a, const IkOptionsValue& b) {
    return a.max_iterations == b.max_iterations && a.translation_tolerance == b.translation_tolerance &&
           a.rotation_tolerance == b.rotation_tolerance && a.damping == b.damping && a.max_step_norm == b.max_step_norm;
}

// The rich comparison of a value class: == and != field by field, NotImplemented for everything else.
template <class T, PyTypeObject* (*Getter)()>
OwnedRef compare_values(PyObject* self, PyObject* other, int op, const char* class_name) {
    if (op != Py_EQ && op != Py_NE) return OwnedRef::not_implemented();  // ordering and unknown codes
    // A non-instance other, such as a tuple, gets NotImplemented. When both sides return it,
    // Python falls back to identity, so Pose() == (0, 0, 0) is False and != is True.
    if (!is_instance_of(other, require_type(Getter, class_name))) return OwnedRef::not_implemented();
    // self needs no check, because this function is reached only through the slot of its own
    // class.
    const bool equal = same(instance_value<T>(self), instance_value<T>(other));
    return OwnedRef::boolean(op == Py_EQ ? equal : !equal);
}

OwnedRef compare_poses(PyObject* self, PyObject* other, int op) {
    return compare_values<Isometry, pose_type_object>(self, other, op, "Pose");
}
OwnedRef compare_twists(PyObject* self, PyObject* other, int op) {
    return compare_values<SpatialVector, twist_type_object>(self, other, op, "Twist");
}
OwnedRef compare_loads(PyObject* self, PyObject* other, int op) {
    return compare_values<LoadValue, load_type_object>(self, other, op, "Load");
}
OwnedRef compare_base_states(PyObject* self, PyObject* other, int op) {
    return compare_values<BaseStateValue, base_state_type_object>(self, other, op, "BaseState");
}
OwnedRef compare_ik_options(PyObject* self, PyObject* other, int op) {
    return compare_values<IkOptionsValue, ik_options_type_object>(self, other, op, "IkOptions");
}

// ---- Pose ------------------------------------------------------------------------------------------------

OwnedRef pose_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    // Both parameters are optional. The defaults are the origin and the identity quaternion
    // (0,0,0,1). The quaternion is stored as given, without normalisation, so
    // Pose(rotation_xyzw=(0,0,0,2)) keeps the 2.
    static constexpr Parameters parameters{"Pose.__new__()", {"translation", "rotation_xyzw"}, 0};
    const auto a = parameters.parse_tuple<2>(args, kwargs);
    const auto t = extract_numbers<3>(a[0], "translation", {0.0, 0.0, 0.0});
    const auto r = extract_numbers<4>(a[1], "rotation_xyzw", {0.0, 0.0, 0.0, 1.0});
    return new_instance<Isometry>(subtype, Isometry{Quat{r[0], r[1], r[2], r[3]}, Vec3(t[0], t[1], t[2])});
}

OwnedRef pose_translation(PyObject* self) { return vector3_to_tuple(instance_value<Isometry>(self).translation); }
OwnedRef pose_rotation(PyObject* self) {
    const Quat& q = instance_value<Isometry>(self).rotation;
    const double values[4] = {q.x, q.y, q.z, q.w};
    return float_tuple(values, 4);
}

// ---- Twist -----------------------------------------------------------------------------------------------

Vec3 to_vec3(const std::array<double, 3>& v) { return Vec3(v[0], v[1], v[2]); }

OwnedRef twist_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    static constexpr Parameters parameters{"Twist.__new__()", {"angular", "linear"}, 0};
    const auto a = parameters.parse_tuple<2>(args, kwargs);
    const Vec3 angular = extract_vector3(a[0], "angular");
    const Vec3 linear = extract_vector3(a[1], "linear");
    return new_instance<SpatialVector>(subtype, SpatialVector{angular, linear});
}

OwnedRef twist_angular(PyObject* self) { return vector3_to_tuple(instance_value<SpatialVector>(self).angular); }
OwnedRef twist_linear(PyObject* self) { return vector3_to_tuple(instance_value<SpatialVector>(self).linear); }

// ---- Load ------------------------------------------------------------------------------------------------

OwnedRef load_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    // link_id is the one required parameter. No robot is known at this point, so the id is not
    // checked against any link table.
    static constexpr Parameters parameters{"Load.__new__()", {"link_id", "torque", "force"}, 1};
    const auto a = parameters.parse_tuple<3>(args, kwargs);
    LoadValue value;
    value.link_id = with_argument_note("link_id", [&] { return extract_index(a[0]); });
    value.torque = extract_vector3(a[1], "torque");
    value.force = extract_vector3(a[2], "force");
    return new_instance<LoadValue>(subtype, value);
}

OwnedRef load_link_id(PyObject* self) { return index_object(instance_value<LoadValue>(self).link_id); }
OwnedRef load_torque(PyObject* self) { return vector3_to_tuple(instance_value<LoadValue>(self).torque); }
OwnedRef load_force(PyObject* self) { return vector3_to_tuple(instance_value<LoadValue>(self).force); }

// ---- BaseState -------------------------------------------------------------------------------------------

OwnedRef base_state_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    static constexpr Parameters parameters{"BaseState.__new__()", {"frame", "velocity", "acceleration"}, 0};
    const auto a = parameters.parse_tuple<3>(args, kwargs);
    // Parameters that are not given keep zero twists and the identity frame.
    BaseState value{SpatialVector::zero(), SpatialVector::zero(), Isometry::identity()};
    if (a.given(0)) value.frame = pose_value(with_argument_note("frame", [&] { return downcast_pose(a[0]); }));
    if (a.given(1)) value.velocity = twist_value(with_argument_note("velocity", [&] { return downcast_twist(a[1]); }));
    if (a.given(2)) {
        value.acceleration = twist_value(with_argument_note("acceleration", [&] { return downcast_twist(a[2]); }));
    }
    // A state that fails validation is still constructed. `usable` stays false, `checked` stays
    // default, and the validation error is dropped here.
    BaseStateValue stored{value, false, {}};
    // validated_base_state is reached only for a usable frame, whose quaternion normalises to
    // finite numbers.
    if (pose_is_usable(value.frame)) {
        if (auto checked = validated_base_state(value)) {
            stored.usable = true;
            stored.checked = std::move(checked).value();
        }
    }
    return new_instance<BaseStateValue>(subtype, stored);
}

// Each access builds a new Pose or Twist from the given values, so state.frame is state.frame is
// False while state.frame == state.frame is True.
OwnedRef base_state_frame(PyObject* self) { return new_pose_object(base_state_value(self).given.frame); }
OwnedRef base_state_velocity(PyObject* self) { return new_twist_object(base_state_value(self).given.velocity); }
OwnedRef base_state_acceleration(PyObject* self) {
    return new_twist_object(base_state_value(self).given.acceleration);
}

// ---- IkOptions -------------------------------------------------------------------------------------------

OwnedRef ik_options_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    static constexpr Parameters parameters{
        "IkOptions.__new__()", {"max_iterations", "translation_tolerance", "rotation_tolerance", "damping", "max_step_norm"}, 0};
    const auto a = parameters.parse_tuple<5>(args, kwargs);
    // These defaults are the values actually used. The numbers in the IkOptions docstring are text
    // only.
    const IkOptionsValue defaults;
    IkOptionsValue value;
    value.translation_tolerance = extract_option(a[1], "translation_tolerance", defaults.translation_tolerance);
    value.rotation_tolerance = extract_option(a[2], "rotation_tolerance", defaults.rotation_tolerance);
    value.damping = extract_option(a[3], "damping", defaults.damping);
    value.max_step_norm = extract_option(a[4], "max_step_norm", defaults.max_step_norm);
    // max_iterations is parsed after the float options even though it is the first parameter. As a
    // result, IkOptions(0, damping="x") reports the damping TypeError, not the zero.
    value.max_iterations = extract_max_iterations(a[0]);
    return new_instance<IkOptionsValue>(subtype, value);
}

OwnedRef ik_max_iterations(PyObject* self) { return index_object(instance_value<IkOptionsValue>(self).max_iterations); }
OwnedRef ik_translation_tolerance(PyObject* self) {
    return float_object(instance_value<IkOptionsValue>(self).translation_tolerance);
}
OwnedRef ik_rotation_tolerance(PyObject* self) { return float_object(instance_value<IkOptionsValue>(self).rotation_tolerance); }
OwnedRef ik_damping(PyObject* self) { return float_object(instance_value<IkOptionsValue>(self).damping); }
OwnedRef ik_max_step_norm(PyObject* self) { return float_object(instance_value<IkOptionsValue>(self).max_step_norm); }

// ---- type specs ---------------------------------------------------------------------------------

template <class T>
OwnedRef build_value_type(const char* name, const char* doc, void* constructor, void* compare, PyGetSetDef* getters) {
    // The slot array is a local. The getset tables passed in are static in each builder, because
    // the type keeps pointing at them after creation.
    PyType_Slot slots[] = {
        MORVEK_INSTANCE_SLOTS(T),
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, constructor},
        {Py_tp_richcompare, compare},
        {Py_tp_getset, getters},
        {0, nullptr},
    };
    // basicsize is sizeof(Instance<T>) with itemsize 0, which is the layout new_instance and
    // instance_value assume. kClassFlags leaves out Py_TPFLAGS_BASETYPE, so these classes cannot
    // be subclassed.
    PyType_Spec spec{name, static_cast<int>(sizeof(Instance<T>)), 0, kClassFlags, slots};
    return type_from_spec(spec);
}

template <class F>
void* slot(F function) {
    // PyType_Slot holds its function as void*, so each entry wrapper is cast here.
    return reinterpret_cast<void*>(function);
}

}  // namespace

// ---- builders --------------------------------------------------------------------------------------------

OwnedRef build_pose_type() {
    static PyGetSetDef getters[] = {getter<pose_translation>("translation"), getter<pose_rotation>("rotation_xyzw"),
                                    getset_table_end()};
    // The text before "\n--\n\n" is what the interpreter reads as the constructor's text
    // signature; the rest is the docstring body.
    return build_value_type<Isometry>("morvek.Pose", "Pose(translation=..., rotation_xyzw=...)\n--\n\n",
                                      slot(&new_entry<pose_new>), slot(&richcompare_entry<compare_poses>), getters);
}

OwnedRef build_twist_type() {
    static PyGetSetDef getters[] = {getter<twist_angular>("angular"), getter<twist_linear>("linear"), getset_table_end()};
    return build_value_type<SpatialVector>("morvek.Twist", "Twist(angular=..., linear=...)\n--\n\n",
                                           slot(&new_entry<twist_new>), slot(&richcompare_entry<compare_twists>), getters);
}

OwnedRef build_load_type() {
    static PyGetSetDef getters[] = {getter<load_link_id>("link_id"), getter<load_torque>("torque"),
                                    getter<load_force>("force"), getset_table_end()};
    return build_value_type<LoadValue>("morvek.Load", "Load(link_id, torque=..., force=...)\n--\n\n",
                                       slot(&new_entry<load_new>), slot(&richcompare_entry<compare_loads>), getters);
}

OwnedRef build_base_state_type() {
    static PyGetSetDef getters[] = {getter<base_state_frame>("frame"), getter<base_state_velocity>("velocity"),
                                    getter<base_state_acceleration>("acceleration"), getset_table_end()};
    return build_value_type<BaseStateValue>("morvek.BaseState",
                                       "BaseState(frame=None, velocity=None, acceleration=None)\n--\n\n",
                                       slot(&new_entry<base_state_new>), slot(&richcompare_entry<compare_base_states>),
                                       getters);
}

OwnedRef build_ik_options_type() {
    static PyGetSetDef getters[] = {getter<ik_max_iterations>("max_iterations"),
                                    getter<ik_translation_tolerance>("translation_tolerance"),
                                    getter<ik_rotation_tolerance>("rotation_tolerance"),
                                    getter<ik_damping>("damping"),
                                    getter<ik_max_step_norm>("max_step_norm"),
                                    getset_table_end()};
    return build_value_type<IkOptionsValue>(
        "morvek.IkOptions",
        "IkOptions(max_iterations=None, translation_tolerance=1.0e-6, rotation_tolerance=1.0e-6, damping=1.0e-3, "
        "max_step_norm=0.5)\n--\n\n",
        slot(&new_entry<ik_options_new>), slot(&richcompare_entry<compare_ik_options>), getters);
}

// ---- shared accessors ------------------------------------------------------------------------------------

namespace {
// Subtypes pass, as is_instance_of allows. The same borrowed object is returned, and a mismatch
// raises the downcast TypeError naming class_name.
PyObject* downcast(PyObject* object, PyTypeObject* (*getter)(), const char* class_name) {
    if (!is_instance_of(object, require_type(getter, class_name))) raise_downcast_error(object, class_name);
    return object;
}
}  // namespace

PyObject* downcast_pose(PyObject* object) { return downcast(object, pose_type_object, "Pose"); }
PyObject* downcast_twist(PyObject* object) { return downcast(object, twist_type_object, "Twist"); }
PyObject* downcast_load(PyObject* object) { return downcast(object, load_type_object, "Load"); }
PyObject* downcast_base_state(PyObject* object) { return downcast(object, base_state_type_object, "BaseState"); }
PyObject* downcast_ik_options(PyObject* object) { return downcast(object, ik_options_type_object, "IkOptions"); }

// These accessors do no type check. Callers pass an object that has already been downcast, as
// base_state_new does before pose_value and twist_value.
const Isometry& pose_value(PyObject* pose) { return instance_value<Isometry>(pose); }
const SpatialVector& twist_value(PyObject* twist) { return instance_value<SpatialVector>(twist); }
const LoadValue& load_value(PyObject* load) { return instance_value<LoadValue>(load); }
const BaseStateValue& base_state_value(PyObject* base_state) { return instance_value<BaseStateValue>(base_state); }

// The frame is normalised, then every value is flattened for validate_base_state: the frame as
// quaternion x, y, z, w followed by translation, and each twist as angular x, y, z followed by
// linear. Callers check pose_is_usable first.
Result<BaseState> validated_base_state(const BaseState& given) {
    const Isometry frame = normalise_pose(given.frame);
    const double frame_numbers[7] = {frame.rotation.x,    frame.rotation.y,    frame.rotation.z, frame.rotation.w,
                                     frame.translation.x(), frame.translation.y(), frame.translation.z()};
    const SpatialVector& v = given.velocity;
    const SpatialVector& a = given.acceleration;
    const double velocity[6] = {v.angular.x(), v.angular.y(), v.angular.z(), v.linear.x(), v.linear.y(), v.linear.z()};
    const double acceleration[6] = {a.angular.x(), a.angular.y(), a.angular.z(),
                                    a.linear.x(),  a.linear.y(),  a.linear.z()};
    return validate_base_state(frame_numbers, velocity, acceleration);
}
const IkOptionsValue& ik_options_value(PyObject* options) { return instance_value<IkOptionsValue>(options); }

// The type comes from require_type, so a failure to create the type becomes InternalFailure rather
// than a type-creation error.
OwnedRef new_pose_object(const Isometry& pose) {
    return new_instance<Isometry>(require_type(pose_type_object, "Pose"), pose);
}

OwnedRef new_twist_object(const SpatialVector& twist) {
    return new_instance<SpatialVector>(require_type(twist_type_object, "Twist"), twist);
}

Vec3 extract_vector3(PyObject* object, const char* name, const Vec3& fallback) {
    return to_vec3(extract_numbers<3>(object, name, {fallback.x(), fallback.y(), fallback.z()}));
}

std::uint64_t extract_index(PyObject* object) {
    OwnedRef index;
    // Ints and their subclasses, bool included, are read directly, so True gives 1. Other objects
    // go through __index__, so 3.0 raises TypeError.
    if (!PyLong_Check(object)) {
        index = check(PyNumber_Index(object));
        object = index.get();
    }
    // A negative int fails here with OverflowError, so Load(-1) raises rather than wrapping around
    // to a large id.
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // All ones is a valid id (2**64-1), so it counts as failure only when an error is also set.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw_python_error();
    return static_cast<std::uint64_t>(value);
}

}  // namespace morvek::py
