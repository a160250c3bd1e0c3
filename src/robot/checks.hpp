// The checks of numbers that every entry makes: all values finite, and a slice's length, then its values.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>

#include "robot/errors.hpp"

namespace morvek {

// Whether every value is finite. x − x is 0 for a finite x and NaN for an infinite or NaN one, so the sums are 0
// exactly when all are; two sums, so that the additions do not wait on each other. (This needs the engine built
// without -ffinite-math-only, which would take x − x for 0.)
inline bool all_finite(std::span<const double> values) {
    double even = 0.0, odd = 0.0;
    std::size_t i = 0;
    for (; i + 1 < values.size(); i += 2) {
        even += values[i] - values[i];
        odd += values[i + 1] - values[i + 1];
    }
    if (i < values.size()) even += values[i] - values[i];
    return even + odd == 0.0;
}

template <class Derived>
bool all_finite(const Eigen::PlainObjectBase<Derived>& values) {
    return all_finite(std::span<const double>(values.data(), static_cast<std::size_t>(values.size())));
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

}  // namespace morvek
