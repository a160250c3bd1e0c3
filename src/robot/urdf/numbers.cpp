#include "robot/urdf/numbers.hpp"

#include <charconv>
#include <limits>

namespace morvek::urdf {
namespace {

// One decoded code point and its length in bytes; a byte that does not start a valid sequence decodes as
// itself with length 1 (it is never white space, so trimming leaves it in place).
struct CodePoint {
    char32_t value;
    std::size_t length;
};

CodePoint decode_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto continuation = [&](std::size_t k) {
        return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0 && continuation(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
    if ((b0 & 0xF0) == 0xE0 && continuation(1) && continuation(2))
        return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
    if ((b0 & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3))
        return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    return {0xFFFD, 1};
}

// Length of the white-space code point that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const std::size_t start = end - length;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
        const CodePoint c = decode_at(text, start);
        return c.length == length && is_white_space(c.value) ? length : 0;
    }
    return 0;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// For a literal that std::from_chars found out of range: whether its magnitude is above the double range
// (true) or below it (false). Out-of-range literals are beyond 1e308 or below 1e-323, so the sign of the
// decimal exponent of the leading significant digit decides.
bool overflows(std::string_view digits) {
    bool seen_point = false;
    bool seen_significant = false;
    long long integer_digits = 0;
    long long zeros_after_point = 0;
    std::size_t i = 0;
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c == '.') {
            seen_point = true;
        } else if (c >= '0' && c <= '9') {
            if (!seen_point) {
                if (seen_significant || c != '0') {
                    seen_significant = true;
                    ++integer_digits;
                }
            } else if (!seen_significant) {
                if (c == '0') ++zeros_after_point;
                else seen_significant = true;
            }
        } else {
            break;
        }
    }
    if (!seen_significant) return false;  // a zero stays zero whatever its exponent
    // Decimal exponent of the first significant digit, before the written exponent.
    const long long leading = integer_digits > 0 ? integer_digits - 1 : -(zeros_after_point + 1);
    long long exponent = 0;
    if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
        for (; i < digits.size(); ++i) {
            if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (digits[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return leading + exponent > 0;
}

template <std::size_t N>
VectorReading<N> read_vector(std::string_view text) {
    VectorReading<N> reading;
    std::size_t found = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        CodePoint c = decode_at(text, i);
        if (is_white_space(c.value)) {
            i += c.length;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size()) {
            c = decode_at(text, i);
            if (is_white_space(c.value)) break;
            i += c.length;
        }
        const NumberReading item = read_number(text.substr(start, i - start));
        if (item.failure) continue;
        if (found < N) reading.values[found] = item.value;
        ++found;
    }
    if (found != N) {
        reading.failure = "Wrong vector element count, expected " + std::to_string(N) + " found " +
                          std::to_string(found) + " for [" + std::string(text) + "]";
    }
    return reading;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const CodePoint c = decode_at(text, begin);
        if (!is_white_space(c.value)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = white_space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

NumberReading read_number(std::string_view text) {
    static constexpr const char* kInvalid = "invalid float literal";
    text = trim_white_space(text);
    if (text.empty()) return {0.0, "cannot parse float from empty string"};

    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return {0.0, kInvalid};

    constexpr double inf = std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return {negative ? -inf : inf, nullptr};
    if (equals_ignoring_case(body, "nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {negative ? -nan : nan, nullptr};
    }
    // Only digits, one point and an exponent remain legal; this also refuses what std::from_chars would
    // take beyond plain decimal notation (a second sign, "nan(...)", letters of the special values).
    const char first = body.front();
    if (!((first >= '0' && first <= '9') || first == '.')) return {0.0, kInvalid};

    double value = 0.0;
    const char* begin = body.data();
    const char* end = body.data() + body.size();
    const auto [stop, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    if (stop != end) return {0.0, kInvalid};
    if (ec == std::errc::result_out_of_range) {
        value = overflows(body) ? inf : 0.0;
    } else if (ec != std::errc()) {
        return {0.0, kInvalid};
    }
    return {negative ? -value : value, nullptr};
}

VectorReading<3> read_vector3(std::string_view text) { return read_vector<3>(text); }
VectorReading<4> read_vector4(std::string_view text) { return read_vector<4>(text); }

}  // namespace morvek::urdf
