// Model construction below the file layer: from URDF text already in memory, and the identifier draw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "robot/model.hpp"

namespace morvek {

// Everything `load_urdf_model` does after reading the file: reads the URDF text (any bytes are safe; files
// are checked for UTF-8 before), checks the tree, converts and numbers links and joints, and draws a model
// identifier from the process-wide counter when every check passed.
Result<std::shared_ptr<const RobotModel>> build_model_from_urdf_text(std::string_view urdf_text);

// Fetches the counter's value and adds 1, atomically. A fetched 0 means the counter has run through all
// 2^64 values: an internal failure "robot model identifier overflow".
std::uint64_t draw_model_id(std::atomic<std::uint64_t>& counter);

}  // namespace morvek
