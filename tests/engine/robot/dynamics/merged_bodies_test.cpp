// Links joined by fixed joints move as one body in the dynamics passes; these robots put fixed joints where the
// merging has to get the frames right: a chain of rotated fixed joints straight off a floating root, carrying
// the first movable joint, and fixed links after movable ones, massless or not. Loads go on every link.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <tuple>

#include "robot/dynamics/dynamics_fixtures.hpp"
#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"

namespace morvek {
namespace {

using test::Random;

constexpr const char* kFixedChainOffTheRoot = R"(<robot name="fixed_chain">
  <link name="trunk"><inertial><origin xyz="0.05 0 0.01"/><mass value="6"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.2" iyz="0" izz="0.25"/></inertial></link>
  <link name="mount"><inertial><origin xyz="0.02 0.01 0"/><mass value="0.7"/><inertia ixx="0.002" ixy="0.0001" ixz="0" iyy="0.003" iyz="0" izz="0.002"/></inertial></link>
  <link name="frame"/>
  <link name="sensor"><inertial><origin xyz="0 0 0.03" rpy="0.2 0 0.4"/><mass value="0.3"/><inertia ixx="0.001" ixy="0" ixz="0" iyy="0.002" iyz="0" izz="0.001"/></inertial></link>
  <link name="arm"><inertial><origin xyz="0 0 0.2"/><mass value="1.5"/><inertia ixx="0.02" ixy="0" ixz="0" iyy="0.02" iyz="0" izz="0.002"/></inertial></link>
  <link name="tool"><inertial><origin xyz="0.01 0 0.02"/><mass value="0.4"/><inertia ixx="0.0005" ixy="0" ixz="0" iyy="0.0005" iyz="0" izz="0.0003"/></inertial></link>
  <link name="tip"/>
  <link name="slider"><inertial><origin xyz="0 0.05 0"/><mass value="0.2"/><inertia ixx="0.0002" ixy="0" ixz="0" iyy="0.0001" iyz="0" izz="0.0002"/></inertial></link>
  <joint name="mount_joint" type="fixed"><parent link="trunk"/><child link="mount"/><origin xyz="0.2 0.05 0.1" rpy="0.3 -0.5 1.1"/></joint>
  <joint name="frame_joint" type="fixed"><parent link="mount"/><child link="frame"/><origin xyz="0 0.04 0" rpy="1.5707963267948966 0 0"/></joint>
  <joint name="sensor_joint" type="fixed"><parent link="frame"/><child link="sensor"/><origin xyz="0.01 0 0.05" rpy="0 0.7 0"/></joint>
  <joint name="arm_joint" type="revolute"><parent link="sensor"/><child link="arm"/><origin xyz="0 0 0.06" rpy="0 0 0.3"/><axis xyz="0.3 0.2 0.9"/><limit lower="-3" upper="3" velocity="5"/></joint>
  <joint name="tool_joint" type="fixed"><parent link="arm"/><child link="tool"/><origin xyz="0 0.02 0.4" rpy="0.5 0 0"/></joint>
  <joint name="tip_joint" type="fixed"><parent link="tool"/><child link="tip"/><origin xyz="0 0 0.05"/></joint>
  <joint name="slide" type="prismatic"><parent link="tip"/><child link="slider"/><origin xyz="0 0 0.01" rpy="0 0 -0.6"/><axis xyz="0 1 0"/><limit lower="-1" upper="1" velocity="1"/></joint>
</robot>)";

// A load on a link that a fixed joint holds is the same as that load moved rigidly onto the parent link:
// f_p = R f, n_p = R n + t × R f with the joint's origin (R, t). Along the fixed chain this moves a load
// link by link down to the body's first link, on both bases and in the static pass as well.
TEST(MergedBodies, ALoadOnAMergedLinkActsAsTheSameLoadOnItsParent) {
    auto model = test::load_text(kFixedChainOffTheRoot);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->dof_count(), 2u);
    RobotCore core = RobotCore::create(model);
    Random random(31);
    const std::size_t n = model->dof_count();
    const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n);
    const BaseState base = random.base_state();
    core.base_frame = base.frame;
    for (std::size_t joint = 0; joint < model->joint_count(); ++joint) {
        const Joint& fixed = model->joints[joint];
        if (fixed.kind != JointKind::Fixed) continue;
        const LoadRecord on_child{{model->model_id, joint + 1}, random.vec3(2.0), random.vec3(10.0)};
        const Vec3 force = fixed.origin_rotation.rotate(on_child.force);
        const LoadRecord on_parent{{model->model_id, model->joint_parent_link[joint]},
                                   fixed.origin_rotation.rotate(on_child.torque) + cross(fixed.origin_translation, force),
                                   force};
        for (const bool floating : {false, true}) {
            const std::size_t size = n + (floating ? 6 : 0);
            std::vector<double> child(size), parent(size), child_gravity(size), parent_gravity(size);
            for (const auto& [load, out, out_gravity] :
                 {std::tuple{&on_child, &child, &child_gravity}, std::tuple{&on_parent, &parent, &parent_gravity}}) {
                const std::span<const LoadRecord> loads(load, 1);
                if (floating) {
                    ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, loads, *out).ok());
                    ASSERT_TRUE(compute_gravity_floating(core, base, q, loads, *out_gravity).ok());
                } else {
                    ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, loads, *out).ok());
                    ASSERT_TRUE(compute_gravity_fixed(core, q, loads, *out_gravity).ok());
                }
            }
            EXPECT_TRUE(test::all_near(child, parent, 1e-12, 1e-12)) << "joint " << joint << " floating " << floating;
            EXPECT_TRUE(test::all_near(child_gravity, parent_gravity, 1e-12, 1e-12))
                << "joint " << joint << " floating " << floating;
        }
    }
}

// The three passes agree on the merged bodies: forward dynamics undoes inverse dynamics under loads on merged
// links, and the mass matrix times the accelerations is inverse dynamics less its velocity and gravity part.
TEST(MergedBodies, PassesAgreeOnAFixedChainOffAFloatingRoot) {
    auto model = test::load_text(kFixedChainOffTheRoot);
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(32);
    const std::size_t n = model->dof_count();
    for (int trial = 0; trial < 5; ++trial) {
        const BaseState base = random.base_state();
        const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n, 2.0);
        const auto loads = random.loads(*model, 5);
        std::vector<double> forces(n + 6), bias(n + 6), accelerations(n + 6), mass((n + 6) * (n + 6));
        ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, loads, forces).ok());
        ASSERT_TRUE(compute_forward_dynamics(*model, true, base.frame, base.velocity, q, qd, forces, loads,
                                             core.workspace, accelerations)
                        .ok());
        const std::vector<double> expected = test::base_then_joints(base, qdd);
        EXPECT_TRUE(test::all_near(accelerations, expected, 1e-9, 1e-9));

        BaseState resting_accelerations = base;
        resting_accelerations.acceleration = SpatialVector::zero();
        ASSERT_TRUE(compute_inverse_dynamics_floating(core, resting_accelerations, q, qd, std::vector<double>(n, 0.0),
                                                      loads, bias)
                        .ok());
        ASSERT_TRUE(compute_mass_matrix_floating(core, base, q, mass).ok());
        const Eigen::Map<const Eigen::MatrixXd> M(mass.data(), n + 6, n + 6);
        const Eigen::Map<const Eigen::VectorXd> a(expected.data(), n + 6);
        const Eigen::VectorXd product = M * a;
        EXPECT_TRUE(test::all_near(product, test::subtract(forces, bias), 1e-9, 1e-9));
    }
}

}  // namespace
}  // namespace morvek
