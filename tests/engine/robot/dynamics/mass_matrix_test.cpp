/*
 * Checks the mass matrix against inverse dynamics and against bodies worked out by hand. On every
 * fixture, with zero joint and base velocity, inverse dynamics minus the gravity term must equal M
 * times the accelerations, for fixed and floating bases, and M must be exactly symmetric and
 * positive definite. Further tests pin its structure: no coupling across quadruped legs, a
 * prismatic diagonal equal to the moved mass, the 6×6 body block of a robot without DOFs, and
 * which bad input is reported first.
 */
#include "robot/dynamics/mass_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "robot/dynamics/dynamics_fixtures.hpp"
#include "robot/dynamics/newton_euler.hpp"

namespace morvek {
namespace {

using test::Random;

// Outputs start as NaN so that any entry left unwritten fails the symmetry, closeness and
// definiteness checks, and so that a refused call can be shown to have left the buffer alone.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class MassMatrixOnFixture : public ::testing::TestWithParam<std::string> {};

// Symmetry is compared with exact equality, so both triangles must come out bitwise equal; the
// Cholesky factorisation succeeds only when the matrix is positive definite.
void expect_symmetric_positive_definite(const Eigen::MatrixXd& m) {
    EXPECT_EQ(m, m.transpose()) << "not exactly symmetric";
    EXPECT_EQ(m.llt().info(), Eigen::Success) << "not positive definite";
}

// At zero velocity, M · qdd is inverse dynamics minus gravity.
TEST_P(MassMatrixOnFixture, FixedBaseMatchesInverseDynamics) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(31);
    const std::size_t n = model->dof_count();
    for (int trial = 0; trial < 3; ++trial) {
        // Each trial moves the base, which changes the gravity term, yet subtracting that term
        // must still leave M · qdd.
        core.base_frame = random.pose();
        const auto q = random.vector(n), qdd = random.vector(n, 2.0);
        std::vector<double> mass(n * n, kNaN), inverse(n), gravity(n);
        ASSERT_TRUE(compute_mass_matrix_fixed(core, q, mass).ok());
        // Zero qd removes the velocity products and the empty load list keeps loads out, so
        // inverse minus gravity is the inertial part alone.
        ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, std::vector<double>(n, 0.0), qdd, {}, inverse).ok());
        ASSERT_TRUE(compute_gravity_fixed(core, q, {}, gravity).ok());
        const Eigen::MatrixXd m = test::as_matrix(mass, n);
        expect_symmetric_positive_definite(m);
        EXPECT_TRUE(test::all_near(test::subtract(inverse, gravity),
                                   Eigen::VectorXd(m * Eigen::Map<const Eigen::VectorXd>(qdd.data(), n)), 1e-10, 1e-10));
    }
}

TEST_P(MassMatrixOnFixture, FloatingBaseMatchesInverseDynamics) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(32);
    const std::size_t n = model->dof_count();
    // The floating matrix has six base coordinates ahead of the n joints, matching
    // base_then_joints, which stacks the base acceleration before qdd.
    const std::size_t size = n + 6;
    for (int trial = 0; trial < 3; ++trial) {
        BaseState base = random.base_state();
        // Only the velocity is zeroed; the base acceleration stays random and enters through the
        // first six entries of the acceleration vector.
        base.velocity = SpatialVector::zero();
        const auto q = random.vector(n), qdd = random.vector(n, 2.0);
        std::vector<double> mass(size * size, kNaN), inverse(size), gravity(size);
        ASSERT_TRUE(compute_mass_matrix_floating(core, base, q, mass).ok());
        ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, std::vector<double>(n, 0.0), qdd, {}, inverse).ok());
        ASSERT_TRUE(compute_gravity_floating(core, base, q, {}, gravity).ok());
        const Eigen::MatrixXd m = test::as_matrix(mass, size);
        expect_symmetric_positive_definite(m);
        const auto acceleration = test::base_then_joints(base, qdd);
        EXPECT_TRUE(test::all_near(test::subtract(inverse, gravity),
                                   Eigen::VectorXd(m * Eigen::Map<const Eigen::VectorXd>(acceleration.data(), size)),
                                   1e-10, 1e-10));

        // The base block is the whole body: its linear diagonal is the total mass. Moving the base changes nothing.
        double total_mass = 0.0;
        for (const Link& link : model->links) total_mass += link.mass;
        // Entries 3 to 5 carry the total mass, so they are the linear base coordinates and the
        // first three are angular; the tolerance is relative to the mass.
        for (int k = 3; k < 6; ++k) EXPECT_NEAR(m(k, k), total_mass, 1e-12 * total_mass);
        base.frame.translation += Vec3(3.0, -8.0, 1.0);
        std::vector<double> moved(size * size);
        ASSERT_TRUE(compute_mass_matrix_floating(core, base, q, moved).ok());
        // Exact equality: a shifted base must give bitwise the same matrix, not merely a close
        // one.
        EXPECT_EQ(moved, mass);
    }
}

// Test names drop the file extension, so "quadruped.urdf" runs as "quadruped".
INSTANTIATE_TEST_SUITE_P(Fixtures, MassMatrixOnFixture, ::testing::ValuesIn(test::kDynamicsFixtures),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(MassMatrix, DofsOnDifferentBranchesDoNotCouple) {
    auto model = test::load_fixture("quadruped.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(33);
    const std::size_t n = model->dof_count();
    std::vector<double> mass(n * n);
    ASSERT_TRUE(compute_mass_matrix_fixed(core, random.vector(n), mass).ok());
    const Eigen::MatrixXd m = test::as_matrix(mass, n);
    // The link leaving the torso that a DOF's leg hangs from.
    const auto leg_of = [&](std::size_t dof) {
        // dof_joints gives the DOF's joint index, and that joint's child link is the index plus
        // one; the walk climbs parents until the parent is link 0, the root, and returns the link
        // just below it.
        std::uint64_t link = model->dof_joints[dof] + 1;
        while (model->joint_parent_link[link - 1] != 0) link = model->joint_parent_link[link - 1];
        return link;
    };
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            if (leg_of(r) != leg_of(c)) {
                // Cross-leg entries must be exactly zero, not just small, so no rounding from
                // other branches may leak in.
                EXPECT_EQ(m(r, c), 0.0) << r << ", " << c;
            }
        }
    }
}

// The tool is welded to the carriage and rides with it, so the rail moves 2 + 0.5 = 2.5 kg; the
// offsets and the mount rotation do not enter a pure translation, and 2.5 is only reached if the
// axis (1, 1, 0) is taken as a unit direction.
TEST(MassMatrix, PrismaticDiagonalIsTheMovedMass) {
    auto model = test::load_text(R"(<robot name="slide">
  <link name="base"><inertial><mass value="50"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>
  <link name="carriage"><inertial><origin xyz="0.1 0.2 0"/><mass value="2"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>
  <link name="tool"><inertial><mass value="0.5"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial></link>
  <joint name="rail" type="prismatic"><parent link="base"/><child link="carriage"/><axis xyz="1 1 0"/><limit lower="-1" upper="1" velocity="1"/></joint>
  <joint name="mount" type="fixed"><parent link="carriage"/><child link="tool"/><origin xyz="0 0 0.3" rpy="0.4 0 0"/></joint>
</robot>)");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    std::vector<double> mass(1);
    ASSERT_TRUE(compute_mass_matrix_fixed(core, {{0.4}}, mass).ok());
    EXPECT_NEAR(mass[0], 2.5, 1e-14);  // the base's 50 kg stays out
}

TEST(MassMatrix, ModelWithoutDofs) {
    auto model = test::load_text(R"(<robot name="rigid">
  <link name="a"><inertial><mass value="1"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.2" iyz="0" izz="0.3"/></inertial></link>
  <link name="b"><inertial><mass value="2"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>
  <joint name="weld" type="fixed"><parent link="a"/><child link="b"/><origin xyz="1 0 0"/></joint>
</robot>)");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    std::vector<double> empty;
    // With no DOFs the fixed matrix is 0 × 0, so an empty output is the right size and the call
    // succeeds.
    EXPECT_TRUE(compute_mass_matrix_fixed(core, {}, empty).ok());

    // Whole body about the base origin: m = 3, first moment (2, 0, 0), inertia about z 0.3 + 0.1 + 2 · 1².
    std::vector<double> block(36);
    ASSERT_TRUE(compute_mass_matrix_floating(core, BaseState{}, {}, block).ok());
    const Eigen::MatrixXd m = test::as_matrix(block, 6);
    EXPECT_NEAR(m(2, 2), 2.4, 1e-14);
    // Linear diagonal: the total 1 + 2 = 3 kg.
    EXPECT_NEAR(m(3, 3), 3.0, 1e-14);
    EXPECT_NEAR(m(2, 4), 2.0, 1e-14);  // a unit linear velocity along y needs a torque about z
    EXPECT_NEAR(m(4, 2), 2.0, 1e-14);
}

TEST(MassMatrix, RefusesBadInputsInOrder) {
    auto model = test::load_fixture("arm7.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    std::vector<double> bad(7, 0.0);
    // Only the last entry is non-finite, so the check must scan the whole vector.
    bad[6] = -std::numeric_limits<double>::infinity();
    struct Case {
        bool floating;
        std::vector<double> q;
        std::size_t out_size;
        std::string message;
    };
    // The first two cases also pass a zero-length output, yet the q error is the one reported, so
    // q length and q values are checked before the output size. 169 is 13², the floating size for
    // 7 DOFs plus 6, and 49 is 7².
    const std::vector<Case> cases{
        {false, std::vector<double>(8), 0, "expected 7 elements in q, found 8"},
        {true, bad, 0, "q contains a non-finite value"},
        {false, std::vector<double>(7), 169, "expected 49 elements in mass matrix output, found 169"},
        {true, std::vector<double>(7), 49, "expected 169 elements in mass matrix output, found 49"},
    };
    for (const Case& c : cases) {
        std::vector<double> out(c.out_size, kNaN);
        Status status = c.floating ? compute_mass_matrix_floating(core, BaseState{}, c.q, out)
                                   : compute_mass_matrix_fixed(core, c.q, out);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(), c.message);
        // Every element must still be NaN, so a refused call writes nothing.
        for (double v : out) EXPECT_TRUE(std::isnan(v));
    }
}

}  // namespace
}  // namespace morvek
