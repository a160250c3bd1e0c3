// The engine's error values and its internal-failure exception.
//
// Every engine operation that can fail returns a Result<T>: either its value or exactly one EngineError.
// The engine never throws an EngineError and never logs. A broken internal invariant (an index outside a
// table that the model's invariants forbid, an exhausted identifier counter) is not an EngineError: it is
// thrown as InternalFailure and caught at the module boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace morvek {

// The kinds: loading and model errors, then input and numerical errors of the computations, then those of
// inverse kinematics and of forward dynamics. EngineError::Variant lists its alternatives in this order.
enum class ErrorKind : std::uint8_t {
    Urdf,
    InvalidModel,
    UnsupportedJointType,
    WrongSliceLength,
    NonFiniteInput,
    NumericalFailure,
    InvalidJointAxis,
    UnknownLink,
    InvalidLinkId,
    InvalidBaseState,
    InvalidIkOptions,
    NonFiniteIkInput,
    IkNumericalFailure,
    IkJointLimitViolation,
    IkNotConverged,
    ForwardDynamicsSingularJointInertia,
    ForwardDynamicsSingularBaseInertia,
    ForwardDynamicsIllConditionedBaseInertia,
};

// One struct per kind. `const char*` fields are static texts chosen by the raising code (never owned);
// `std::string` fields are owned copies.
namespace errors {
struct Urdf { std::string text; };
struct InvalidModel { std::string text; };
struct UnsupportedJointType { std::string joint; std::string joint_type; };
struct WrongSliceLength { const char* slice; std::uint64_t expected; std::uint64_t actual; };
struct NonFiniteInput { const char* input; };
struct NumericalFailure { const char* operation; };
struct InvalidJointAxis { std::string joint; };
struct UnknownLink { std::string name; };
struct InvalidLinkId {};
struct InvalidBaseState { const char* field; const char* reason; };
struct InvalidIkOptions { const char* option; const char* reason; };
struct NonFiniteIkInput { const char* input; };
struct IkNumericalFailure { std::uint64_t iteration; };
struct IkJointLimitViolation {
    std::uint64_t joint_index;
    std::string joint;
    double position;
    double lower;
    double upper;
};
struct IkNotConverged { std::uint64_t iterations; double translation_error; double rotation_error; };
struct ForwardDynamicsSingularJointInertia { std::uint64_t joint_index; };
struct ForwardDynamicsSingularBaseInertia {};
struct ForwardDynamicsIllConditionedBaseInertia {};
}  // namespace errors

class EngineError {
public:
    // Alternatives in ErrorKind order, so index() is the kind.
    using Variant = std::variant<errors::Urdf, errors::InvalidModel, errors::UnsupportedJointType,
                                 errors::WrongSliceLength, errors::NonFiniteInput, errors::NumericalFailure,
                                 errors::InvalidJointAxis, errors::UnknownLink, errors::InvalidLinkId,
                                 errors::InvalidBaseState, errors::InvalidIkOptions, errors::NonFiniteIkInput,
                                 errors::IkNumericalFailure, errors::IkJointLimitViolation, errors::IkNotConverged,
                                 errors::ForwardDynamicsSingularJointInertia,
                                 errors::ForwardDynamicsSingularBaseInertia,
                                 errors::ForwardDynamicsIllConditionedBaseInertia>;

    template <class K>
        requires std::is_constructible_v<Variant, K&&>
    EngineError(K&& kind) : value_(std::forward<K>(kind)) {}  // NOLINT: implicit on purpose

    ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
    const Variant& value() const { return value_; }
    template <class K>
    const K* get_if() const { return std::get_if<K>(&value_); }

    // The user-facing text of the error.
    std::string message() const;
    // Name and fields, for internal-failure texts only.
    std::string diagnostic() const;

private:
    Variant value_;
};

// The name of a kind as it appears in the diagnostic form ("WrongSliceLength").
const char* kind_name(ErrorKind kind);

// Fixed-point with six decimals; "inf", "-inf" and "NaN" for non-finite values. Independent of the C locale.
std::string format_fixed6(double value);

// Shorthands for the errors every computation raises.
inline EngineError wrong_length(const char* slice, std::uint64_t expected, std::uint64_t actual) {
    return errors::WrongSliceLength{slice, expected, actual};
}
inline EngineError non_finite(const char* input) { return errors::NonFiniteInput{input}; }

// A broken invariant, with an optional text (without one, what() is "native morvek panic").
class InternalFailure : public std::exception {
public:
    InternalFailure() = default;
    explicit InternalFailure(std::string text) : text_(std::move(text)) {}
    const std::optional<std::string>& text() const { return text_; }
    const char* what() const noexcept override { return text_ ? text_->c_str() : "native morvek panic"; }

private:
    std::optional<std::string> text_;
};

[[noreturn]] void internal_failure(const char* text);

// Checks an invariant that the model and workspace construction guarantee; a violation is an internal failure.
#define MORVEK_INVARIANT(condition, text)              \
    do {                                               \
        if (!(condition)) ::morvek::internal_failure(text); \
    } while (false)

// Value-or-error. `Result<void>` carries only the optional error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
    Result(EngineError error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    template <class K>
        requires std::is_constructible_v<EngineError::Variant, K&&>
    Result(K&& kind) : value_(std::in_place_index<1>, EngineError(std::forward<K>(kind))) {}  // NOLINT

    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(value_); }
    const T& value() const& { return std::get<0>(value_); }
    T&& value() && { return std::get<0>(std::move(value_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const EngineError& error() const& { return std::get<1>(value_); }
    EngineError&& error() && { return std::get<1>(std::move(value_)); }

private:
    std::variant<T, EngineError> value_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(EngineError error) : error_(std::move(error)) {}  // NOLINT
    template <class K>
        requires std::is_constructible_v<EngineError::Variant, K&&>
    Result(K&& kind) : error_(EngineError(std::forward<K>(kind))) {}  // NOLINT

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const EngineError& error() const& { return *error_; }
    EngineError&& error() && { return std::move(*error_); }

private:
    std::optional<EngineError> error_;
};

using Status = Result<void>;

// Propagates the error of a Result<void>-returning expression.
#define MORVEK_TRY(expression)                 \
    do {                                       \
        auto morvek_try_status_ = (expression); \
        if (!morvek_try_status_.ok()) return std::move(morvek_try_status_).error(); \
    } while (false)

}  // namespace morvek
