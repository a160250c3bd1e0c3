// Numbers and number vectors from URDF attribute text, independent of the C locale.
//
// A number is decimal floating-point notation after trimming white space: an optional sign, digits with an
// optional point, an optional exponent, or `inf`, `infinity`, `nan` in any case. Literals too large for a
// double read as an infinity and literals too small as a zero of the same sign. A vector is split at white
// space; items that do not read as numbers are skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvek::urdf {

// Unicode white space, the set used for trimming and splitting.
bool is_white_space(char32_t c);

// `text` without leading and trailing white space (UTF-8).
std::string_view trim_white_space(std::string_view text);

// The value of `text`, or the reason it does not read: "invalid float literal", or "cannot parse float from
// empty string" when nothing but white space is left.
struct NumberReading {
    double value = 0.0;
    const char* failure = nullptr;
};
NumberReading read_number(std::string_view text);

// The numbers of a white-space separated vector; fails with the "Wrong vector element count" text when the
// count of items that read as numbers is not `N`.
template <std::size_t N>
struct VectorReading {
    double values[N] = {};
    std::optional<std::string> failure;
};
VectorReading<3> read_vector3(std::string_view text);
VectorReading<4> read_vector4(std::string_view text);

}  // namespace morvek::urdf
