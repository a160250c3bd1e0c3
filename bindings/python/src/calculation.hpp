// The frame every computation method of Robot and FloatingRobot runs, in this order:
//   parse the arguments; share-borrow the robot; convert each argument in parameter order (arrays through
//   extract_float_vector, `out` through extract_output_array, `base` by downcast) and share-borrow the arrays
//   read in place, all together; check a floating base (pose check, then validate_base_state); check that qd
//   and qdd have the length of q; resolve the target, the tool or desired pose and the loads; take contiguous
//   views of the inputs (after the loads, whose resolution can run Python code); take the robot's lock; in
//   the guarded region, prepare the output and call the engine with the interpreter released; convert the
//   result or the engine error; release everything in the reverse order of acquisition (CallFrame::release).
//
// A method is one constant of its table (methods.hpp): its parameter list as a type, the required count,
// its output length and an engine call `Result<R> compute(RobotCore&, const CallInputs&)`. The frame, the
// parser's table and the text signature are all derived from that constant at compile time, so a call runs
// no loop or switch over parameter kinds. R = void writes the prepared output and the method returns the
// output array; R = Isometry returns a new Pose; R = SpatialVector a new Twist.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "args.hpp"
#include "array_borrows.hpp"
#include "borrow.hpp"
#include "entry.hpp"
#include "load_buffer.hpp"
#include "numpy.hpp"
#include "refs.hpp"
#include "robot/pose_check.hpp"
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

constexpr bool is_array_param(Param param) {
    return param == Param::Q || param == Param::Qd || param == Param::Qdd || param == Param::Forces;
}

// A method's parameter list, in order.
template <Param... Ps>
struct Params {
    static constexpr std::size_t count = sizeof...(Ps);
    static constexpr std::array<Param, count> list{Ps...};
    static constexpr std::size_t array_count = (std::size_t{is_array_param(Ps)} + ... + 0);

    template <Param P>
    static constexpr bool has = ((Ps == P) || ...);
    // The position of P in the list.
    template <Param P>
    static constexpr std::size_t index = [] {
        std::size_t i = 0;
        while (i < count && list[i] != P) ++i;
        return i;
    }();
    // The position of the array parameter P among the array parameters.
    template <Param P>
    static constexpr std::size_t array_slot = [] {
        std::size_t slot = 0;
        for (std::size_t i = 0; i < count && list[i] != P; ++i) slot += is_array_param(list[i]) ? 1 : 0;
        return slot;
    }();
};

// The required output length, from the robot object's cached counts.
enum class OutputLength : std::uint8_t { None, SevenPerLink, Joints, Generalized, GeneralizedSquared, SixByGeneralized };

constexpr std::uint64_t output_length(OutputLength output, const RobotState& state) {
    switch (output) {
        case OutputLength::None: return 0;
        case OutputLength::SevenPerLink: return 7 * state.link_count;
        case OutputLength::Joints: return state.joint_count;
        case OutputLength::Generalized: return state.generalized_count;
        case OutputLength::GeneralizedSquared: return state.generalized_count * state.generalized_count;
        case OutputLength::SixByGeneralized: return 6 * state.generalized_count;
    }
    return 0;
}

// What an engine call receives. Spans point into the caller's arrays or into the frame's copies; `out` is the
// prepared output (empty for methods without one). Null pointers stand for absent values.
struct CallInputs {
    const BaseState* base = nullptr;  // FloatingRobot: the validated base with its normalised frame
    std::span<const double> q, qd, qdd, forces;
    LinkId target;
    const Isometry* tool = nullptr;     // normalised; null: no tool (identity)
    const Isometry* desired = nullptr;  // normalised
    const IkOptionsValue* options = nullptr;  // null: the defaults
    std::span<const LoadRecord> loads;
    std::span<double> out;
};

template <class P, class R>
struct Method {
    using params = P;
    using result = R;
    const char* class_name;  // "Robot" or "FloatingRobot"
    const char* name;        // "forward_kinematics_all"
    std::size_t required;
    OutputLength output;
    Result<R> (*compute)(RobotCore& core, const CallInputs& in);
};

template <const auto& M>
using MethodOf = std::remove_cvref_t<decltype(M)>;

// ---- text derived from a method's constant -------------------------------------------------------------

struct FixedText {
    char text[224] = {};
    std::size_t size = 0;
    constexpr void append(const char* part) {
        while (*part != '\0') {
            if (size + 1 >= sizeof(text)) throw "text too long";
            text[size++] = *part++;
        }
    }
};

// "Robot.gravity()", the name the parser's messages show.
template <const auto& M>
inline constexpr FixedText kFunctionName = [] {
    FixedText t;
    t.append(M.class_name);
    t.append(".");
    t.append(M.name);
    t.append("()");
    return t;
}();

// "gravity($self, q, loads=None, out=None)\n--\n\n": the docstring, which the interpreter reads as the
// method's text signature. Parameters after the required ones default to None.
template <const auto& M>
inline constexpr FixedText kSignature = [] {
    using P = typename MethodOf<M>::params;
    FixedText t;
    t.append(M.name);
    t.append("($self");
    for (std::size_t i = 0; i < P::count; ++i) {
        t.append(", ");
        t.append(param_name(P::list[i]));
        if (i >= M.required) t.append("=None");
    }
    t.append(")\n--\n\n");
    return t;
}();

template <const auto& M, std::size_t... I>
consteval Parameters method_parameters(std::index_sequence<I...>) {
    using P = typename MethodOf<M>::params;
    return Parameters{kFunctionName<M>.text, {param_name(P::list[I])...}, M.required};
}

template <const auto& M>
inline constexpr Parameters kMethodParameters =
    method_parameters<M>(std::make_index_sequence<MethodOf<M>::params::count>());

// ---- conversions and the out= protocol (calculation.cpp) --------------------------------------------------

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
// own reference (the argument vector keeps it alive for the whole call) and share-borrowed; one the
// conversion created is owned by the call (OwnedInputs), private to it, and needs no borrow. Set by
// extract_float_vector and contiguous_values before anything reads it.
struct ArrayInput {
    PyObject* array;
    bool caller_owned;
    std::span<const double> values;
};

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

// Any other object: a non-str sequence of numbers is copied into a new array; anything else goes to NumPy's
// conversion, whose result must be one-dimensional.
[[gnu::cold]] void convert_float_vector(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot, PyObject* object,
                                        const char* name);

// A one-dimensional float64 array is used directly, anything else converted. The caller share-borrows the
// arrays it was handed (borrow_inputs).
inline void extract_float_vector(ArrayInput& input, OwnedInputsPtr& owned, std::size_t slot, PyObject* object,
                                 const char* name) {
    if (is_float64_vector(object)) [[likely]] {
        input.array = object;
        input.caller_owned = true;
        return;
    }
    convert_float_vector(input, owned, slot, object, name);
}

// Share-borrows every array of `inputs` that came from the caller, all together, into `borrows`. An array
// that another call is writing at this moment is an internal failure (the generic native-failure exception).
void borrow_inputs(std::span<const ArrayInput> inputs, CallBorrows& borrows);

[[noreturn]] void raise_not_an_output_array(PyObject* object);
inline OwnedRef extract_output_array(PyObject* object) {
    if (!is_float64_vector(object)) raise_not_an_output_array(object);
    return OwnedRef::new_ref(object);
}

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

[[noreturn]] void raise_length_mismatch(const char* other_name);
inline void check_same_length(std::size_t q_length, std::size_t other_length, const char* other_name) {
    if (q_length != other_length) [[unlikely]] raise_length_mismatch(other_name);
}
// The pose check of a `base` argument, then the engine's base-state check; the validated state (held by the
// BaseState object, which the caller's argument vector keeps alive for the call).
const BaseState& checked_base_state(PyObject* base);
// The pose check of a tool or desired pose: ValueError "pose contains non-finite values or a zero
// quaternion", else the pose with its quaternion normalised.
Isometry checked_pose(PyObject* pose);

// The output of a call: the array object and a writable view of its memory.
struct PreparedOutput {
    OwnedRef array;
    std::span<double> view;
};

// `given` empty means absent: a new array of `length` elements is created. A given array is exclusively
// borrowed into `borrows`; its length is read from its shape, so no Python code runs here (the robot's lock
// is held).
void prepare_output(PreparedOutput& prepared, OwnedRef given, std::uint64_t length, CallBorrows& borrows);

// ---- the frame ----------------------------------------------------------------------------------------

struct Nothing {};
template <bool B, class T>
using Maybe = std::conditional_t<B, T, Nothing>;

// Everything one computation call holds between parsing and return. prepare() runs the steps before the
// lock; run() the locked ones; release() lets go of everything, in this order: the resolved loads; the
// copies of the inputs, last input first; the reference to a caller's `out` that was never prepared; the
// shared borrows and references of the array inputs, last input first; the shared borrow of the robot
// object. (`base` and `loads` are read through the caller's own references.)
//
// abandon() is for a thread that the interpreter ends while it re-attaches (at interpreter exit): the
// thread has no thread state any more, so the frame's references are given up without touching them and
// its borrows left in place; nothing outlives the process to notice.
template <const auto& M>
class CallFrame {
    using P = typename MethodOf<M>::params;
    using R = typename MethodOf<M>::result;
    static constexpr std::size_t kArrays = P::array_count;
    // Array inputs are borrowed, and owned when converted or copied, by slot, in tables of this size.
    static_assert(kArrays <= CallBorrows::kMaxInputs, "more array parameters than a call's tables hold");

public:
    explicit CallFrame(PyObject* self) : record_(robot_record(self)), robot_borrow_(&record_.borrow) {
        if (!record_.borrow.try_share()) {
            robot_borrow_ = nullptr;
            raise_runtime_error("Already mutably borrowed");
        }
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;
    ~CallFrame() { release(); }

    void prepare(PyObject* const* arguments) {
        convert(arguments, std::make_index_sequence<P::count>());
        if constexpr (kArrays > 0) borrow_inputs(arrays_, borrows_);
        if constexpr (P::template has<Param::Base>) {
            inputs_.base = &checked_base_state(base_object_);
        }
        if constexpr (P::template has<Param::Qd>) check_same_length(length_of<Param::Q>(), length_of<Param::Qd>(), "qd");
        if constexpr (P::template has<Param::Qdd>) check_same_length(length_of<Param::Q>(), length_of<Param::Qdd>(), "qdd");
        resolve(std::make_index_sequence<P::count>());
        // Resolving a sequence of loads runs Python code, which may resize an input array and so free the
        // memory it had: the inputs' memory and lengths are read only now, after the last Python code of the
        // call. Nothing from here to the engine call can run any.
        for (std::size_t i = 0; i < kArrays; ++i) contiguous_values(arrays_[i], owned_, i);
        set_values<Param::Q>(inputs_.q);
        set_values<Param::Qd>(inputs_.qd);
        set_values<Param::Qdd>(inputs_.qdd);
        set_values<Param::Forces>(inputs_.forces);
    }

    auto run() {
        return with_open_core(record_.state, [&](RobotCore& core) {
            // However the guarded region ends, the output's exclusive borrow ends with it.
            struct EndBorrow {
                CallBorrows& borrows;
                ~EndBorrow() { borrows.release_exclusive(); }
            } end_borrow{borrows_};
            if constexpr (M.output != OutputLength::None) {
                prepare_output(output_, std::move(out_given_), output_length(M.output, record_.state), borrows_);
                inputs_.out = output_.view;
            }
            Result<R> result = [&] {
                try {
                    return without_interpreter([&] { return M.compute(core, inputs_); });
                } catch (abi::__forced_unwind&) {
                    borrows_.abandon();  // the thread is no longer attached (see abandon())
                    throw;
                }
            }();
            if constexpr (M.output != OutputLength::None) {
                borrows_.release_exclusive();
                if (!result) {
                    output_.array.reset();
                    raise_engine_error(std::move(result).error());
                }
                return std::move(output_.array);
            } else {
                if (!result) raise_engine_error(std::move(result).error());
                return std::move(result).value();
            }
        });
    }

    void abandon() noexcept {
        abandoned_ = true;
        borrows_.abandon();
        auto give_up = [](OwnedRef& ref) { (void)ref.release(); };
        if (owned_) {
            for (OwnedRef& converted : owned_->converted) give_up(converted);
        }
        if constexpr (P::template has<Param::Loads>) loads_.abandon();
        if constexpr (P::template has<Param::Out>) give_up(out_given_);
        if constexpr (M.output != OutputLength::None) give_up(output_.array);
    }

private:
    template <Param Kind>
    std::size_t length_of() const {
        return array_length(arrays_[P::template array_slot<Kind>]);
    }

    template <Param Kind>
    void set_values(std::span<const double>& values) {
        if constexpr (P::template has<Kind>) values = arrays_[P::template array_slot<Kind>].values;
    }

    template <std::size_t... I>
    void convert(PyObject* const* arguments, std::index_sequence<I...>) {
        (convert_one<P::list[I]>(arguments[I]), ...);
    }

    template <Param Kind>
    void convert_one(PyObject* argument) {
        const bool given = argument != nullptr && argument != Py_None;
        if constexpr (Kind == Param::Base) {
            // Held as the caller's own reference: the argument vector keeps it alive for the whole call, and
            // threads sharing one immutable BaseState then never write to it.
            base_object_ = with_argument_note("base", [&] { return downcast_base_state(argument); });
        } else if constexpr (is_array_param(Kind)) {
            constexpr std::size_t slot = P::template array_slot<Kind>;
            extract_float_vector(arrays_[slot], owned_, slot, argument, param_name(Kind));
        } else if constexpr (Kind == Param::Target) {
            target_ = with_argument_note("target", [&] { return extract_index(argument); });
        } else if constexpr (Kind == Param::Tool) {
            if (given) tool_object_ = with_argument_note("tool", [&] { return downcast_pose(argument); });
        } else if constexpr (Kind == Param::Desired) {
            desired_object_ = with_argument_note("desired", [&] { return downcast_pose(argument); });
        } else if constexpr (Kind == Param::Options) {
            if (given) {
                inputs_.options =
                    &ik_options_value(with_argument_note("options", [&] { return downcast_ik_options(argument); }));
            }
        } else if constexpr (Kind == Param::Loads) {
            if (given) loads_object_ = argument;
        } else if constexpr (Kind == Param::Out) {
            if (given) out_given_ = with_argument_note("out", [&] { return extract_output_array(argument); });
        }
    }

    template <std::size_t... I>
    void resolve(std::index_sequence<I...>) {
        (resolve_one<P::list[I]>(), ...);
    }

    template <Param Kind>
    void resolve_one() {
        if constexpr (Kind == Param::Target) {
            inputs_.target = resolve_link_id(record_.state.link_ids, target_);
        } else if constexpr (Kind == Param::Tool) {
            if (tool_object_ != nullptr) {
                tool_ = checked_pose(tool_object_);
                inputs_.tool = &tool_;
            }
        } else if constexpr (Kind == Param::Desired) {
            desired_ = checked_pose(desired_object_);
            inputs_.desired = &desired_;
        } else if constexpr (Kind == Param::Loads) {
            if (loads_object_ != nullptr) [[unlikely]] {
                resolve_loads(loads_, record_.state.link_ids, loads_object_);
                inputs_.loads = loads_.records();
            }
        }
    }

    void release() noexcept {
        if (abandoned_) return;
        if constexpr (M.output != OutputLength::None) output_.array.reset();  // a failure under the lock
        if constexpr (P::template has<Param::Loads>) loads_.release();
        if (owned_) [[unlikely]] {
            for (std::size_t i = kArrays; i-- > 0;) owned_->copies[i].reset();
        }
        if constexpr (P::template has<Param::Out>) out_given_.reset();
        if constexpr (kArrays > 0) {
            borrows_.release();
            if (owned_) [[unlikely]] {
                for (std::size_t i = kArrays; i-- > 0;) owned_->converted[i].reset();
            }
        }
        if (robot_borrow_ != nullptr) [[likely]] std::exchange(robot_borrow_, nullptr)->release_shared();
    }

    RobotRecord& record_;
    BorrowFlag* robot_borrow_;
    bool abandoned_ = false;
    std::array<ArrayInput, kArrays> arrays_;
    OwnedInputsPtr owned_;
    CallBorrows borrows_;
    CallInputs inputs_;
    [[no_unique_address]] Maybe<P::template has<Param::Base>, PyObject*> base_object_{};
    [[no_unique_address]] Maybe<P::template has<Param::Target>, std::uint64_t> target_{};
    [[no_unique_address]] Maybe<P::template has<Param::Tool>, PyObject*> tool_object_{};
    [[no_unique_address]] Maybe<P::template has<Param::Tool>, Isometry> tool_;
    [[no_unique_address]] Maybe<P::template has<Param::Desired>, PyObject*> desired_object_{};
    [[no_unique_address]] Maybe<P::template has<Param::Desired>, Isometry> desired_;
    [[no_unique_address]] Maybe<P::template has<Param::Loads>, PyObject*> loads_object_{};
    [[no_unique_address]] Maybe<P::template has<Param::Loads>, ResolvedLoads> loads_;
    [[no_unique_address]] Maybe<P::template has<Param::Out>, OwnedRef> out_given_;
    [[no_unique_address]] Maybe<M.output != OutputLength::None, PreparedOutput> output_;
};

template <class R>
OwnedRef to_python_result(const R& value) {
    if constexpr (std::is_same_v<R, Isometry>) {
        return new_pose_object(value);
    } else {
        static_assert(std::is_same_v<R, SpatialVector>, "results are arrays, poses or twists");
        return new_twist_object(value);
    }
}

// The entry body of one computation method.
template <const auto& M>
OwnedRef calculation_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    using P = typename MethodOf<M>::params;
    using R = typename MethodOf<M>::result;
    std::array<PyObject*, P::count> arguments;
    kMethodParameters<M>.template parse_vector<P::count, M.required>(args, nargsf, kwnames, arguments.data());
    if constexpr (M.output != OutputLength::None) {
        CallFrame<M> frame(self);
        try {
            frame.prepare(arguments.data());
            return frame.run();
        } catch (abi::__forced_unwind&) {
            frame.abandon();
            throw;
        }
    } else {
        std::optional<R> value;
        {
            CallFrame<M> frame(self);
            try {
                frame.prepare(arguments.data());
                value.emplace(frame.run());
            } catch (abi::__forced_unwind&) {
                frame.abandon();
                throw;
            }
        }
        return to_python_result(*value);
    }
}

// The method-table entry of a computation method: its name, its entry point and its text signature.
template <const auto& M>
PyMethodDef computation_method() {
    return fastcall_method<calculation_entry<M>>(M.name, kSignature<M>.text);
}

}  // namespace morvek::py
