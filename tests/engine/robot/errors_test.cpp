/*
 * Checks the engine's error values. Each errors:: variant wrapped in an EngineError must report
 * one ErrorKind, a user-facing message and a debug-style diagnostic. Numbers inside messages go
 * through format_fixed6, which must print six decimals with a point whatever the C locale. Result
 * and Status hold either a value or an EngineError, and internal_failure throws an InternalFailure
 * that keeps its text. The locale test puts back the process-wide locale it changed, so the other
 * tests are unaffected.
 */
#include "robot/errors.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace morvek {
namespace {

// Non-finite inputs for the renderers: inf must print as inf or -inf, and any NaN as NaN.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row: an error, the kind it must report, and its exact message and diagnostic texts.
struct MessageCase {
    EngineError error;
    ErrorKind kind;
    const char* message;
    const char* diagnostic;
};

TEST(EngineError, MessagesKindsAndDiagnostics) {
    // Eighteen variants, each once. Messages write numbers with six fixed decimals (position 1.5
    // becomes 1.500000), while diagnostics keep the short form (1.5, -1.0, 0.25). A NaN field
    // reads NaN in both, and a variant without fields has just its name as diagnostic.
    const MessageCase cases[] = {
        {errors::Urdf{"missing field `link`"}, ErrorKind::Urdf, "failed to parse URDF: missing field `link`",
         "Urdf(\"missing field `link`\")"},
        {errors::InvalidModel{"link names must be unique"}, ErrorKind::InvalidModel,
         "invalid robot model: link names must be unique", "InvalidModel(\"link names must be unique\")"},
        {errors::UnsupportedJointType{"j1", "planar"}, ErrorKind::UnsupportedJointType,
         "joint j1 uses unsupported type planar", "UnsupportedJointType { joint: \"j1\", joint_type: \"planar\" }"},
        {errors::WrongSliceLength{"q", 3, 2}, ErrorKind::WrongSliceLength, "expected 3 elements in q, found 2",
         "WrongSliceLength { slice: \"q\", expected: 3, actual: 2 }"},
        {errors::NonFiniteInput{"qd"}, ErrorKind::NonFiniteInput, "qd contains a non-finite value",
         "NonFiniteInput { input: \"qd\" }"},
        {errors::NumericalFailure{"load aggregation"}, ErrorKind::NumericalFailure,
         "numerical failure in load aggregation", "NumericalFailure { operation: \"load aggregation\" }"},
        {errors::InvalidJointAxis{"elbow"}, ErrorKind::InvalidJointAxis, "joint elbow has an invalid axis",
         "InvalidJointAxis { joint: \"elbow\" }"},
        {errors::UnknownLink{"hand"}, ErrorKind::UnknownLink, "link hand does not exist in the model",
         "UnknownLink { name: \"hand\" }"},
        {errors::InvalidLinkId{}, ErrorKind::InvalidLinkId, "link identifier does not belong to this robot model",
         "InvalidLinkId"},
        {errors::InvalidBaseState{"frame", "must contain only finite values"}, ErrorKind::InvalidBaseState,
         "invalid base frame: must contain only finite values",
         "InvalidBaseState { field: \"frame\", reason: \"must contain only finite values\" }"},
        {errors::InvalidIkOptions{"damping", "must be finite and positive"}, ErrorKind::InvalidIkOptions,
         "invalid inverse-kinematics option damping: must be finite and positive",
         "InvalidIkOptions { option: \"damping\", reason: \"must be finite and positive\" }"},
        {errors::NonFiniteIkInput{"target"}, ErrorKind::NonFiniteIkInput,
         "inverse-kinematics target contains a non-finite value", "NonFiniteIkInput { input: \"target\" }"},
        {errors::IkNumericalFailure{4}, ErrorKind::IkNumericalFailure,
         "inverse-kinematics linear solve failed at iteration 4", "IkNumericalFailure { iteration: 4 }"},
        {errors::IkJointLimitViolation{2, "elbow", 1.5, -1.0, 1.0}, ErrorKind::IkJointLimitViolation,
         "inverse-kinematics solution 1.500000 for joint 2 (elbow) is outside URDF limits [-1.000000, 1.000000]",
         "IkJointLimitViolation { joint_index: 2, joint: \"elbow\", position: 1.5, lower: -1.0, upper: 1.0 }"},
        {errors::IkNotConverged{100, nan, 0.25}, ErrorKind::IkNotConverged,
         "inverse kinematics did not converge after 100 iterations (translation error NaN, rotation error 0.250000)",
         "IkNotConverged { iterations: 100, translation_error: NaN, rotation_error: 0.25 }"},
        {errors::ForwardDynamicsSingularJointInertia{3}, ErrorKind::ForwardDynamicsSingularJointInertia,
         "forward dynamics found singular articulated inertia at joint DOF 3",
         "ForwardDynamicsSingularJointInertia { joint_index: 3 }"},
        {errors::ForwardDynamicsSingularBaseInertia{}, ErrorKind::ForwardDynamicsSingularBaseInertia,
         "forward dynamics found singular floating-base articulated inertia", "ForwardDynamicsSingularBaseInertia"},
        {errors::ForwardDynamicsIllConditionedBaseInertia{}, ErrorKind::ForwardDynamicsIllConditionedBaseInertia,
         "forward dynamics found ill-conditioned scaled floating-base articulated inertia",
         "ForwardDynamicsIllConditionedBaseInertia"},
    };
    for (const auto& c : cases) {
        // The message is streamed with the kind check so that a wrong kind names its row.
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

TEST(EngineError, FixedPointRendering) {
    // Always six decimals: 2.0000005 must give 2.000001 and 1e-7 must give 0.000000. Negative zero
    // keeps its minus sign, infinities print in lower case, and a NaN prints as NaN whatever its
    // sign bit.
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.500000"},   {-0.25, "-0.250000"}, {0.0, "0.000000"},     {-0.0, "-0.000000"},
        {inf, "inf"},        {-inf, "-inf"},       {nan, "NaN"},          {-nan, "NaN"},
        {1234567.0000004, "1234567.000000"},       {2.0000005, "2.000001"}, {1e-7, "0.000000"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_fixed6(value), text) << value;
    // Large values are never switched to exponent form: 1e300 has 301 integer digits, plus the
    // point and six decimals, giving 308 characters.
    EXPECT_EQ(format_fixed6(1e300).size(), 301u + 7u);
}

TEST(EngineError, RenderingIgnoresTheCLocale) {
    // A null second argument only queries the locale; the name is copied because a later setlocale
    // call may overwrite the buffer it returns.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // German locales use a comma as decimal separator, so a renderer that followed the C locale
    // would print 1,500000. A failed setlocale leaves the locale unchanged, so skipping needs no
    // restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE")) GTEST_SKIP() << "no German locale";
    EXPECT_EQ(format_fixed6(1.5), "1.500000");
    EXPECT_EQ(EngineError(errors::IkNotConverged{3, 0.5, 1.0}).message(),
              "inverse kinematics did not converge after 3 iterations (translation error 0.500000, rotation error "
              "1.000000)");
    // Reached even when the checks above fail, since EXPECT does not return early.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(EngineError, ResultCarriesValueOrError) {
    // Result<int> converts implicitly from a value or from an errors:: variant. A default Status
    // is success, and wrong_length gives the same text as WrongSliceLength, with the expected
    // count first.
    Result<int> good = 4;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    Result<int> bad = errors::InvalidLinkId{};
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidLinkId);
    Status fine;
    EXPECT_TRUE(fine.ok());
    Status failed = wrong_length("qd", 2, 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "expected 2 elements in qd, found 1");
}

TEST(InternalFailureTest, OptionalText) {
    // Without text, what() falls back to a fixed string; internal_failure throws, and the caught
    // failure keeps the text it was given.
    EXPECT_FALSE(InternalFailure().text().has_value());
    EXPECT_STREQ(InternalFailure().what(), "native morvek panic");
    EXPECT_THROW(internal_failure("robot model identifier overflow"), InternalFailure);
    try {
        internal_failure("robot model identifier overflow");
    } catch (const InternalFailure& failure) {
        // Reached only if the throw happens; the EXPECT_THROW above reports the case where it does
        // not.
        EXPECT_EQ(failure.text().value(), "robot model identifier overflow");
    }
}

}  // namespace
}  // namespace morvek
