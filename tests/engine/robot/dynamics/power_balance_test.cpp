// Power balance along a smooth motion: the power of the generalized forces that inverse dynamics gives (qdᵀτ,
// and for a floating base its wrench against its twist) equals the rate of change of the kinetic plus potential
// energy, plus the power the loads take out. The energy is summed link by link from link poses and twists and
// the links' own mass properties, so it shares no code with the Newton-Euler passes, and its rate of change is
// taken by finite differences in time.
//
// What the balance cannot see: a force that does no work. A body's velocity-product wrench v ×* I v does none
// against v (v · (v ×* I v) = 0), so on a fixed base dropping it whole leaves the balance intact (forward
// dynamics undoing inverse dynamics sees that); on a floating base the balance sees it.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "robot/dynamics/dynamics_fixtures.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/model_queries.hpp"

namespace morvek {
namespace {

constexpr double kGravity = 9.80665;  // along world −Z

// c + a sin(w t + phi), with its first two derivatives.
struct Swing {
    double centre, amplitude, rate, phase;
    double at(double t) const { return centre + amplitude * std::sin(rate * t + phase); }
    double speed(double t) const { return amplitude * rate * std::cos(rate * t + phase); }
    double acceleration(double t) const { return -amplitude * rate * rate * std::sin(rate * t + phase); }
};

// Joint coordinate i swings about 0.3 sin(i), with rates between 0.9 and 2.3 rad/s and its own phase, so no two
// joints move in step.
Swing joint_swing(std::size_t i) {
    const double k = static_cast<double>(i);
    const double rate = 0.9 + 0.23 * static_cast<double>(i % 7), amplitude = 0.5 + 0.05 * static_cast<double>(i % 5);
    return {0.3 * std::sin(k), amplitude, rate, 0.4 * k};
}

Quat to_quat(const Eigen::Quaterniond& q) { return {q.x(), q.y(), q.z(), q.w()}; }
Eigen::Quaterniond to_eigen(const Quat& q) { return {q.w, q.x, q.y, q.z}; }
Vec3 to_vec3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// The robot's state at time t: joints, and for a floating base a pose that travels along three swings and turns
// as R0 · Rz(α(t)) · Rx(β(t)), with its twist and acceleration (world axes, base origin, linear parts those of
// the origin) derived from that motion.
struct State {
    std::vector<double> q, qd, qdd;
    BaseState base;
};

State state_at(std::size_t dofs, double t) {
    State m;
    for (std::size_t i = 0; i < dofs; ++i) {
        const Swing s = joint_swing(i);
        m.q.push_back(s.at(t));
        m.qd.push_back(s.speed(t));
        m.qdd.push_back(s.acceleration(t));
    }
    const Swing alpha{0.2, 0.8, 0.7, 0.1}, beta{-0.3, 0.6, 1.3, 0.5};
    const Swing travel[3] = {{0.1, 0.3, 0.8, 0.0}, {-0.2, 0.2, 1.1, 1.0}, {0.6, 0.1, 1.7, 2.0}};
    const Eigen::Quaterniond r0(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, 2, 3).normalized()));
    const Eigen::Quaterniond rz(Eigen::AngleAxisd(alpha.at(t), Eigen::Vector3d::UnitZ()));
    const Eigen::Quaterniond rx(Eigen::AngleAxisd(beta.at(t), Eigen::Vector3d::UnitX()));
    const Eigen::Vector3d ez = Eigen::Vector3d::UnitZ(), turned_x = rz * Eigen::Vector3d::UnitX();
    const Eigen::Vector3d omega = r0 * (ez * alpha.speed(t) + turned_x * beta.speed(t));
    const Eigen::Vector3d omega_dot = r0 * (ez * alpha.acceleration(t) + turned_x * beta.acceleration(t) +
                                            ez.cross(turned_x) * (alpha.speed(t) * beta.speed(t)));
    Vec3 p, v, a;
    for (int k = 0; k < 3; ++k) {
        p[k] = travel[k].at(t);
        v[k] = travel[k].speed(t);
        a[k] = travel[k].acceleration(t);
    }
    m.base.frame = {to_quat(r0 * rz * rx), p};
    m.base.velocity = {to_vec3(omega), v};
    m.base.acceleration = {to_vec3(omega_dot), a};
    return m;
}

struct Case {
    std::string fixture;
    bool floating;
    std::vector<std::string> loaded_links;  // each gets a constant load
};
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.fixture << (c.floating ? " floating" : " fixed");
    for (const std::string& link : c.loaded_links) *out << ", load on " << link;
}

class PowerBalance : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        model_ = test::load_fixture(GetParam().fixture);
        ASSERT_TRUE(model_);
        core_.emplace(RobotCore::create(model_));
        // A tilted fixed base, so gravity is along no axis of the base.
        const Eigen::AngleAxisd tilt(0.4, Eigen::Vector3d(1, -1, 0.5).normalized());
        if (!GetParam().floating) core_->base_frame = {to_quat(Eigen::Quaterniond(tilt)), Vec3(0.2, -0.1, 0.3)};
        for (std::size_t i = 0; i < GetParam().loaded_links.size(); ++i) {
            const Result<std::uint64_t> link = find_link(*model_, GetParam().loaded_links[i]);
            ASSERT_TRUE(link.ok()) << link.error().message();
            const double s = static_cast<double>(i + 1);
            loads_.push_back({{model_->model_id, *link}, Vec3(0.4 * s, -0.7, 0.2), Vec3(-3.0, 5.0 * s, 8.0)});
        }
        chain_.resize(model_->joint_count());
    }

    const Isometry& base_pose(const State& m) const { return GetParam().floating ? m.base.frame : core_->base_frame; }
    SpatialVector base_twist(const State& m) const {
        return GetParam().floating ? m.base.velocity : SpatialVector{};
    }

    Isometry pose_of(const State& m, std::uint64_t link) {
        const Result<Isometry> pose = compute_link_pose(*model_, base_pose(m), m.q, {model_->model_id, link}, chain_);
        EXPECT_TRUE(pose.ok());
        return *pose;
    }
    // World axes: the link's angular velocity and the velocity of the point `point` (link coordinates).
    SpatialVector twist_of(const State& m, std::uint64_t link, const Vec3& point) {
        const Result<SpatialVector> twist = compute_link_twist(*model_, base_pose(m), base_twist(m), m.q, m.qd,
                                                               {model_->model_id, link}, {Quat{}, point}, chain_);
        EXPECT_TRUE(twist.ok());
        return *twist;
    }

    // Kinetic plus potential energy: per link ½ m |v_c|² + ½ ωᵀ I_c ω (ω in link axes) + m g z_c.
    double energy(double t) {
        const State m = state_at(model_->dof_count(), t);
        double total = 0.0;
        for (std::uint64_t k = 0; k < model_->link_count(); ++k) {
            const Link& link = model_->links[k];
            const Isometry pose = pose_of(m, k);
            const SpatialVector twist = twist_of(m, k, link.com);
            const Eigen::Vector3d omega = to_eigen(pose.rotation).conjugate() * twist.angular;
            const Eigen::Vector3d com = to_eigen(pose.rotation) * link.com + pose.translation;
            total += 0.5 * link.mass * twist.linear.squaredNorm() + 0.5 * omega.dot(link.inertia_com * omega) +
                     link.mass * kGravity * com.z();
        }
        return total;
    }

    // The power of the generalized forces, and the scale of its terms.
    std::pair<double, double> input_power(double t) {
        const State m = state_at(model_->dof_count(), t);
        const std::size_t n = model_->dof_count(), base = GetParam().floating ? 6 : 0;
        std::vector<double> tau(base + n);
        const Status done = GetParam().floating
                                ? compute_inverse_dynamics_floating(*core_, m.base, m.q, m.qd, m.qdd, loads_, tau)
                                : compute_inverse_dynamics_fixed(*core_, m.q, m.qd, m.qdd, loads_, tau);
        EXPECT_TRUE(done.ok()) << done.error().message();
        std::vector<double> speeds;
        if (GetParam().floating) {
            for (int k = 0; k < 3; ++k) speeds.push_back(m.base.velocity.angular[k]);
            for (int k = 0; k < 3; ++k) speeds.push_back(m.base.velocity.linear[k]);
        }
        speeds.insert(speeds.end(), m.qd.begin(), m.qd.end());
        double power = 0.0, scale = 0.0;
        for (std::size_t i = 0; i < tau.size(); ++i) {
            power += speeds[i] * tau[i];
            scale += std::abs(speeds[i] * tau[i]);
        }
        return {power, scale};
    }

    // What the loads take out: each load (link axes, torque about the link origin) against the link's twist
    // at its origin in link axes.
    double load_power(double t) {
        const State m = state_at(model_->dof_count(), t);
        double power = 0.0;
        for (const LoadRecord& load : loads_) {
            const Eigen::Quaterniond to_link = to_eigen(pose_of(m, load.link.link_index).rotation).conjugate();
            const SpatialVector twist = twist_of(m, load.link.link_index, Vec3::Zero());
            power += (to_link * twist.angular).dot(load.torque) + (to_link * twist.linear).dot(load.force);
        }
        return power;
    }

    std::shared_ptr<const RobotModel> model_;
    std::optional<RobotCore> core_;
    std::vector<LoadRecord> loads_;
    std::vector<std::uint64_t> chain_;
};

TEST_P(PowerBalance, ForcesPowerTheEnergyAndTheLoads) {
    // dE/dt by the fourth-order central difference: at this step the balance holds to 2e-11 of the power's
    // scale; a sign flipped in a velocity-product term breaks it by 1e-4 to 1e-1.
    const double h = 1e-3;
    for (const double t : {0.0, 0.37, 0.81, 1.3, 2.9}) {
        SCOPED_TRACE("t = " + std::to_string(t));
        const double rate =
            (energy(t - 2 * h) - 8 * energy(t - h) + 8 * energy(t + h) - energy(t + 2 * h)) / (12 * h);
        const auto [power, scale] = input_power(t);
        const double loads = load_power(t);
        EXPECT_TRUE(test::near(power, rate + loads, 1e-9 * (scale + std::abs(loads))))
            << "power in " << power << ", energy rate " << rate << ", loads " << loads;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PowerBalance,
    ::testing::Values(Case{"arm7.urdf", false, {}}, Case{"arm7.urdf", false, {"flange", "elbow"}},
                      Case{"quadruped.urdf", true, {}}, Case{"quadruped.urdf", true, {"fl_foot", "hr_shank", "torso"}},
                      Case{"humanoid.urdf", true, {}}, Case{"humanoid.urdf", true, {"left_hand", "chest"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.fixture.substr(0, info.param.fixture.find('.'));
        name += info.param.floating ? "Floating" : "Fixed";
        if (!info.param.loaded_links.empty()) name += "WithLoads";
        return name;
    });

}  // namespace
}  // namespace morvek
