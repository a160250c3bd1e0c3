// The frame every computation method of Robot and FloatingRobot runs, in this order:
//   parse the arguments; share-borrow the robot; convert each argument in parameter order (arrays through
//   extract_float_vector, `out` through extract_output_array, `base` by downcast); check a floating base
//   (pose check, then validate_base_state); take contiguous views of the inputs; check that qd and qdd have
//   the length of q; resolve the target, the tool or desired pose and the loads; take the robot's lock; in
//   the guarded region, prepare the output and call the engine with the interpreter released; convert the
//   result or the engine error; release everything in the reverse order of acquisition (see ~CallFrame).
//
// A method is a table entry (its parameters, the required count, its output length) plus an engine call of
// the form `Result<R> compute(RobotCore&, const CallInputs&)`. R = void writes the prepared output and the
// method returns the output array; R = Isometry returns a new Pose; R = SpatialVector a new Twist. Register
// one with `fastcall_method<calculation_entry<kTableEntry>>(name, doc)`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "array_borrows.hpp"
#include "borrow.hpp"
#include "load_buffer.hpp"
#include "refs.hpp"
#include "robot_object.hpp"
#include "values.hpp"

namespace morvek::py {

// The kinds of computation parameters; each kind has a fixed Python name ("q", "target", ...).
enum class Param : std::uint8_t { Base, Q, Qd, Qdd, Forces, Target, Tool, Desired, Options, Loads, Out };

constexpr const char* param_name(Param param) {
    switch (param) {
        case Param::Base: return "base";
        case Param::Q: return "q";
        case Param::Qd: return "qd";
        case Param::Qdd: return "qdd";
        case Param::Forces: return "forces";
        case Param::Target: return "target";
        case Param::Tool: return "tool";
        case Param::Desired: return "desired";
        case Param::Options: return "options";
        case Param::Loads: return "loads";
        case Param::Out: return "out";
    }
    return "";
}

// The required output length, from the robot object's cached counts.
enum class OutputLength : std::uint8_t { None, SevenPerLink, Joints, Generalized, GeneralizedSquared, SixByGeneralized };

inline constexpr std::size_t kMaxParams = 8;

struct MethodShape {
    const char* class_name;  // "Robot" or "FloatingRobot"
    const char* name;        // "forward_kinematics_all"
    std::array<Param, kMaxParams> params;
    std::size_t count;
    std::size_t required;
    OutputLength output;
};

// What an engine call receives. Spans point into the caller's arrays or into the frame's copies; `out` is the
// prepared output (empty for methods without one).
struct CallInputs {
    const BaseState* base = nullptr;  // FloatingRobot: the validated base with its normalised frame
    std::span<const double> q, qd, qdd, forces;
    LinkId target;
    Isometry tool = Isometry::identity();  // normalised, or identity when no tool was given
    Isometry desired = Isometry::identity();
    IkOptionsValue options;
    std::span<const LoadRecord> loads;
    std::span<double> out;
};

// The base values an engine call uses: a FloatingRobot's validated base, or a Robot's stored base frame at
// rest.
inline const Isometry& base_pose(const RobotCore& core, const CallInputs& in) {
    return in.base != nullptr ? in.base->frame : core.base_frame;
}
inline SpatialVector base_twist(const CallInputs& in) {
    return in.base != nullptr ? in.base->velocity : SpatialVector::zero();
}
inline SpatialVector base_acceleration(const CallInputs& in) {
    return in.base != nullptr ? in.base->acceleration : SpatialVector::zero();
}

template <class R>
struct Method {
    MethodShape shape;
    Result<R> (*compute)(RobotCore& core, const CallInputs& in);
};

// An array input held by a call: one reference, its shared borrow in the array borrow registry, and, when
// the array cannot be read in place, an owned copy of its values.
struct ArrayInput {
    OwnedRef array;
    ArrayMemory memory;
    bool borrowed = false;
    std::vector<double> copy;
    std::span<const double> values;
};

// The output of a call: the array object, its exclusive borrow and a writable view of its memory.
class PreparedOutput {
public:
    PreparedOutput() = default;
    PreparedOutput(const PreparedOutput&) = delete;
    PreparedOutput& operator=(const PreparedOutput&) = delete;
    ~PreparedOutput() { release(); }

    std::span<double> view;
    // Releases the borrow and hands over the array.
    OwnedRef finish() {
        release();
        return std::move(array_);
    }

private:
    friend PreparedOutput& prepare_output(PreparedOutput& prepared, OwnedRef given, std::uint64_t length);
    void release() noexcept {
        if (borrowed_) release_exclusive_borrow(memory_);
        borrowed_ = false;
    }
    OwnedRef array_;
    ArrayMemory memory_;
    bool borrowed_ = false;
};

// Conversions and the out= protocol (see calculation.cpp for the rules of each).
ArrayInput extract_float_vector(PyObject* object, const char* name);
OwnedRef extract_output_array(PyObject* object);
void contiguous_values(ArrayInput& input);
void check_same_length(std::size_t q_length, std::size_t other_length, const char* other_name);
// `given` empty means absent: a new array of `length` elements is created.
PreparedOutput& prepare_output(PreparedOutput& prepared, OwnedRef given, std::uint64_t length);

// Everything one computation call holds between parsing and return. prepare() runs the steps before the
// lock; run() the locked ones. The destructor releases, in this order: the resolved loads; the copies of the
// inputs, last input first; the reference to a caller's `out` that was never prepared; the reference to the
// `loads` object; the shared borrows and references of the array inputs, last input first; the reference to
// `base`; the shared borrow of the robot object.
class CallFrame {
public:
    CallFrame() = default;
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;
    ~CallFrame();

    void prepare(PyObject* self, const MethodShape& shape, PyObject* const* arguments);

    template <class R>
    auto run(Result<R> (*compute)(RobotCore&, const CallInputs&)) {
        RobotState& state = robot_record(self_).state;
        return with_open_core(state, [&](RobotCore& core) {
            const std::uint64_t length = output_length(state);
            PreparedOutput prepared;
            if (shape_->output != OutputLength::None) {
                prepare_output(prepared, std::move(out_), length);
                inputs_.out = prepared.view;
            }
            Result<R> result = without_interpreter([&] { return compute(core, inputs_); });
            if (!result) raise_engine_error(std::move(result).error());
            if constexpr (std::is_void_v<R>) {
                return prepared.finish();
            } else {
                return std::move(result).value();
            }
        });
    }

private:
    std::uint64_t output_length(const RobotState& state) const;

    PyObject* self_ = nullptr;
    const MethodShape* shape_ = nullptr;
    std::optional<SharedBorrow> robot_borrow_;
    OwnedRef base_object_;
    BaseState base_;
    std::array<ArrayInput, 4> arrays_;  // q, qd, qdd, forces, in parameter order
    std::array<Param, 4> array_params_{};
    std::size_t array_count_ = 0;
    OwnedRef loads_object_;
    OwnedRef out_;
    ResolvedLoads loads_;
    CallInputs inputs_;
};

template <class R>
OwnedRef to_python_result(R value) {
    if constexpr (std::is_same_v<R, Isometry>) {
        return new_pose_object(value);
    } else {
        static_assert(std::is_same_v<R, SpatialVector>, "results are arrays, poses or twists");
        return new_twist_object(value);
    }
}

template <const auto& M, std::size_t... I>
const Parameters& method_parameters(std::index_sequence<I...>) {
    static const std::string function = std::string(M.shape.class_name) + "." + M.shape.name + "()";
    static const Parameters parameters(function.c_str(), {param_name(M.shape.params[I])...}, M.shape.required);
    return parameters;
}

// The entry body of one computation method.
template <const auto& M>
OwnedRef calculation_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Parameters& parameters = method_parameters<M>(std::make_index_sequence<M.shape.count>());
    std::array<PyObject*, kMaxParams> arguments{};
    parameters.parse_vector(args, nargsf, kwnames, arguments.data());
    using Value = decltype(std::declval<CallFrame&>().run(M.compute));
    std::optional<Value> value;
    {
        CallFrame frame;
        frame.prepare(self, M.shape, arguments.data());
        value.emplace(frame.run(M.compute));
    }
    if constexpr (std::is_same_v<Value, OwnedRef>) {
        return std::move(*value);
    } else {
        return to_python_result(*value);
    }
}

}  // namespace morvek::py
