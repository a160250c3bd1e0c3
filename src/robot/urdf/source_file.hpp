// Reads a URDF file whole, as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>

#include "robot/errors.hpp"

namespace morvek::urdf {

// The file's bytes, read at once and closed again. Fails with `Urdf`: the operating system's error text when
// the file cannot be opened or read (a directory included), "stream did not contain valid UTF-8" when the
// bytes are not UTF-8.
Result<std::string> read_urdf_file(const std::filesystem::path& path);

}  // namespace morvek::urdf
