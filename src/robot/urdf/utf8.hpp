// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <string_view>

namespace morvek::urdf {

bool is_valid_utf8(std::string_view bytes);

}  // namespace morvek::urdf
