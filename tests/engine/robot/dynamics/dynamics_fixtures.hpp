// Fixtures shared by the dynamics tests: the robots under tests/data/dynamics, random states and loads, and a
// link Jacobian by finite differences of poses.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "robot/loads.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"
#include "robot/workspace.hpp"
#include "test_support.hpp"

namespace morvek::test {

// arm7: a 7-DoF serial arm (two prismatic joints, a fixed joint mid-chain, a fixed tool flange).
// quadruped: a branched tree of four three-joint legs and a fixed head. humanoid: a 21-DoF tree with arms,
// legs, a neck and fixed end links.
inline const std::vector<std::string> kDynamicsFixtures{"arm7.urdf", "quadruped.urdf", "humanoid.urdf"};

inline std::shared_ptr<const RobotModel> load_fixture(const std::string& name) {
    auto result = load_urdf_model(std::filesystem::path(MORVEK_TEST_DATA_DIR) / "dynamics" / name);
    if (!result.ok()) {
        ADD_FAILURE() << name << ": " << result.error().message();
        return nullptr;
    }
    return std::move(result).value();
}

class Random {
public:
    explicit Random(unsigned seed) : engine_(seed) {}

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
    std::size_t index(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine_); }

    std::vector<double> vector(std::size_t n, double scale = 1.0) {
        std::vector<double> v(n);
        for (double& x : v) x = uniform(-scale, scale);
        return v;
    }
    Vec3 vec3(double scale = 1.0) { return Vec3(uniform(-scale, scale), uniform(-scale, scale), uniform(-scale, scale)); }

    Quat rotation() {
        Eigen::Vector4d v(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
        v.normalize();
        return {v[0], v[1], v[2], v[3]};
    }
    Isometry pose() { return {rotation(), vec3(2.0)}; }

    BaseState base_state() {
        BaseState base;
        base.frame = pose();
        base.velocity = {vec3(), vec3()};
        base.acceleration = {vec3(), vec3(3.0)};
        return base;
    }

    // `count` loads on random links of `model` (link 0 included; a link may get several).
    std::vector<LoadRecord> loads(const RobotModel& model, std::size_t count) {
        std::vector<LoadRecord> records;
        for (std::size_t i = 0; i < count; ++i)
            records.push_back({{model.model_id, index(model.link_count())}, vec3(3.0), vec3(10.0)});
        return records;
    }

private:
    std::mt19937 engine_;
};

inline std::vector<double> subtract(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return d;
}

// world_T_link joint by joint, from the joints as the file gives them: origin, then the turn about the axis or
// the shift along it.
inline Isometry link_pose(const RobotModel& model, const Isometry& world_T_base, const std::vector<double>& q,
                          std::size_t link) {
    std::vector<std::size_t> joints;
    for (std::size_t k = link; k != 0; k = model.joint_parent_link[k - 1]) joints.push_back(k - 1);
    Isometry pose = world_T_base;
    for (auto j = joints.rbegin(); j != joints.rend(); ++j) {
        const Joint& joint = model.joints[*j];
        const double theta = model.joint_dof[*j] ? q[*model.joint_dof[*j]] : 0.0;
        Isometry motion;
        if (joint.kind == JointKind::Revolute) {
            const Vec3 v = joint.axis * std::sin(theta / 2);
            motion.rotation = {v.x(), v.y(), v.z(), std::cos(theta / 2)};
        } else if (joint.kind == JointKind::Prismatic) {
            motion.translation = joint.axis * theta;
        }
        pose = pose * Isometry{joint.origin_rotation, joint.origin_translation} * motion;
    }
    return pose;
}

// The Jacobian of `link` in its own axes at its origin, by central differences of world poses. Columns: with
// `floating`, first the base angular velocity about world x, y, z (about the base origin) and the base linear
// velocity along world x, y, z; then one column per DOF.
inline Eigen::MatrixXd finite_difference_jacobian(const RobotModel& model, const Isometry& world_T_base,
                                                  const std::vector<double>& q, std::size_t link, bool floating) {
    const std::size_t n = model.dof_count();
    const std::size_t base_columns = floating ? 6 : 0;
    const double h = 1e-6;
    const Isometry reference = link_pose(model, world_T_base, q, link);
    const Mat3 r_t = reference.rotation.matrix().transpose();
    Eigen::MatrixXd jacobian(6, base_columns + n);

    auto column = [&](const Isometry& plus, const Isometry& minus) {
        const Mat3 dr = (plus.rotation.matrix() - minus.rotation.matrix()) / (2 * h);
        const Mat3 omega = r_t * dr;  // skew matrix of the angular velocity in link axes
        Vec6 c;
        c << 0.5 * (omega(2, 1) - omega(1, 2)), 0.5 * (omega(0, 2) - omega(2, 0)), 0.5 * (omega(1, 0) - omega(0, 1)),
            r_t * (plus.translation - minus.translation) / (2 * h);
        return c;
    };
    for (std::size_t k = 0; k < base_columns; ++k) {
        Isometry plus = world_T_base;
        Isometry minus = world_T_base;
        if (k < 3) {
            const Vec3 axis = Vec3::Unit(static_cast<Eigen::Index>(k));
            const Quat turn_plus{axis.x() * std::sin(h / 2), axis.y() * std::sin(h / 2), axis.z() * std::sin(h / 2),
                                 std::cos(h / 2)};
            plus.rotation = turn_plus * world_T_base.rotation;
            minus.rotation = turn_plus.conjugate() * world_T_base.rotation;
        } else {
            plus.translation[static_cast<Eigen::Index>(k - 3)] += h;
            minus.translation[static_cast<Eigen::Index>(k - 3)] -= h;
        }
        jacobian.col(static_cast<Eigen::Index>(k)) =
            column(link_pose(model, plus, q, link), link_pose(model, minus, q, link));
    }
    for (std::size_t d = 0; d < n; ++d) {
        std::vector<double> q_plus = q;
        std::vector<double> q_minus = q;
        q_plus[d] += h;
        q_minus[d] -= h;
        jacobian.col(static_cast<Eigen::Index>(base_columns + d)) =
            column(link_pose(model, world_T_base, q_plus, link), link_pose(model, world_T_base, q_minus, link));
    }
    return jacobian;
}

inline Eigen::MatrixXd as_matrix(const std::vector<double>& flat, std::size_t rows) {
    return Eigen::Map<const Eigen::MatrixXd>(flat.data(), static_cast<Eigen::Index>(rows),
                                             static_cast<Eigen::Index>(flat.size() / rows));
}

// The 6 base accelerations of `base`, then `joints`: a floating-base generalized acceleration.
inline std::vector<double> base_then_joints(const BaseState& base, const std::vector<double>& joints) {
    std::vector<double> v;
    for (int k = 0; k < 3; ++k) v.push_back(base.acceleration.angular[k]);
    for (int k = 0; k < 3; ++k) v.push_back(base.acceleration.linear[k]);
    v.insert(v.end(), joints.begin(), joints.end());
    return v;
}

}  // namespace morvek::test
