/*
 * Tests how URDF attribute text becomes numbers. read_number turns one string into a NumberReading
 * that carries either a value or a failure text. read_vector3 and read_vector4 split a string on
 * whitespace and require an exact count of numbers. The tests fix which spellings are accepted,
 * how out-of-range exponents round to infinity or zero, the exact failure texts, and that the
 * process locale has no effect.
 */
#include "robot/urdf/numbers.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace morvek::urdf {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(UrdfNumbers, ReadsDecimalNotationAndSpecialValues) {
    // Each pair is an input and the exact double it must yield. "1e-400" must underflow to zero
    // rather than fail. "0.000e99999999999999999999" must read as zero even though its exponent
    // fits no integer type.
    const std::pair<const char*, double> cases[] = {
        {"1.5", 1.5},           {"  -2.25\t\n", -2.25},   {"+2", 2.0},          {"-3e2", -300.0},
        {"1E-2", 0.01},         {"2.5e+3", 2500.0},       {".5", 0.5},          {"5.", 5.0},
        {"007", 7.0},           {"inf", inf},             {"-Infinity", -inf},  {"+INF", inf},
        {"1e400", inf},         {"-1e400", -inf},         {"1e-400", 0.0},      {"0.0000001e-320", 0.0},
        {"0.000e99999999999999999999", 0.0}, {"1e99999999999999999999", inf},
        {"4.9e-324", 4.9e-324}, {"1.7976931348623157e308", 1.7976931348623157e308},
        {"\xC2\xA0" "3\xE3\x80\x80", 3.0},  // no-break space and ideographic space around the number
    };
    for (const auto& [text, expected] : cases) {
        const NumberReading reading = read_number(text);
        // ASSERT ends the loop at the first refused text, so no value is compared from a failed
        // reading.
        ASSERT_EQ(reading.failure, nullptr) << text;
        EXPECT_EQ(reading.value, expected) << text;
    }
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of an underflowed negative and of a
    // literal negative zero is checked on its own.
    EXPECT_TRUE(std::signbit(read_number("-1e-400").value));
    EXPECT_TRUE(std::signbit(read_number("-0").value));
    // NaN never compares equal to itself, so these texts are checked with isnan instead of through
    // the table.
    for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
        EXPECT_EQ(read_number(text).failure, nullptr) << text;
        EXPECT_TRUE(std::isnan(read_number(text).value)) << text;
    }
}

TEST(UrdfNumbers, RefusesWhatIsNotADecimalLiteral) {
    // Every text here gets the same message: separators, hex prefixes, doubled signs, a lone sign
    // or point, exponents without digits, NaN payloads, misspelled infinities and trailing
    // characters.
    for (const char* text : {"abc", "1,5", "0x10", "+-1", "--1", "-+1", "+", "-", ".", "e5", "1e", "1e+",
                             "nan(1)", "infinit", "infinityy", "1 2", "1.2.3", "1_000", "\xC2\xB9"}) {
        const NumberReading reading = read_number(text);
        ASSERT_NE(reading.failure, nullptr) << text;
        EXPECT_STREQ(reading.failure, "invalid float literal") << text;
    }
    // Text that is empty or only blank gets its own message, distinct from malformed literals, and
    // a multi-byte UTF-8 sequence counts as blank here too.
    for (const char* text : {"", "   ", "\t\r\n", "\xE2\x80\x83"}) {
        EXPECT_STREQ(read_number(text).failure, "cannot parse float from empty string") << text;
    }
}

TEST(UrdfNumbers, VectorsSkipItemsThatAreNotNumbers) {
    struct Case {
        const char* text;
        double x, y, z;
    };
    // Items that do not read as numbers are skipped rather than refused, so only the count of
    // numbers read decides success.
    const Case cases[] = {
        {"1 2 3", 1, 2, 3},
        {"  1\t2\n 3  ", 1, 2, 3},
        {"1 2 3 x", 1, 2, 3},
        {"x 1 , 2 3", 1, 2, 3},
        {"-1e1 +.5 inf", -10, 0.5, inf},
    };
    for (const Case& c : cases) {
        const VectorReading<3> reading = read_vector3(c.text);
        // The streamed failure text is evaluated only when the assertion fails, which is when it
        // holds a value.
        ASSERT_FALSE(reading.failure) << c.text << ": " << *reading.failure;
        EXPECT_EQ(reading.values[0], c.x) << c.text;
        EXPECT_EQ(reading.values[1], c.y) << c.text;
        EXPECT_EQ(reading.values[2], c.z) << c.text;
    }
    // The message quotes the input verbatim in brackets, leading space included. "1,2,3" counts
    // zero because no whole item is a number.
    const std::pair<const char*, const char*> failures[] = {
        {"1 2", "Wrong vector element count, expected 3 found 2 for [1 2]"},
        {" 1 2 3 4", "Wrong vector element count, expected 3 found 4 for [ 1 2 3 4]"},
        {"", "Wrong vector element count, expected 3 found 0 for []"},
        {"1,2,3", "Wrong vector element count, expected 3 found 0 for [1,2,3]"},
    };
    for (const auto& [text, message] : failures) EXPECT_EQ(read_vector3(text).failure, message) << text;
    EXPECT_FALSE(read_vector4("0.5 0.5 0.5 1").failure);
    EXPECT_EQ(read_vector4("1 1 1").failure, "Wrong vector element count, expected 4 found 3 for [1 1 1]");
}

TEST(UrdfNumbers, IgnoreADecimalCommaLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // setlocale may return null, and its result can be overwritten by the next call, so a copy is
    // kept before switching.
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not available";
    const NumberReading point = read_number("1.25");
    const NumberReading comma = read_number("1,25");
    // The locale is restored before any expectation runs, so a failing check cannot leave later
    // tests in the comma locale.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(point.failure, nullptr);
    EXPECT_EQ(point.value, 1.25);
    EXPECT_STREQ(comma.failure, "invalid float literal");
}

}  // namespace
}  // namespace morvek::urdf
