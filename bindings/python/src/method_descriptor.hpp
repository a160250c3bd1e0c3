// What describes one computation method of Robot and FloatingRobot: the kinds of its parameters, its
// parameter list, the length of its output and its engine call, and what the engine call receives.
//
// A method is one constant of its table (methods.hpp): its parameter list as a type, the required count,
// its output length and an engine call `Result<R> compute(RobotCore&, const CallInputs&)`. The call frame
// (call_frame.hpp), the parser's table and the text signature (signature_text.hpp) are all derived from that
// constant at compile time, so a call runs no loop or switch over parameter kinds. R = void writes the
// prepared output and the method returns the output array; R = Isometry returns a new Pose; R =
// SpatialVector a new Twist.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "robot/loads.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"
#include "robot/spatial.hpp"
#include "robot/workspace.hpp"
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

}  // namespace morvek::py
