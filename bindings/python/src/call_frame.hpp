// The frame every computation method of Robot and FloatingRobot runs, in this order:
//   parse the arguments; convert each argument in parameter order (arrays through extract_float_vector, `out`
//   through extract_output_array, `base` by downcast) and share-borrow the arrays read in place, all together;
//   check a floating base (pose check, then validate_base_state); check that qd and qdd have the length of q;
//   resolve the target, the tool or desired pose and the loads; create a new output array when no `out` is
//   given (before the lock: a failed allocation runs Python code), then take contiguous views of the inputs
//   (after the loads and the allocation, which can run Python code); take the robot's lock; in the guarded
//   region, prepare the output (raising a failed allocation there, after the lock's own checks) and call the
//   engine with the interpreter released; convert the result or the engine error; release everything in the
//   reverse order of acquisition (CallFrame::release). No Python code runs under the lock.
//
// The frame of a method is derived from its constant (method_descriptor.hpp) at compile time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "array_borrows.hpp"
#include "calculation.hpp"
#include "entry.hpp"
#include "input_conversion.hpp"
#include "load_buffer.hpp"
#include "method_descriptor.hpp"
#include "output_preparation.hpp"
#include "refs.hpp"
#include "robot_object.hpp"
#include "signature_text.hpp"
#include "values.hpp"

namespace morvek::py {

struct Nothing {};
template <bool B, class T>
using Maybe = std::conditional_t<B, T, Nothing>;

// Everything one computation call holds between parsing and return. prepare() runs the steps before the
// lock; run() the locked ones; release() lets go of everything, in this order: the resolved loads; the
// copies of the inputs, last input first; the reference to a caller's `out` that was never prepared; the
// shared borrows and references of the array inputs, last input first. (`base` and `loads` are read through
// the caller's own references.)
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
    static_assert(M.output == OutputLength::None || P::template has<Param::Out>, "an array result takes `out`");

public:
    explicit CallFrame(PyObject* self) : state_(robot_state(self)) {}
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
        if constexpr (M.output != OutputLength::None) {
            if (!out_given_) create_output(output_, output_length(M.output, state_));
        }
        // Resolving a sequence of loads runs Python code, which may resize an input array and so free the
        // memory it had: the inputs' memory and lengths are read only now, after the last Python code of the
        // call. Nothing this call does from here to the engine call runs any.
        for (std::size_t i = 0; i < kArrays; ++i) contiguous_values(arrays_[i], owned_, i);
        set_values<Param::Q>(inputs_.q);
        set_values<Param::Qd>(inputs_.qd);
        set_values<Param::Qdd>(inputs_.qdd);
        set_values<Param::Forces>(inputs_.forces);
    }

    auto run() {
        return with_open_core(state_, [&](RobotCore& core) {
            // However the guarded region ends, the output's exclusive borrow ends with it.
            struct EndBorrow {
                CallBorrows& borrows;
                ~EndBorrow() { borrows.release_exclusive(); }
            } end_borrow{borrows_};
            if constexpr (M.output != OutputLength::None) {
                if (out_given_) {
                    prepare_given_output(output_, out_given_, output_length(M.output, state_), borrows_);
                } else if (!output_.array) [[unlikely]] {
                    raise_failed_output(output_);
                }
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
                // After an engine error the output's reference goes with the frame, once the lock is free.
                if (!result) raise_engine_error(std::move(result).error());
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
        if constexpr (M.output != OutputLength::None) {
            give_up(output_.array);
            give_up(output_.failure);
        }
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
            inputs_.target = resolve_link_id(state_.link_ids, target_);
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
                resolve_loads(loads_, state_.link_ids, loads_object_);
                inputs_.loads = loads_.records();
            }
        }
    }

    void release() noexcept {
        if (abandoned_) return;
        if constexpr (M.output != OutputLength::None) {
            output_.array.reset();  // a new array not returned, or an engine error or failure under the lock
            output_.failure.reset();
        }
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
    }

    RobotState& state_;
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
