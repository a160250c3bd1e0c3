/*
 * Checks the recursive Newton–Euler entries for fixed and floating bases by how their results
 * relate. Inverse dynamics must split into a gravity-and-loads term, a velocity-product term and
 * an inertial part. Floating results must ignore base translation and linear velocity, and a load
 * on a link must add the Jacobian transpose times that load. A pendulum and a lone body give
 * closed-form numbers, and each entry must report bad inputs in a fixed order without writing its
 * output. The two helpers run all three entries on one set of inputs so that tests can compare the
 * results side by side.
 */
#include "robot/dynamics/newton_euler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "robot/dynamics/dynamics_fixtures.hpp"

namespace morvek {
namespace {

using test::Random;

// Outputs start as NaN so that an entry left unwritten fails every closeness check and a refused
// call can be seen to have written nothing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The three results for one set of inputs: full inverse dynamics, the velocity-product forces, and
// the gravity term, which also carries the loads.
struct Forces {
    std::vector<double> inverse, velocity, gravity;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failure still shows, and the NaN prefill makes the comparisons that follow fail as well.
// The velocity-product entry takes neither qdd nor loads.
Forces fixed_forces(RobotCore& core, const std::vector<double>& q, const std::vector<double>& qd,
                    const std::vector<double>& qdd, const std::vector<LoadRecord>& loads) {
    const std::size_t n = q.size();
    Forces f{std::vector<double>(n, kNaN), std::vector<double>(n, kNaN), std::vector<double>(n, kNaN)};
    EXPECT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, loads, f.inverse).ok());
    EXPECT_TRUE(compute_velocity_product_forces_fixed(core, q, qd, f.velocity).ok());
    EXPECT_TRUE(compute_gravity_fixed(core, q, loads, f.gravity).ok());
    return f;
}

Forces floating_forces(RobotCore& core, const BaseState& base, const std::vector<double>& q,
                       const std::vector<double>& qd, const std::vector<double>& qdd,
                       const std::vector<LoadRecord>& loads) {
    // The floating outputs put six base entries ahead of the n joint entries.
    const std::size_t size = q.size() + 6;
    Forces f{std::vector<double>(size, kNaN), std::vector<double>(size, kNaN), std::vector<double>(size, kNaN)};
    EXPECT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, loads, f.inverse).ok());
    EXPECT_TRUE(compute_velocity_product_forces_floating(core, base, q, qd, f.velocity).ok());
    EXPECT_TRUE(compute_gravity_floating(core, base, q, loads, f.gravity).ok());
    return f;
}

class NewtonEulerOnFixture : public ::testing::TestWithParam<std::string> {};

// Inverse dynamics splits into gravity-and-loads, velocity products and the inertial part.
TEST_P(NewtonEulerOnFixture, FixedBaseTermsAddUp) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(21);
    const std::size_t n = model->dof_count();
    const std::vector<double> zero(n, 0.0);
    core.base_frame = random.pose();
    const auto q = random.vector(n), qd = random.vector(n);
    const auto loads = random.loads(*model, 4);

    // At rest, inverse dynamics is the gravity-and-loads term.
    const Forces at_rest = fixed_forces(core, q, zero, zero, loads);
    // With qd and qdd zero, only gravity and loads remain, and both entries receive the same
    // loads.
    EXPECT_TRUE(test::all_near(at_rest.inverse, at_rest.gravity, 1e-10, 1e-10));
    // With qdd = 0 and no loads, what is not gravity is velocity products.
    const Forces moving = fixed_forces(core, q, qd, zero, {});
    // Without loads and with qdd zero, inverse dynamics minus gravity leaves only the velocity
    // products.
    EXPECT_TRUE(test::all_near(test::subtract(moving.inverse, moving.gravity), moving.velocity, 1e-10, 1e-10));
    // Velocity products vanish at rest and do not see the base pose.
    EXPECT_TRUE(test::all_near(at_rest.velocity, zero, 0.0));
    core.base_frame = random.pose();
    // A fresh random base pose must leave the velocity products unchanged, since they hold no
    // gravity term.
    EXPECT_TRUE(test::all_near(fixed_forces(core, q, qd, zero, {}).velocity, moving.velocity, 1e-12, 1e-12));
}

TEST_P(NewtonEulerOnFixture, FloatingBaseVelocityProductsAreInverseDynamicsMinusGravity) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(22);
    const std::size_t n = model->dof_count();
    BaseState base = random.base_state();
    // Zeroing the base acceleration, with qdd zero too, removes the inertial part; the random base
    // velocity stays, and its angular part feeds the velocity products.
    base.acceleration = SpatialVector::zero();
    const auto q = random.vector(n), qd = random.vector(n);
    const Forces f = floating_forces(core, base, q, qd, std::vector<double>(n, 0.0), {});
    EXPECT_TRUE(test::all_near(test::subtract(f.inverse, f.gravity), f.velocity, 1e-10, 1e-10));
}

// Floating-base results see the base's rotation, angular velocity and accelerations, not where it is or how fast
// its origin moves.
TEST_P(NewtonEulerOnFixture, FloatingBaseIgnoresBaseTranslationAndLinearVelocity) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(23);
    const std::size_t n = model->dof_count();
    BaseState base = random.base_state();
    const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n);
    const auto loads = random.loads(*model, 3);
    const Forces reference = floating_forces(core, base, q, qd, qdd, loads);
    // The base's position and linear velocity both jump far from the reference, while its
    // rotation, angular velocity and accelerations stay as they were.
    base.frame.translation = Vec3(-30.0, 12.0, 4.0);
    base.velocity.linear = Vec3(7.0, -3.0, 11.0);
    const Forces moved = floating_forces(core, base, q, qd, qdd, loads);
    EXPECT_TRUE(test::all_near(moved.inverse, reference.inverse, 1e-10, 1e-10));
    EXPECT_TRUE(test::all_near(moved.velocity, reference.velocity, 1e-10, 1e-10));
    EXPECT_TRUE(test::all_near(moved.gravity, reference.gravity, 1e-10, 1e-10));
}

// A load on link k adds J_kᵀ · load, J_k being link k's Jacobian in its own axes at its origin.
TEST_P(NewtonEulerOnFixture, LoadAddsJacobianTransposeTimesLoad) {
    auto model = test::load_fixture(GetParam());
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    Random random(24);
    const std::size_t n = model->dof_count();
    const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n);
    for (const bool floating : {false, true}) {
        const BaseState base = random.base_state();
        core.base_frame = base.frame;
        const std::size_t size = n + (floating ? 6 : 0);
        // Every third link, starting from the root at link 0, is loaded in turn, one at a time.
        for (std::size_t link = 0; link < model->link_count(); link += 3) {
            // The two vectors are the torque and then the force, the order the lone-body test
            // below reads back from its output.
            const LoadRecord load{{model->model_id, link}, random.vec3(2.0), random.vec3(10.0)};
            std::vector<double> loaded(size), free(size), loaded_gravity(size), free_gravity(size);
            if (floating) {
                // {&load, 1} is a one-element span over the single load.
                ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, {&load, 1}, loaded).ok());
                ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, {}, free).ok());
                ASSERT_TRUE(compute_gravity_floating(core, base, q, {&load, 1}, loaded_gravity).ok());
                ASSERT_TRUE(compute_gravity_floating(core, base, q, {}, free_gravity).ok());
            } else {
                ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, {&load, 1}, loaded).ok());
                ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, {}, free).ok());
                ASSERT_TRUE(compute_gravity_fixed(core, q, {&load, 1}, loaded_gravity).ok());
                ASSERT_TRUE(compute_gravity_fixed(core, q, {}, free_gravity).ok());
            }
            // The Jacobian comes from finite differences, which is why the tolerance loosens to
            // 1e-7.
            const Eigen::MatrixXd jacobian = test::finite_difference_jacobian(*model, base.frame, q, link, floating);
            const Eigen::VectorXd expected = jacobian.transpose() * load.wrench().stacked();
            EXPECT_TRUE(test::all_near(test::subtract(loaded, free), expected, 1e-7, 1e-7))
                << "link " << link << (floating ? " floating" : " fixed");
            // The gravity entry must show the same difference, since it takes the loads too and
            // its other terms do not depend on them.
            EXPECT_TRUE(test::all_near(test::subtract(loaded_gravity, free_gravity), expected, 1e-7, 1e-7))
                << "link " << link << (floating ? " floating" : " fixed");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NewtonEulerOnFixture, ::testing::ValuesIn(test::kDynamicsFixtures),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

// A rod swinging about the y axis, its centre of mass l along x: τ = (I_yy + m l²) qdd − m g l cos q.
TEST(NewtonEuler, PendulumMatchesItsEquationOfMotion) {
    auto model = test::load_text(R"(<robot name="pendulum">
  <link name="base"/>
  <link name="rod"><inertial><origin xyz="0.5 0 0"/><mass value="2"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.04" iyz="0" izz="0.04"/></inertial></link>
  <joint name="pivot" type="continuous"><parent link="base"/><child link="rod"/><axis xyz="0 -1 0"/></joint>
</robot>)");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    // With m = 2, l = 0.5 and I_yy = 0.04, the inertia about the pivot is 0.04 + 2 · 0.25 = 0.54,
    // and gravity's share is 2 · g · 0.5 · cos 0.3.
    const double q = 0.3, qdd = 1.7;
    // The axis is −y, so positive q lifts the rod: the weight pulls against it.
    const double expected = (0.04 + 2 * 0.25) * qdd + 2 * kGravity * 0.5 * std::cos(q);
    std::vector<double> out(1);
    // qd = 2 changes nothing: with one joint the inertia about the pivot is constant, so there is
    // no velocity-product torque.
    ASSERT_TRUE(compute_inverse_dynamics_fixed(core, {{q}}, {{2.0}}, {{qdd}}, {}, out).ok());
    EXPECT_NEAR(out[0], expected, 1e-12);
    // The gravity entry gives only the weight term, without the 0.54 · qdd part.
    ASSERT_TRUE(compute_gravity_fixed(core, {{q}}, {}, out).ok());
    EXPECT_NEAR(out[0], 2 * kGravity * 0.5 * std::cos(q), 1e-12);
    // Upside down, gravity pulls the other way.
    core.base_frame.rotation = {1.0, 0.0, 0.0, 0.0};
    ASSERT_TRUE(compute_gravity_fixed(core, {{q}}, {}, out).ok());
    EXPECT_NEAR(out[0], -2 * kGravity * 0.5 * std::cos(q), 1e-12);
}

// A single link has no joints, so the fixed entries have nothing to write: the empty outputs are
// the right size, and a load on the root, link 0, is accepted.
TEST(NewtonEuler, ModelWithoutJointsGivesOnlyTheRootWrench) {
    auto model = test::load_text(R"(<robot name="single">
  <link name="body"><inertial><origin xyz="0.1 0 0"/><mass value="2"/><inertia ixx="0.3" ixy="0" ixz="0" iyy="0.2" iyz="0" izz="0.4"/></inertial></link>
</robot>)");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    const std::vector<LoadRecord> root_load{{{model->model_id, 0}, Vec3(0, 0, 1), Vec3(0, 0, 3)}};
    std::vector<double> empty;
    EXPECT_TRUE(compute_inverse_dynamics_fixed(core, {}, {}, {}, root_load, empty).ok());
    EXPECT_TRUE(compute_gravity_fixed(core, {}, root_load, empty).ok());

    // Base turned half a turn about z: its centre of mass lies along world −x.
    BaseState base;
    base.frame.rotation = {0.0, 0.0, 1.0, 0.0};
    std::vector<double> out(6);
    // The six outputs, angular then linear, hold the wrench the base must supply.
    ASSERT_TRUE(compute_gravity_floating(core, base, {}, root_load, out).ok());
    // Weight (0, 0, 2 g) upwards at (−0.1, 0, 0): torque (0, 0.2 g, 0); the load turned by the base.
    EXPECT_TRUE(test::all_near(out, std::vector<double>{0, 0.2 * kGravity, 1, 0, 0, 2 * kGravity + 3}, 1e-12));
    ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, {}, {}, {}, root_load, out).ok());
    // Inverse dynamics must give exactly the gravity wrench here, so the default base state adds
    // no inertial or velocity term.
    EXPECT_TRUE(test::all_near(out, std::vector<double>{0, 0.2 * kGravity, 1, 0, 0, 2 * kGravity + 3}, 1e-12));
}

using Entry = std::function<Status(RobotCore&, const std::vector<double>& q, const std::vector<double>& qd,
                                   const std::vector<double>& qdd, std::span<const LoadRecord>, std::span<double>)>;

// Every entry checks its inputs in order and leaves out untouched when it refuses them.
TEST(NewtonEuler, RefusesBadInputsInOrder) {
    auto model = test::load_fixture("arm7.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    const std::size_t n = model->dof_count();
    const BaseState base;
    // short_q has 6 of the 7 entries, and bad puts a NaN at index 3.
    const std::vector<double> good(n, 0.1), short_q(n - 1, 0.0);
    std::vector<double> bad = good;
    bad[3] = kNaN;
    // Each load list breaks one rule: an id from another model, a link index one past the end, a
    // non-finite vector, and two loads of 1e308 on one link whose sum overflows past the largest
    // double.
    const std::vector<LoadRecord> foreign{{{model->model_id + 1000, 1}, Vec3::Zero(), Vec3::Zero()}};
    const std::vector<LoadRecord> past_end{{{model->model_id, model->link_count()}, Vec3::Zero(), Vec3::Zero()}};
    const std::vector<LoadRecord> non_finite{{{model->model_id, 2}, Vec3(0, kNaN, 0), Vec3::Zero()}};
    const std::vector<LoadRecord> overflow{{{model->model_id, 2}, Vec3::Zero(), Vec3(1e308, 0, 0)},
                                           {{model->model_id, 2}, Vec3::Zero(), Vec3(1e308, 0, 0)}};

    // Each lambda adapts one entry to the shared Entry signature and drops the arguments that
    // entry does not take, so bad values there must not cause a refusal.
    const Entry id_fixed = [](RobotCore& c, const auto& q, const auto& qd, const auto& qdd, auto loads, auto out) {
        return compute_inverse_dynamics_fixed(c, q, qd, qdd, loads, out);
    };
    const Entry id_floating = [&](RobotCore& c, const auto& q, const auto& qd, const auto& qdd, auto loads, auto out) {
        return compute_inverse_dynamics_floating(c, base, q, qd, qdd, loads, out);
    };
    // Velocity products ignore qdd and loads, which is why "velocity products ignore loads" passes
    // a bad qdd and a foreign load yet reports only the output size.
    const Entry vp_fixed = [](RobotCore& c, const auto& q, const auto& qd, const auto&, auto, auto out) {
        return compute_velocity_product_forces_fixed(c, q, qd, out);
    };
    const Entry vp_floating = [&](RobotCore& c, const auto& q, const auto& qd, const auto&, auto, auto out) {
        return compute_velocity_product_forces_floating(c, base, q, qd, out);
    };
    const Entry gravity_fixed = [](RobotCore& c, const auto& q, const auto&, const auto&, auto loads, auto out) {
        return compute_gravity_fixed(c, q, loads, out);
    };
    const Entry gravity_floating = [&](RobotCore& c, const auto& q, const auto&, const auto&, auto loads, auto out) {
        return compute_gravity_floating(c, base, q, loads, out);
    };

    struct Case {
        const char* what;
        const Entry* entry;
        std::vector<double> q, qd, qdd;
        std::size_t out_size;
        std::vector<LoadRecord> loads;
        std::string message;
    };
    // Most cases also break later checks, so the message shows which check runs first: q length, q
    // values, qd length, qd values, qdd length, qdd values, output size, then the loads. For
    // instance, "q values" passes a short qd yet reports the NaN in q. Output sizes are n or n +
    // 6, that is 7 or 13 for this arm.
    const std::vector<Case> cases{
        {"q length", &id_fixed, short_q, bad, bad, 0, foreign, "expected 7 elements in q, found 6"},
        {"q values", &id_floating, bad, short_q, bad, 0, foreign, "q contains a non-finite value"},
        {"qd length", &id_fixed, good, short_q, bad, 0, foreign, "expected 7 elements in qd, found 6"},
        {"qd values", &id_fixed, good, bad, short_q, 0, foreign, "qd contains a non-finite value"},
        {"qdd length", &id_fixed, good, good, short_q, 0, foreign, "expected 7 elements in qdd, found 6"},
        {"qdd values", &id_floating, good, good, bad, 0, foreign, "qdd contains a non-finite value"},
        {"output", &id_fixed, good, good, good, n + 6, foreign, "expected 7 elements in inverse dynamics output, found 13"},
        {"floating output", &id_floating, good, good, good, n, foreign,
         "expected 13 elements in inverse dynamics output, found 7"},
        {"foreign load", &id_fixed, good, good, good, n, foreign, "link identifier does not belong to this robot model"},
        {"load past the last link", &id_floating, good, good, good, n + 6, past_end,
         "link identifier does not belong to this robot model"},
        {"non-finite load", &id_fixed, good, good, good, n, non_finite, "load contains a non-finite value"},
        {"overflowing loads", &id_fixed, good, good, good, n, overflow, "numerical failure in load aggregation"},
        {"velocity products q", &vp_floating, short_q, bad, good, 0, {}, "expected 7 elements in q, found 6"},
        {"velocity products qd", &vp_fixed, good, bad, good, 0, {}, "qd contains a non-finite value"},
        {"velocity products output", &vp_floating, good, good, good, n, {},
         "expected 13 elements in velocity product output, found 7"},
        {"velocity products ignore loads", &vp_fixed, good, good, bad, n + 1, foreign,
         "expected 7 elements in velocity product output, found 8"},
        {"gravity q", &gravity_fixed, bad, bad, bad, 0, foreign, "q contains a non-finite value"},
        {"gravity output", &gravity_floating, good, bad, bad, n, foreign, "expected 13 elements in gravity output, found 7"},
        {"gravity loads", &gravity_fixed, good, bad, bad, n, non_finite, "load contains a non-finite value"},
        {"gravity root load on a fixed base", &gravity_fixed, good, bad, bad, n,
         {{{model->model_id + 1, 0}, Vec3::Zero(), Vec3::Zero()}}, "link identifier does not belong to this robot model"},
    };
    for (const Case& c : cases) {
        std::vector<double> out(c.out_size, kNaN);
        // c.loads converts from a vector to the span the Entry expects, and out is sized per case
        // to trip or pass the output check.
        Status status = (*c.entry)(core, c.q, c.qd, c.qdd, c.loads, out);
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.error().message(), c.message) << c.what;
        // Any element that is no longer NaN shows that the refused entry wrote into its output.
        for (double v : out) EXPECT_TRUE(std::isnan(v)) << c.what << ": out was written";
    }
}

}  // namespace
}  // namespace morvek
