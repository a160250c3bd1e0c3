/*
 * Shared argument checks of the computation methods: a length mismatch becomes a ValueError naming
 * the other argument; a base state marked unusable re-runs its checks in order (pose first, then
 * engine validation) to raise the failing one's error; a pose is checked and returned with its
 * quaternion normalised.
 */
#include "calculation.hpp"

#include <string>

#include "errors.hpp"
#include "robot/pose_check.hpp"
#include "values.hpp"

namespace morvek::py {

void raise_length_mismatch(const char* other_name) {
    raise_value_error(std::string("q and ") + other_name + " must have the same length");
}

const BaseState& checked_base_state(PyObject* base) {
    const BaseStateValue& value = base_state_value(base);
    if (value.usable) [[likely]] return value.checked;
    // The constructor found it fails a check: raise that check's error.
    if (!pose_is_usable(value.given.frame)) raise_value_error(kBadPoseMessage);
    // The pose passed, so the engine's validation is expected to fail here and supply the error.
    auto validated = validated_base_state(value.given);
    if (!validated) raise_engine_error(std::move(validated).error());
    // Reached only when both checks pass again, which contradicts the unusable mark.
    throw InternalFailure("a base state that passes its checks is marked unusable");
}

Isometry checked_pose(PyObject* pose) {
    const Isometry& given = pose_value(pose);
    if (!pose_is_usable(given)) raise_value_error(kBadPoseMessage);
    return normalise_pose(given);
}

}  // namespace morvek::py
