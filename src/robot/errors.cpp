/*
 * Turns an EngineError into its two text forms. message() visits the variant with MessageVisitor
 * for the user-facing sentence, and diagnostic() puts kind_name of the kind in front of the
 * FieldsVisitor rendering of the fields. std::visit needs each visitor to have an overload for
 * every alternative of EngineError::Variant, and the names table is indexed by the enum value, so
 * it must follow ErrorKind order. Floats appear in two forms: six fixed decimals (format_fixed6)
 * in messages and the shortest round-trip form in diagnostics. internal_failure is the throwing
 * end of MORVEK_INVARIANT.
 */
#include "robot/errors.hpp"

#include <charconv>
#include <cmath>

namespace morvek {
namespace {

std::string count(std::uint64_t value) { return std::to_string(value); }

// Shortest round-trip form, as used for float fields in the diagnostic form.
std::string shortest(double value) {
    // Non-finite values are spelled here, before to_chars, so that NaN reads "NaN" as in
    // format_fixed6.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // 64 characters is far more than the longest shortest-form double, so the result code is not
    // checked.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    std::string text(buffer, end);
    // Integral values get ".0" so they still read as floats: 3.0 prints "3", which becomes "3.0".
    // An exponent form such as "1e+20" already contains 'e' and is kept as is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The user-facing sentences, one per kind. Each const char* field is wrapped in std::string before
// concatenation, because adding a string literal to a raw pointer does not build a string.
struct MessageVisitor {
    std::string operator()(const errors::Urdf& e) const { return "failed to parse URDF: " + e.text; }
    std::string operator()(const errors::InvalidModel& e) const { return "invalid robot model: " + e.text; }
    std::string operator()(const errors::UnsupportedJointType& e) const {
        return "joint " + e.joint + " uses unsupported type " + e.joint_type;
    }
    std::string operator()(const errors::WrongSliceLength& e) const {
        return "expected " + count(e.expected) + " elements in " + e.slice + ", found " + count(e.actual);
    }
    std::string operator()(const errors::NonFiniteInput& e) const {
        return std::string(e.input) + " contains a non-finite value";
    }
    std::string operator()(const errors::NumericalFailure& e) const {
        return std::string("numerical failure in ") + e.operation;
    }
    std::string operator()(const errors::InvalidJointAxis& e) const { return "joint " + e.joint + " has an invalid axis"; }
    std::string operator()(const errors::UnknownLink& e) const {
        return "link " + e.name + " does not exist in the model";
    }
    std::string operator()(const errors::InvalidLinkId&) const {
        return "link identifier does not belong to this robot model";
    }
    std::string operator()(const errors::InvalidBaseState& e) const {
        return std::string("invalid base ") + e.field + ": " + e.reason;
    }
    std::string operator()(const errors::InvalidIkOptions& e) const {
        return std::string("invalid inverse-kinematics option ") + e.option + ": " + e.reason;
    }
    std::string operator()(const errors::NonFiniteIkInput& e) const {
        return std::string("inverse-kinematics ") + e.input + " contains a non-finite value";
    }
    std::string operator()(const errors::IkNumericalFailure& e) const {
        return "inverse-kinematics linear solve failed at iteration " + count(e.iteration);
    }
    // The position and limits use format_fixed6, so a value such as 3.2 reads "3.200000" in the
    // sentence.
    std::string operator()(const errors::IkJointLimitViolation& e) const {
        return "inverse-kinematics solution " + format_fixed6(e.position) + " for joint " + count(e.joint_index) +
               " (" + e.joint + ") is outside URDF limits [" + format_fixed6(e.lower) + ", " +
               format_fixed6(e.upper) + "]";
    }
    std::string operator()(const errors::IkNotConverged& e) const {
        return "inverse kinematics did not converge after " + count(e.iterations) + " iterations (translation error " +
               format_fixed6(e.translation_error) + ", rotation error " + format_fixed6(e.rotation_error) + ")";
    }
    std::string operator()(const errors::ForwardDynamicsSingularJointInertia& e) const {
        return "forward dynamics found singular articulated inertia at joint DOF " + count(e.joint_index);
    }
    std::string operator()(const errors::ForwardDynamicsSingularBaseInertia&) const {
        return "forward dynamics found singular floating-base articulated inertia";
    }
    std::string operator()(const errors::ForwardDynamicsIllConditionedBaseInertia&) const {
        return "forward dynamics found ill-conditioned scaled floating-base articulated inertia";
    }
};

// Fields as `name: value` pairs; texts quoted, counts decimal, floats in shortest form.
struct FieldsVisitor {
    // Built by appending: g++ 12 at -O3 takes the insertion at the front of "(" + string for an overlapping copy
    // (-Wrestrict).
    std::string operator()(const errors::Urdf& e) const { return std::string("(").append(quoted(e.text)) + ")"; }
    std::string operator()(const errors::InvalidModel& e) const {
        return std::string("(").append(quoted(e.text)) + ")";
    }
    std::string operator()(const errors::UnsupportedJointType& e) const {
        return " { joint: " + quoted(e.joint) + ", joint_type: " + quoted(e.joint_type) + " }";
    }
    std::string operator()(const errors::WrongSliceLength& e) const {
        return " { slice: " + quoted(e.slice) + ", expected: " + count(e.expected) + ", actual: " + count(e.actual) +
               " }";
    }
    std::string operator()(const errors::NonFiniteInput& e) const { return " { input: " + quoted(e.input) + " }"; }
    std::string operator()(const errors::NumericalFailure& e) const {
        return " { operation: " + quoted(e.operation) + " }";
    }
    std::string operator()(const errors::InvalidJointAxis& e) const { return " { joint: " + quoted(e.joint) + " }"; }
    std::string operator()(const errors::UnknownLink& e) const { return " { name: " + quoted(e.name) + " }"; }
    // Kinds without fields add nothing, so their diagnostic is the kind name alone, here
    // "InvalidLinkId".
    std::string operator()(const errors::InvalidLinkId&) const { return ""; }
    std::string operator()(const errors::InvalidBaseState& e) const {
        return " { field: " + quoted(e.field) + ", reason: " + quoted(e.reason) + " }";
    }
    std::string operator()(const errors::InvalidIkOptions& e) const {
        return " { option: " + quoted(e.option) + ", reason: " + quoted(e.reason) + " }";
    }
    std::string operator()(const errors::NonFiniteIkInput& e) const { return " { input: " + quoted(e.input) + " }"; }
    std::string operator()(const errors::IkNumericalFailure& e) const {
        return " { iteration: " + count(e.iteration) + " }";
    }
    std::string operator()(const errors::IkJointLimitViolation& e) const {
        return " { joint_index: " + count(e.joint_index) + ", joint: " + quoted(e.joint) +
               ", position: " + shortest(e.position) + ", lower: " + shortest(e.lower) +
               ", upper: " + shortest(e.upper) + " }";
    }
    std::string operator()(const errors::IkNotConverged& e) const {
        return " { iterations: " + count(e.iterations) + ", translation_error: " + shortest(e.translation_error) +
               ", rotation_error: " + shortest(e.rotation_error) + " }";
    }
    std::string operator()(const errors::ForwardDynamicsSingularJointInertia& e) const {
        return " { joint_index: " + count(e.joint_index) + " }";
    }
    std::string operator()(const errors::ForwardDynamicsSingularBaseInertia&) const { return ""; }
    std::string operator()(const errors::ForwardDynamicsIllConditionedBaseInertia&) const { return ""; }
};

}  // namespace

// std::to_chars does not consult the C locale, so the decimal point is always '.'. Non-finite
// values are handled first, so the output matches shortest().
std::string format_fixed6(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // 1e308 in fixed notation needs 309 digits before the point.
    char buffer[400];
    // With the 400-byte buffer even the largest finite double fits: 309 integer digits, a sign,
    // the point and six decimals. That is why the result code is ignored.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    (void)ec;
    return std::string(buffer, end);
}

const char* kind_name(ErrorKind kind) {
    // The 18 names follow ErrorKind one for one. Adding a kind requires a name here and an
    // overload in both visitors.
    static constexpr const char* names[] = {
        "Urdf",
        "InvalidModel",
        "UnsupportedJointType",
        "WrongSliceLength",
        "NonFiniteInput",
        "NumericalFailure",
        "InvalidJointAxis",
        "UnknownLink",
        "InvalidLinkId",
        "InvalidBaseState",
        "InvalidIkOptions",
        "NonFiniteIkInput",
        "IkNumericalFailure",
        "IkJointLimitViolation",
        "IkNotConverged",
        "ForwardDynamicsSingularJointInertia",
        "ForwardDynamicsSingularBaseInertia",
        "ForwardDynamicsIllConditionedBaseInertia",
    };
    return names[static_cast<std::size_t>(kind)];
}

// For WrongSliceLength{"q", 7, 6} this gives "expected 7 elements in q, found 6".
std::string EngineError::message() const { return std::visit(MessageVisitor{}, value_); }

// The std::string returned by the visitor makes the const char* from kind_name concatenate. The
// example above becomes `WrongSliceLength { slice: "q", expected: 7, actual: 6 }`.
std::string EngineError::diagnostic() const { return kind_name(kind()) + std::visit(FieldsVisitor{}, value_); }

// The text is copied into the exception's owned std::string, so what() stays valid after the
// caller's buffer is gone.
void internal_failure(const char* text) { throw InternalFailure(text); }

}  // namespace morvek
