// Reads a URDF file whole, as UTF-8 text.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "robot/errors.hpp"

namespace morvek::urdf {

// Asked when a signal interrupts a system call of the read (EINTR), and after every 4 MiB read: true goes on
// (retrying an interrupted call), false gives the read up. It runs the caller's own signal handling; an
// empty one always goes on.
using SignalCheck = std::function<bool()>;

// The file's bytes, read at once and closed again. Fails with `Urdf`: the operating system's error text when
// the file cannot be opened or read (a directory included; "Interrupted system call" when `go_on` gave the
// read up), "stream did not contain valid UTF-8" when the bytes are not UTF-8. A FIFO or pipe is read to its
// end: its open blocks until a writer appears.
Result<std::string> read_urdf_file(const std::filesystem::path& path, const SignalCheck& go_on = {});

}  // namespace morvek::urdf
