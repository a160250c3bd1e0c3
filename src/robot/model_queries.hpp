// What callers ask of a loaded model before they compute on it: the index of a link named by its caller, and
// whether the model can move as a floating base.
#pragma once

#include <cstdint>
#include <string_view>

#include "robot/errors.hpp"
#include "robot/model.hpp"

namespace morvek {

// The index of the first link, in model link order, whose name equals `name` byte for byte (no case folding,
// no trimming). Fails with UnknownLink carrying a copy of `name`.
Result<std::uint64_t> find_link(const RobotModel& model, std::string_view name);

// A floating base is driven through its root link's inertia, so the root link must have a mass above zero.
// Fails with InvalidModel "floating-base root link {name} must have positive mass" (zero of either sign, and
// anything not above zero, refused).
Status check_floating_base_root(const RobotModel& model);

}  // namespace morvek
