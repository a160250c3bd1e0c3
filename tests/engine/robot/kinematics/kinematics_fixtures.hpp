// Fixtures and finite-difference helpers shared by the kinematics tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "robot/model.hpp"
#include "robot/spatial.hpp"

namespace morvek::test::kinematics {

// A model from tests/data/kinematics/; the load must succeed.
inline std::shared_ptr<const RobotModel> load_fixture(const std::string& file) {
    auto result = load_urdf_model(std::string(MORVEK_TEST_DATA_DIR) + "/kinematics/" + file);
    if (!result.ok()) {
        ADD_FAILURE() << "loading " << file << " failed: " << result.error().message();
        return nullptr;
    }
    return std::move(result).value();
}

inline std::uint64_t link_index(const RobotModel& model, const std::string& name) {
    for (std::size_t k = 0; k < model.links.size(); ++k)
        if (model.links[k].name == name) return k;
    ADD_FAILURE() << "no link " << name;
    return 0;
}

inline LinkId link_id(const RobotModel& model, const std::string& name) {
    return {model.model_id, link_index(model, name)};
}

inline std::uint64_t dof_of_joint(const RobotModel& model, const std::string& name) {
    for (std::size_t j = 0; j < model.joints.size(); ++j)
        if (model.joints[j].name == name) return model.joint_dof[j].value();
    ADD_FAILURE() << "no joint " << name;
    return 0;
}

// Unit quaternion of the rotation vector `v` (axis times angle).
inline Quat from_rotation_vector(const Vec3& v) {
    const double angle = v.norm();
    if (angle == 0.0) return Quat::identity();
    const Vec3 u = v / angle * std::sin(angle / 2);
    return {u.x(), u.y(), u.z(), std::cos(angle / 2)};
}

inline Isometry make_pose(const Vec3& rotation_vector, const Vec3& translation) {
    return {from_rotation_vector(rotation_vector), translation};
}

// Angular velocity (axes of the frame the rotations map into) from rotations half a step `h` before and after.
inline Vec3 rotation_rate(const Quat& before, const Quat& after, double h) {
    const Quat delta = after * before.conjugate();
    const double sign = delta.w < 0 ? -1.0 : 1.0;
    return sign * 2.0 * delta.vec() / (2.0 * h);
}

// x + t dx, element-wise.
inline std::vector<double> along(std::span<const double> x, std::span<const double> dx, double t) {
    std::vector<double> out(x.begin(), x.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += t * dx[i];
    return out;
}

// Deterministic, irregular numbers in [-scale, scale].
inline std::vector<double> sample(std::size_t n, double scale, int seed) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = scale * std::sin(1.7 * static_cast<double>(i + 1) + 0.9 * seed);
    return out;
}

inline Vec6 column_of(std::span<const double> matrix, std::size_t c) {
    Vec6 v;
    for (int r = 0; r < 6; ++r) v[r] = matrix[6 * c + r];
    return v;
}

}  // namespace morvek::test::kinematics
