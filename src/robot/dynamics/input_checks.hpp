// Checks of input and output slices shared by the dynamics entries.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "robot/errors.hpp"

namespace morvek::dynamics_checks {

inline bool all_finite(std::span<const double> values) {
    for (const double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Length against `expected` (WrongSliceLength), then every value finite (NonFiniteInput), both under `name`.
inline Status check_input(const char* name, std::span<const double> values, std::uint64_t expected) {
    if (values.size() != expected) return wrong_length(name, expected, values.size());
    if (!all_finite(values)) return non_finite(name);
    return {};
}

// Length only.
template <class T>
Status check_length(const char* name, std::span<T> values, std::uint64_t expected) {
    if (values.size() != expected) return wrong_length(name, expected, values.size());
    return {};
}

}  // namespace morvek::dynamics_checks
