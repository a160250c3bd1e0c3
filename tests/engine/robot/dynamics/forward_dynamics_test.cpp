/*
 * Tests compute_forward_dynamics on fixed and floating bases. It runs inverse dynamics and checks
 * that forward dynamics gives back the accelerations, it checks a gravity-only result against the
 * mass matrix, it checks invariances, and it checks how singular, overflowing and malformed inputs
 * are reported. fixed_forward and floating_forward wrap the call: they prefill out with NaN so
 * that unwritten entries stay visible, and they record a failure when the status is bad. Floating
 * calls take n + 6 forces and produce base entries first, then joints. The error tests check the
 * kind or message, the DOF that is reported, and whether out was left NaN, zeroed or partly
 * written.
 */
#include "robot/dynamics/forward_dynamics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/dynamics/dynamics_fixtures.hpp"

namespace morvek {
namespace {

using test::Random;

// Used as the fill value for out, so a test can tell an untouched entry from a computed one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passes false for the floating flag, core.base_frame as the base pose and zero base velocity. It
// still returns out after a failed status, so the caller sees whatever was written, with NaN
// elsewhere.
std::vector<double> fixed_forward(RobotCore& core, const std::vector<double>& q, const std::vector<double>& qd,
                                  const std::vector<double>& forces, const std::vector<LoadRecord>& loads = {}) {
    std::vector<double> out(forces.size(), kNaN);
    Status status = compute_forward_dynamics(*core.model, false, core.base_frame, SpatialVector::zero(), q, qd, forces,
                                             loads, core.workspace, out);
    EXPECT_TRUE(status.ok()) << status.error().message();
    return out;
}

// out is sized to forces, which floating callers make n + 6 long, so the result holds base entries
// followed by joint entries.
std::vector<double> floating_forward(RobotCore& core, const BaseState& base, const std::vector<double>& q,
                                     const std::vector<double>& qd, const std::vector<double>& forces,
                                     const std::vector<LoadRecord>& loads = {}) {
    std::vector<double> out(forces.size(), kNaN);
    Status status = compute_forward_dynamics(*core.model, true, base.frame, base.velocity, q, qd, forces, loads,
                                             core.workspace, out);
    EXPECT_TRUE(status.ok()) << status.error().message();
    return out;
}

// Parameterized over the fixture file names in test::kDynamicsFixtures.
class ForwardDynamicsOnFixture : public ::testing::TestWithParam<std::string> {};

// For each of five random trials with a random base pose, inverse dynamics turns random q, qd, qdd
// and loads into joint forces. Forward dynamics must return qdd to 1e-8. The fixed seed makes the
// states repeatable.
TEST_P(ForwardDynamicsOnFixture, UndoesFixedBaseInverseDynamics) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(11);
    const std::size_t n = model->dof_count();
    for (int trial = 0; trial < 5; ++trial) {
        core.base_frame = random.pose();
        const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n, 2.0);
        const auto loads = random.loads(*model, 4);
        std::vector<double> forces(n);
        ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, loads, forces).ok());
        EXPECT_TRUE(test::all_near(fixed_forward(core, q, qd, forces, loads), qdd, 1e-8, 1e-8));
    }
}

TEST_P(ForwardDynamicsOnFixture, UndoesFloatingBaseInverseDynamics) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(12);
    const std::size_t n = model->dof_count();
    for (int trial = 0; trial < 5; ++trial) {
        const BaseState base = random.base_state();
        const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n, 2.0);
        const auto loads = random.loads(*model, 4);
        // Six base entries plus n joint entries, the layout that both directions of the floating
        // call share.
        std::vector<double> forces(n + 6);
        ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, loads, forces).ok());
        // The expected vector puts the base part taken from `base` ahead of qdd, in the same order
        // as the floating output.
        EXPECT_TRUE(test::all_near(floating_forward(core, base, q, qd, forces, loads), test::base_then_joints(base, qdd),
                                   1e-8, 1e-8));
    }
}

// At rest with no applied forces the robot falls: qdd = −M⁻¹ g(q).
TEST_P(ForwardDynamicsOnFixture, FixedBaseAtRestFallsUnderGravity) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(13);
    const std::size_t n = model->dof_count();
    core.base_frame = random.pose();
    const auto q = random.vector(n);
    std::vector<double> mass(n * n), gravity(n);
    ASSERT_TRUE(compute_mass_matrix_fixed(core, q, mass).ok());
    ASSERT_TRUE(compute_gravity_fixed(core, q, {}, gravity).ok());
    // An independent reference: a Cholesky solve of the mass matrix against gravity, which relies
    // on the mass matrix being positive definite.
    const Eigen::VectorXd expected =
        -test::as_matrix(mass, n).llt().solve(Eigen::Map<const Eigen::VectorXd>(gravity.data(), n));
    // Zero qd and zero forces leave gravity as the only term.
    const auto qdd = fixed_forward(core, q, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0));
    EXPECT_TRUE(test::all_near(qdd, expected, 1e-8, 1e-8));
}

// The base's position and linear velocity do not change any acceleration.
TEST_P(ForwardDynamicsOnFixture, FloatingBaseIgnoresBaseTranslationAndLinearVelocity) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(14);
    const std::size_t n = model->dof_count();
    // Only the translation and linear velocity are changed below; orientation and angular velocity
    // keep their random values, because those do affect the result.
    BaseState base = random.base_state();
    const auto q = random.vector(n), qd = random.vector(n), forces = random.vector(n + 6, 5.0);
    const auto loads = random.loads(*model, 3);
    const auto reference = floating_forward(core, base, q, qd, forces, loads);
    base.frame.translation = Vec3(40.0, -7.0, 3.0);
    base.velocity.linear = Vec3(5.0, 2.0, -9.0);
    EXPECT_TRUE(test::all_near(floating_forward(core, base, q, qd, forces, loads), reference, 1e-9, 1e-9));
}

// Names each instance by the fixture file name up to its first '.', so "arm7.urdf" becomes "arm7".
INSTANTIATE_TEST_SUITE_P(Fixtures, ForwardDynamicsOnFixture, ::testing::ValuesIn(test::kDynamicsFixtures),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

// One link with an offset, tilted inertial and no joints: the floating result has six entries and
// the fixed result has none.
constexpr const char* kSingleLink = R"(<robot name="single">
  <link name="body">
    <inertial><origin xyz="0.1 -0.2 0.05" rpy="0.3 0.2 0.1"/><mass value="2"/>
      <inertia ixx="0.3" ixy="0.01" ixz="0" iyy="0.2" iyz="0.02" izz="0.4"/></inertial>
  </link>
</robot>)";

// Whatever the random pose, and despite the offset, rotated inertia, only the last of the six
// entries is nonzero, and it equals -kGravity.
TEST(ForwardDynamics, FloatingSingleLinkFallsFreely) {
    auto model = test::load_text(kSingleLink);
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(15);
    BaseState base;
    base.frame = random.pose();
    const auto out = floating_forward(core, base, {}, {}, std::vector<double>(6, 0.0));
    EXPECT_TRUE(test::all_near(out, std::vector<double>{0, 0, 0, 0, 0, -kGravity}, 1e-12));
}

// With zero DOF, empty q, qd and forces are valid and the fixed-base result is empty.
TEST(ForwardDynamics, ModelWithoutJointsTakesEmptyArraysOnAFixedBase) {
    auto model = test::load_text(kSingleLink);
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    EXPECT_TRUE(fixed_forward(core, {}, {}, {}).empty());
}

// Zero rotational inertia leaves the 6×6 base inertia with rank three.
TEST(ForwardDynamics, FloatingLinkWithoutRotationalInertiaIsSingularAndLeavesZeros) {
    auto model = test::load_text(R"(<robot name="point">
  <link name="point"><inertial><mass value="1"/><inertia ixx="0" ixy="0" ixz="0" iyy="0" iyz="0" izz="0"/></inertial></link>
</robot>)");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    std::vector<double> out(6, kNaN);
    Status status = compute_forward_dynamics(*model, true, Isometry::identity(), SpatialVector::zero(), {}, {},
                                             std::vector<double>(6, 0.0), {}, core.workspace, out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::ForwardDynamicsSingularBaseInertia);
    // On a singular base inertia, out ends up all zeros rather than left NaN, unlike the
    // singular-joint case further down.
    EXPECT_EQ(out, std::vector<double>(6, 0.0));
}

// On a fixed base the root is held by the base, so a load on it must leave the result exactly
// equal. On a floating base it must shift entry 5 by more than 0.1.
TEST(ForwardDynamics, LoadOnTheRootMovesOnlyAFloatingBase) {
    auto model = test::load_fixture("quadruped.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(16);
    const std::size_t n = model->dof_count();
    const auto q = random.vector(n), qd = random.vector(n);
    // The load targets link index 0 of this model, paired with this model's own model_id.
    const std::vector<LoadRecord> root_load{{{model->model_id, 0}, Vec3(1, 2, 3), Vec3(-20, 5, 8)}};

    const auto fixed_forces = random.vector(n);
    EXPECT_EQ(fixed_forward(core, q, qd, fixed_forces, root_load), fixed_forward(core, q, qd, fixed_forces));

    const BaseState base = random.base_state();
    const auto forces = random.vector(n + 6);
    const auto loaded = floating_forward(core, base, q, qd, forces, root_load);
    const auto free = floating_forward(core, base, q, qd, forces);
    EXPECT_GT(std::abs(loaded[5] - free[5]), 0.1);
}

// Two legs off one hip: the second leg's foot has no mass, so its knee has nothing to move.
constexpr const char* kMasslessBranches = R"(<robot name="branches">
  <link name="hip"><inertial><mass value="3"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>
  <link name="thigh_a"><inertial><mass value="1"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="shin_a"/>
  <link name="thigh_b"><inertial><mass value="1"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="shin_b"/>
  <joint name="hip_a" type="revolute"><parent link="hip"/><child link="thigh_a"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="hip_b" type="revolute"><parent link="hip"/><child link="thigh_b"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="knee_a" type="revolute"><parent link="thigh_a"/><child link="shin_a"/><origin xyz="0 0 -0.3"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="knee_b" type="prismatic"><parent link="thigh_b"/><child link="shin_b"/><origin xyz="0 0 -0.3"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
</robot>)";

TEST(ForwardDynamics, MasslessMovableSubtreeIsSingularAtTheLastSuchJoint) {
    auto model = test::load_text(kMasslessBranches);
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    for (const bool floating : {false, true}) {
        // Four joints, plus six base entries when floating.
        const std::size_t size = floating ? 10 : 4;
        std::vector<double> out(size, kNaN);
        Status status = compute_forward_dynamics(*model, floating, Isometry::identity(), SpatialVector::zero(),
                                                 std::vector<double>(4, 0.1), std::vector<double>(4, 0.0),
                                                 std::vector<double>(size, 0.0), {}, core.workspace, out);
        ASSERT_FALSE(status.ok());
        ASSERT_EQ(status.error().kind(), ErrorKind::ForwardDynamicsSingularJointInertia);
        // Both knees are massless; the later one in tree order (DOF 3) is found first, never shifted by 6.
        EXPECT_EQ(status.error().get_if<errors::ForwardDynamicsSingularJointInertia>()->joint_index, 3u);
        // Only out[0] is checked; a NaN there shows that out was not written before the refusal.
        EXPECT_TRUE(std::isnan(out[0])) << "out must be untouched";
    }
}

// Two coaxial revolute joints, then a slider that carries all the mass.
constexpr const char* kCoaxial = R"(<robot name="coaxial">
  <link name="l0"/><link name="l1"/><link name="l2"/>
  <link name="l3"><inertial><origin xyz="0.0286 0.228 -0.026"/><mass value="1.99"/>
    <inertia ixx="0.000265" ixy="0" ixz="0" iyy="0.000416" iyz="0" izz="0.000157"/></inertial></link>
  <joint name="j1" type="revolute"><parent link="l0"/><child link="l1"/><axis xyz="1 0 0"/>
    <limit lower="-3.01" upper="-0.0861" effort="10" velocity="3"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/><axis xyz="-1 0 0"/>
    <limit lower="-1.5" upper="0.404" effort="10" velocity="3"/></joint>
  <joint name="j3" type="prismatic"><parent link="l2"/><child link="l3"/><axis xyz="0 -1 0"/>
    <limit lower="0.109" upper="0.131" effort="10" velocity="3"/></joint>
</robot>)";

// Two parallel sliders, a light link on a joint of its own below them and a heavy load far off.
constexpr const char* kLoadedSliders = R"(<robot name="loaded">
  <link name="base"><inertial><mass value="5"/>
    <inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>
  <link name="carriage"/><link name="arm"/>
  <link name="hand"><inertial><mass value="1e-6"/>
    <inertia ixx="1e-9" ixy="0" ixz="0" iyy="1e-9" iyz="0" izz="1e-9"/></inertial></link>
  <link name="load"><inertial><origin xyz="0.6 -0.7 0.5"/><mass value="70"/>
    <inertia ixx="1.5" ixy="0" ixz="0" iyy="1.5" iyz="0" izz="1.5"/></inertial></link>
  <joint name="a" type="prismatic"><parent link="base"/><child link="carriage"/>
    <axis xyz="0 0 1"/><limit velocity="1"/></joint>
  <joint name="b" type="prismatic"><parent link="carriage"/><child link="arm"/>
    <origin xyz="0.4 0.8 0.9"/><axis xyz="0 0 -1"/><limit velocity="1"/></joint>
  <joint name="wrist" type="revolute"><parent link="arm"/><child link="hand"/>
    <origin xyz="0 0.1 -1" rpy="0.5 0.3 -0.5"/><axis xyz="0.6 0 0.8"/><limit velocity="1"/></joint>
  <joint name="slide" type="prismatic"><parent link="hand"/><child link="load"/>
    <origin xyz="1.5 -0.9 0.2"/><axis xyz="1 0 0"/><limit velocity="1"/></joint>
</robot>)";

// Robots whose mass matrix is singular in every posture, and the DOF that forward dynamics reports: a motion that
// moves no mass leaves a pivot made of rounding, whose sign is a matter of chance.
struct SingularRobot {
    // Printed in failure messages.
    const char* name;
    const char* urdf;
    // The DOF that ForwardDynamicsSingularJointInertia must report as joint_index.
    std::size_t dof;
};
// Most robots expect DOF 0. The point mass on its joint's axis expects DOF 1, the spinning joint
// itself.
const SingularRobot kSingularRobots[] = {
    {"coaxial revolute joints with nothing between them", kCoaxial, 0},
    // The second slider's frame is turned a quarter about z, so that its axis is the first one's.
    {"parallel sliders with nothing between them", R"(<robot name="sliders">
  <link name="base"/><link name="carriage"/>
  <link name="arm"><inertial><origin xyz="0.1 0.05 -0.2"/><mass value="2.5"/>
    <inertia ixx="0.02" ixy="0" ixz="0" iyy="0.03" iyz="0" izz="0.01"/></inertial></link>
  <link name="hand"><inertial><origin xyz="0 0.04 0"/><mass value="0.4"/>
    <inertia ixx="0.001" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.001"/></inertial></link>
  <joint name="a" type="prismatic"><parent link="base"/><child link="carriage"/>
    <origin xyz="0.2 -0.1 0.3" rpy="0.4 -0.3 0.2"/><axis xyz="0.6 0.8 0"/><limit velocity="1"/></joint>
  <joint name="b" type="prismatic"><parent link="carriage"/><child link="arm"/>
    <origin xyz="0.15 0.3 -0.05" rpy="0 0 1.5707963267948966"/><axis xyz="0.8 -0.6 0"/><limit velocity="1"/></joint>
  <joint name="wrist" type="revolute"><parent link="arm"/><child link="hand"/>
    <origin xyz="0 0 -0.4"/><axis xyz="0 0.6 0.8"/><limit velocity="1"/></joint>
</robot>)", 0},
    {"parallel sliders with nothing between them, under a heavy load", kLoadedSliders, 0},
    // Six joints already move the tool every way, so what they pass to the first joint is rounding throughout.
    {"seven joints moving one body", R"(<robot name="seven">
  <link name="base"/><link name="l1"/><link name="l2"/><link name="l3"/><link name="l4"/><link name="l5"/><link name="l6"/>
  <link name="tool"><inertial><origin xyz="0.03 -0.02 0.08" rpy="0.2 0.1 -0.3"/><mass value="1.5"/>
    <inertia ixx="0.012" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.015"/></inertial></link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/>
    <origin xyz="0.05 0 0.2" rpy="0.3 0 0"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="j3" type="prismatic"><parent link="l2"/><child link="l3"/>
    <origin xyz="0 0.1 0.3" rpy="0 -0.4 0.2"/><axis xyz="0.6 0 0.8"/><limit velocity="1"/></joint>
  <joint name="j4" type="revolute"><parent link="l3"/><child link="l4"/>
    <origin xyz="0.2 0 0.1" rpy="0.5 0.2 0"/><axis xyz="1 0 0"/><limit velocity="1"/></joint>
  <joint name="j5" type="revolute"><parent link="l4"/><child link="l5"/>
    <origin xyz="0 -0.15 0.25" rpy="0 0.7 -0.3"/><axis xyz="0 0.8 0.6"/><limit velocity="1"/></joint>
  <joint name="j6" type="revolute"><parent link="l5"/><child link="l6"/>
    <origin xyz="0.1 0.1 0" rpy="-0.6 0 0.4"/><axis xyz="0.48 0.6 0.64"/><limit velocity="1"/></joint>
  <joint name="j7" type="revolute"><parent link="l6"/><child link="tool"/>
    <origin xyz="0 0 0.12" rpy="0.1 0.9 0"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
</robot>)", 0},
    // A point mass goes only three ways, and three joints already move it every way it goes.
    {"four joints moving a point mass", R"(<robot name="four">
  <link name="base"/><link name="l1"/><link name="l2"/><link name="l3"/>
  <link name="bob"><inertial><origin xyz="0.05 0.1 -0.2"/><mass value="2"/>
    <inertia ixx="0" ixy="0" ixz="0" iyy="0" iyz="0" izz="0"/></inertial></link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/>
    <origin xyz="0.1 0 0.2" rpy="0.3 0 0"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="j3" type="prismatic"><parent link="l2"/><child link="l3"/>
    <origin xyz="0 0.1 0.3" rpy="0 -0.4 0.2"/><axis xyz="0.6 0 0.8"/><limit velocity="1"/></joint>
  <joint name="j4" type="revolute"><parent link="l3"/><child link="bob"/>
    <origin xyz="0.2 0 0.1" rpy="0.5 0.2 0"/><axis xyz="1 0 0"/><limit velocity="1"/></joint>
</robot>)", 0},
    {"point mass on its joint's axis", R"(<robot name="bob">
  <link name="base"/>
  <link name="upper"><inertial><origin xyz="0 0 0.2"/><mass value="3"/>
    <inertia ixx="0.04" ixy="0" ixz="0" iyy="0.04" iyz="0" izz="0.01"/></inertial></link>
  <link name="bob"><inertial><origin xyz="0.18 0 0.24"/><mass value="2"/>
    <inertia ixx="0" ixy="0" ixz="0" iyy="0" iyz="0" izz="0"/></inertial></link>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="spin" type="revolute"><parent link="upper"/><child link="bob"/>
    <origin xyz="0 0 0.4"/><axis xyz="0.6 0 0.8"/><limit velocity="1"/></joint>
</robot>)", 1},
};

// Each robot is tried in 3000 random states, on a fixed and on a floating base. A state counts
// only when it is refused with the expected DOF and out left NaN, so a single state whose
// rounding-sized pivot happens to be positive makes the test fail.
TEST(ForwardDynamics, RoundingSizedPivotIsSingularInEveryPosture) {
    constexpr int kStates = 3000;
    for (const SingularRobot& robot : kSingularRobots) {
        auto model = test::load_text(robot.urdf);
        ASSERT_TRUE(model) << robot.name;
        RobotCore core = RobotCore::create(model);
        Random random(21);
        const std::size_t n = model->dof_count();
        for (const bool floating : {false, true}) {
            const std::size_t size = n + (floating ? 6 : 0);
            int refused = 0;
            for (int state = 0; state < kStates; ++state) {
                const BaseState base = random.base_state();
                const auto q = random.vector(n, 3.2), qd = random.vector(n), forces = random.vector(size);
                std::vector<double> out(size, kNaN);
                Status status = compute_forward_dynamics(*model, floating, base.frame,
                                                         floating ? base.velocity : SpatialVector::zero(), q, qd,
                                                         forces, {}, core.workspace, out);
                const auto* singular =
                    status.ok() ? nullptr : status.error().get_if<errors::ForwardDynamicsSingularJointInertia>();
                // An ok status, a different error kind or a different DOF all leave `singular`
                // mismatched, and the state is not counted.
                if (singular != nullptr && singular->joint_index == robot.dof && std::isnan(out[0])) ++refused;
            }
            EXPECT_EQ(refused, kStates) << robot.name << (floating ? ", floating" : ", fixed");
        }
    }
}

// A link of 1e-6 kg and 1e-9 kg m²: light, not singular.
constexpr const char* kFeather = R"(<inertial><origin xyz="0.01 0.02 -0.01" rpy="0.3 0.2 0.1"/><mass value="1e-6"/>
      <inertia ixx="1e-9" ixy="0" ixz="0" iyy="1e-9" iyz="0" izz="1e-9"/></inertial>)";

// `urdf` with the link written <link name="`name`"/> given `inertial`.
std::string with_inertial(std::string urdf, const std::string& name, const std::string& inertial) {
    const std::string empty = "<link name=\"" + name + "\"/>";
    const std::size_t at = urdf.find(empty);
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return urdf;
    return urdf.replace(at, empty.size(), "<link name=\"" + name + "\">" + inertial + "</link>");
}

// Forward dynamics computes in every one of `states` postures and gives back the accelerations that inverse
// dynamics was given, fixed and floating.
void expect_undoes_inverse_dynamics(const std::string& urdf, int states, unsigned seed, double tolerance) {
    auto model = test::load_text(urdf);
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(seed);
    const std::size_t n = model->dof_count();
    for (int state = 0; state < states; ++state) {
        core.base_frame = random.pose();
        const BaseState base = random.base_state();
        const auto q = random.vector(n, 3.2), qd = random.vector(n), qdd = random.vector(n, 2.0);
        std::vector<double> forces(n), floating_forces(n + 6);
        ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, {}, forces).ok());
        ASSERT_TRUE(test::all_near(fixed_forward(core, q, qd, forces), qdd, tolerance, tolerance))
            << model->name << ", state " << state;
        ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, {}, floating_forces).ok());
        ASSERT_TRUE(test::all_near(floating_forward(core, base, q, qd, floating_forces),
                                   test::base_then_joints(base, qdd), tolerance, tolerance))
            << model->name << ", floating, state " << state;
    }
}

// On its own joint, alone and at the tip of an arm.
TEST(ForwardDynamics, LightLinkOnItsOwnJointIsNotSingular) {
    // A feather link alone on one joint above a massive base.
    const std::string alone = std::string(R"(<robot name="alone">
  <link name="base"><inertial><mass value="2"/><inertia ixx="0.02" ixy="0" ixz="0" iyy="0.03" iyz="0" izz="0.04"/></inertial></link>
  <link name="feather">)") + kFeather + R"(</link>
  <joint name="j" type="revolute"><parent link="base"/><child link="feather"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0.6 0.8"/><limit velocity="1"/></joint>
</robot>)";
    // The same feather as the last link of a three-joint arm.
    const std::string tip = std::string(R"(<robot name="tip">
  <link name="base"><inertial><mass value="5"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>
  <link name="upper"><inertial><origin xyz="0 0 0.2"/><mass value="3"/><inertia ixx="0.04" ixy="0" ixz="0" iyy="0.04" iyz="0" izz="0.01"/></inertial></link>
  <link name="lower"><inertial><origin xyz="0.15 0 0"/><mass value="1.5"/><inertia ixx="0.005" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.02"/></inertial></link>
  <link name="feather">)") + kFeather + R"(</link>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
  <joint name="elbow" type="revolute"><parent link="upper"/><child link="lower"/>
    <origin xyz="0 0 0.4" rpy="0.2 0 0"/><axis xyz="0 1 0"/><limit velocity="1"/></joint>
  <joint name="wrist" type="revolute"><parent link="lower"/><child link="feather"/>
    <origin xyz="0.3 0 0"/><axis xyz="0.8 0 0.6"/><limit velocity="1"/></joint>
</robot>)";
    // 200 states and a tight 1e-8 tolerance, because here the feather's pivot is its own and not
    // rounding.
    for (const std::string& urdf : {alone, tip}) expect_undoes_inverse_dynamics(urdf, 200, 22, 1e-8);
}

// The coaxial joints and the loaded sliders with a light link between each pair: the pivot that the link leaves is
// small next to the inertias below it, but it is the link's own, far above their rounding.
TEST(ForwardDynamics, LightLinkBetweenCoaxialJointsOrParallelSlidersIsNotSingular) {
    // A root with a mass of its own, so that the floating base has an inertia to be solved for.
    constexpr const char* kRoot =
        R"(<inertial><mass value="2"/><inertia ixx="0.02" ixy="0" ixz="0" iyy="0.03" iyz="0" izz="0.04"/></inertial>)";
    // l0 gets a root mass so the floating base is solvable, and l1 gets the feather, placing it
    // between coaxial joints j1 and j2.
    const std::string coaxial = with_inertial(with_inertial(kCoaxial, "l0", kRoot), "l1", kFeather);
    // The feather goes on carriage, between parallel sliders a and b; the 70 kg load stays below
    // them.
    const std::string sliders = with_inertial(kLoadedSliders, "carriage", kFeather);
    // The light link's motion rests on its pivot alone, some 1e-8 of the inertias around it, and the accelerations
    // come out as well as that conditioning lets them.
    for (const std::string& urdf : {coaxial, sliders}) expect_undoes_inverse_dynamics(urdf, 3000, 23, 1e-4);
}

// A link of 1 kg whose centre of mass is 1e160 m from its joint's frame, which turns about `axis`.
std::shared_ptr<const RobotModel> far_link(const std::string& axis) {
    // The axis string is spliced into the joint element, so the same link can be tested turning
    // about different axes.
    return test::load_text(R"(<robot name="heavy">
  <link name="base"/>
  <link name="arm"><inertial><origin xyz="1e160 0 0"/><mass value="1"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>
  <joint name="j" type="revolute"><parent link="base"/><child link="arm"/><axis xyz=")" +
                           axis + R"("/><limit velocity="1"/></joint>
</robot>)");
}

// Turning about z with the centre of mass 1e160 along x, the parallel-axis term is about 1 ·
// (1e160)² = 1e320, which overflows to infinity. The call reports a numerical failure and writes
// nothing to out.
TEST(ForwardDynamics, OverflowingArticulatedInertiaIsANumericalFailure) {
    auto model = far_link("0 0 1");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    std::vector<double> out(1, kNaN);
    Status status = compute_forward_dynamics(*model, false, Isometry::identity(), SpatialVector::zero(), {{0.0}},
                                             {{0.0}}, {{0.0}}, {}, core.workspace, out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "numerical failure in joint articulated inertia");
    EXPECT_TRUE(std::isnan(out[0]));
}

// Turning about the axis through its centre of mass, the link's inertia about the other two axes overflows but D does
// not: there is no finite scale for rounding to be measured against, and D only has to be positive.
TEST(ForwardDynamics, OverflowedInertiaAwayFromTheAxisNeedsOnlyAPositivePivot) {
    auto model = far_link("1 0 0");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    // The centre of mass lies on the x axis, so the inertia about that axis is ixx = 1 and the
    // force 0.5 gives an acceleration of 0.5 / 1 = 0.5 exactly.
    EXPECT_EQ(fixed_forward(core, {0.0}, {0.0}, {0.5}), std::vector<double>{0.5});
}

// Two sibling joints on a fixed base: the first is ordinary, the second has a nearly weightless child and a
// force large enough to make its acceleration overflow.
TEST(ForwardDynamics, OverflowingJointAccelerationKeepsEarlierJointsAndZeroesTheRest) {
    // Joint b's child has zero mass and izz = 1e-300, so a force of 1e10 gives 1e10 / 1e-300 =
    // 1e310, which is beyond double range.
    auto model = test::load_text(R"(<robot name="siblings">
  <link name="base"/>
  <link name="normal"><inertial><origin xyz="0.2 0 0"/><mass value="1"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <link name="feather"><inertial><mass value="0"/><inertia ixx="0" ixy="0" ixz="0" iyy="0" iyz="0" izz="1e-300"/></inertial></link>
  <link name="after"><inertial><mass value="1"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <joint name="a" type="revolute"><parent link="base"/><child link="normal"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
  <joint name="b" type="revolute"><parent link="base"/><child link="feather"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
  <joint name="c" type="revolute"><parent link="base"/><child link="after"/><axis xyz="0 0 1"/><limit velocity="1"/></joint>
</robot>)");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    std::vector<double> out(3, kNaN);
    Status status = compute_forward_dynamics(*model, false, Isometry::identity(), SpatialVector::zero(),
                                             std::vector<double>(3, 0.0), std::vector<double>(3, 0.0),
                                             std::vector<double>{0.5, 1e10, 0.5}, {}, core.workspace, out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "numerical failure in joint acceleration");
    // Joint a's pivot is izz plus m r² = 0.01 + 1 · 0.2² = 0.05, so the acceleration is 0.5 / 0.05
    // = 10.
    EXPECT_NEAR(out[0], 0.5 / (0.01 + 1.0 * 0.04), 1e-12);
    // After the overflow at joint b, both that joint's entry and the later joint c's entry are set
    // to zero, while joint a keeps its value.
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
}

// Checks run in a fixed order and a refused call leaves out untouched.
TEST(ForwardDynamics, RefusesBadInputsInOrder) {
    // arm7 has seven joints, which is the count the expected messages name.
    auto model = test::load_fixture("arm7.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    const std::size_t n = model->dof_count();
    const std::vector<double> good(n, 0.1), good_forces(n, 0.0), floating_forces(n + 6, 0.0);
    std::vector<double> nan_forces = good_forces;
    nan_forces[2] = kNaN;
    std::vector<double> nan_q = good;
    nan_q[n - 1] = std::numeric_limits<double>::infinity();
    // A model_id that is not this model's, so the load's link cannot be resolved.
    const std::vector<LoadRecord> foreign{{{model->model_id + 1000, 1}, Vec3::Zero(), Vec3::Zero()}};

    struct Case {
        const char* what;
        bool floating;
        std::vector<double> q, qd, forces;
        std::size_t out_size;
        std::vector<LoadRecord> loads;
        std::string message;
    };
    // Each case passes exactly one check that the case before it failed, which pins down the
    // order: q length, q values, qd length, qd values, forces length (n or n + 6 by base kind),
    // out length, forces values, and finally loads. For example, "short q" carries empty qd and
    // forces, yet only q is reported.
    const std::vector<Case> cases{
        {"short q", false, std::vector<double>(n - 1), {}, {}, n, {}, "expected 7 elements in q, found 6"},
        {"non-finite q before qd length", false, nan_q, {}, {}, n, {}, "q contains a non-finite value"},
        {"short qd", false, good, {}, good_forces, n, {}, "expected 7 elements in qd, found 0"},
        {"non-finite qd", false, good, nan_q, good_forces, n, {}, "qd contains a non-finite value"},
        {"joint-sized forces on a floating base", true, good, good, good_forces, n, {},
         "expected 13 elements in forward dynamics generalized forces, found 7"},
        {"base-sized forces on a fixed base", false, good, good, floating_forces, n, {},
         "expected 7 elements in forward dynamics generalized forces, found 13"},
        {"out length", false, good, good, good_forces, n + 1, {}, "expected 7 elements in forward dynamics output, found 8"},
        {"forces values after out length", false, good, good, nan_forces, n + 1, {},
         "expected 7 elements in forward dynamics output, found 8"},
        {"forces values before loads", false, good, good, nan_forces, n, foreign,
         "generalized forces contains a non-finite value"},
        {"loads", false, good, good, good_forces, n, foreign, "link identifier does not belong to this robot model"},
    };
    for (const Case& c : cases) {
        std::vector<double> out(c.out_size, kNaN);
        Status status = compute_forward_dynamics(*model, c.floating, Isometry::identity(), SpatialVector::zero(), c.q,
                                                 c.qd, c.forces, c.loads, core.workspace, out);
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.error().message(), c.message) << c.what;
        // Every refusal here, whichever check fires, must leave each element of out as NaN.
        for (double v : out) EXPECT_TRUE(std::isnan(v)) << c.what << ": out was written";
    }
}

// The last link is a point mass 0.1 mm off a yaw axis and 0.3 m along it, so its inertia about that axis
// (about 5e-9) is far below the terms of a parallel-axis sum taken about the link origin; forward dynamics must
// still give back the accelerations that inverse dynamics was given.
TEST(ForwardDynamics, RecoversAccelerationsWithAPointMassNearAJointAxis) {
    auto model = test::load_fixture("offset_point_mass.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(41);
    const std::size_t n = model->dof_count();
    // Keeps the largest absolute error over all 3000 trials and all DOFs, so a single bad posture
    // fails the 1e-9 bound.
    double worst = 0.0;
    for (int trial = 0; trial < 3000; ++trial) {
        const auto q = random.vector(n, 3.0), qd = random.vector(n, 2.0), qdd = random.vector(n, 2.0);
        std::vector<double> forces(n);
        ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, {}, forces).ok());
        const std::vector<double> recovered = fixed_forward(core, q, qd, forces);
        for (std::size_t d = 0; d < n; ++d) worst = std::max(worst, std::abs(recovered[d] - qdd[d]));
    }
    EXPECT_LE(worst, 1e-9);
}

}  // namespace
}  // namespace morvek
