/*
 * Checks that bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above
 * U+10FFFF and no truncated sequence.
 */
#include "robot/urdf/utf8.hpp"

namespace morvek::urdf {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    auto continuation = [&](const unsigned char* at) { return at < end && (*at & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        // Only the second byte's range depends on the lead byte; any later bytes are plain
        // continuation bytes.
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;   // overlong
            if (b0 == 0xED) high = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;   // overlong
            if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            // Stray continuation bytes 80–BF and the lead bytes C0, C1 and F5–FF land here.
            return false;
        }
        // ED A0 80, a surrogate, fails here because A0 is above 9F. A lead byte at the very end
        // also fails.
        if (p + 1 >= end || p[1] < low || p[1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (!continuation(p + k)) return false;
        }
        p += length;
    }
    return true;
}

}  // namespace morvek::urdf
