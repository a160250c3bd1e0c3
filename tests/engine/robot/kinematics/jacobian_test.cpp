/*
 * Tests the fixed- and floating-base Jacobians and their time derivatives on a branched fixture. A
 * fixed Jacobian is 6×n. A floating one is 6×(n+6), with six base columns first and 6n+36 doubles
 * in total. Both are read column-major with the angular rows above the linear rows. Columns are
 * compared with central differences of link poses from pose_rate, products with velocities are
 * compared with compute_link_twist, and derivatives are compared with differences of Jacobians
 * along the motion. The fixed entries take the base frame from the core, while the floating
 * entries take it from a BaseState. This is why the fixture keeps world_T_base and base.frame
 * apart.
 */
#include "robot/kinematics/jacobian.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/kinematics_fixtures.hpp"
#include "test_support.hpp"

namespace morvek {
namespace fx = test::kinematics;
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string error_text(const Status& status) { return status.ok() ? std::string("success") : status.error().message(); }

// The fixture keeps the core's base frame at world_T_base between helper calls. It also keeps a
// separate floating BaseState with a nonzero velocity.
class Jacobian : public ::testing::Test {
protected:
    void SetUp() override {
        model = fx::load_fixture("branched.urdf");
        ASSERT_TRUE(model);
        core = std::make_unique<RobotCore>(RobotCore::create(model));
        core->base_frame = world_T_base;
        n = model->dof_count();
        q = fx::sample(n, 0.6, 11);
        qd = fx::sample(n, 0.9, 12);
        base.frame = fx::make_pose(Vec3(-0.4, 0.3, 0.6), Vec3(0.7, 0.2, -1.5));
        base.velocity = {Vec3(0.3, -0.2, 0.5), Vec3(-0.6, 0.4, 0.9)};
        base.acceleration = {Vec3(1, 2, 3), Vec3(4, 5, 6)};
    }

    // Sets the core's base frame only for this call and then restores world_T_base, because the
    // fixed entry reads its frame from the core.
    std::vector<double> fixed_jacobian(const Isometry& frame, std::span<const double> at, LinkId link) {
        core->base_frame = frame;
        std::vector<double> out(6 * n);
        EXPECT_TRUE(compute_jacobian_fixed(*core, at, link, out).ok());
        core->base_frame = world_T_base;
        return out;
    }
    // Makes room for 6 rows by n+6 columns: 6n + 36 doubles.
    std::vector<double> floating_jacobian(const BaseState& state, std::span<const double> at, LinkId link) {
        std::vector<double> out(6 * n + 36);
        EXPECT_TRUE(compute_jacobian_floating(*core, state, at, link, out).ok());
        return out;
    }
    Isometry pose(const Isometry& frame, std::span<const double> at, LinkId link) {
        auto result = compute_link_pose(*model, frame, at, link, core->workspace.chain);
        EXPECT_TRUE(result.ok());
        return result.ok() ? *result : Isometry::identity();
    }
    // The twist of the link origin when its pose moves from `before` to `after` over a time 2h.
    static Vec6 pose_rate(const Isometry& before, const Isometry& after, double h) {
        Vec6 v;
        // The angular rate comes first and the linear rate second, matching the row order of the
        // Jacobian. Both are central differences over the interval 2h.
        v << fx::rotation_rate(before.rotation, after.rotation, h), (after.translation - before.translation) / (2 * h);
        return v;
    }

    std::shared_ptr<const RobotModel> model;
    std::unique_ptr<RobotCore> core;
    std::size_t n = 0;
    std::vector<double> q, qd;
    BaseState base;
    const Isometry world_T_base = fx::make_pose(Vec3(0.3, -0.5, 0.2), Vec3(1.0, -2.0, 0.5));
    // Covers every link of the branched fixture, including the base and links on both branches.
    const char* links[8] = {"tip", "hand", "mount", "carriage", "upper", "side_arm", "column", "base"};
};

// The inputs to one Jacobian call. output_length lets a case give the output a wrong size.
struct Arguments {
    std::vector<double> q, qd;
    LinkId link;
    std::size_t output_length;
};

struct CheckCase {
    std::function<void(Arguments&)> breaks;
    std::string message;
};

// All four entries are checked. Each case also breaks a later check, so only the first failing
// check's message may appear. The order is q, then qd for the derivative entries, then output
// length, then link.
TEST_F(Jacobian, EachEntryChecksItsInputsInOrderAndLeavesTheOutputUntouched) {
    const LinkId foreign{model->model_id + 1000, 2};
    // An index equal to link_count is one past the last link, so the model id alone cannot make
    // the link valid.
    const LinkId past_end{model->model_id, model->link_count()};
    const std::string N = std::to_string(n);
    const std::string bad_link = "link identifier does not belong to this robot model";

    for (const bool floating : {false, true}) {
        for (const bool derivative : {false, true}) {
            SCOPED_TRACE(std::string(floating ? "floating" : "fixed") + (derivative ? " derivative" : ""));
            // A floating output adds 36 doubles for the six base columns.
            const std::size_t length = 6 * n + (floating ? 36 : 0);
            const std::string output_name = derivative ? "jacobian derivative output" : "jacobian output";
            std::vector<CheckCase> cases = {
                {[&](Arguments& a) { a.q.pop_back(); a.qd.clear(); a.output_length = 1; },
                 "expected " + N + " elements in q, found " + std::to_string(n - 1)},
                {[&](Arguments& a) { a.q[3] = nan; a.qd.clear(); a.output_length = 1; }, "q contains a non-finite value"},
                {[&](Arguments& a) { a.output_length = length - 6; a.link = foreign; },
                 "expected " + std::to_string(length) + " elements in " + output_name + ", found " +
                     std::to_string(length - 6)},
                {[&](Arguments& a) { a.link = foreign; }, bad_link},
                {[&](Arguments& a) { a.link = past_end; }, bad_link},
                {[&](Arguments&) {}, "success"},
            };
            if (derivative) {
                // The qd checks go right after the q checks and before the output-length check.
                cases.insert(cases.begin() + 2,
                             {{[&](Arguments& a) { a.qd.push_back(0); a.output_length = 1; },
                               "expected " + N + " elements in qd, found " + std::to_string(n + 1)},
                              {[&](Arguments& a) { a.qd[0] = nan; a.link = foreign; }, "qd contains a non-finite value"}});
            }
            for (const auto& c : cases) {
                Arguments a{q, qd, fx::link_id(*model, "tip"), length};
                c.breaks(a);
                // 7.0 is a sentinel that a failed call must leave untouched.
                std::vector<double> out(a.output_length, 7.0);
                Status status = floating ? (derivative ? compute_jacobian_derivative_floating(*core, base, a.q, a.qd,
                                                                                              a.link, out)
                                                       : compute_jacobian_floating(*core, base, a.q, a.link, out))
                                         : (derivative ? compute_jacobian_derivative_fixed(*core, a.q, a.qd, a.link, out)
                                                       : compute_jacobian_fixed(*core, a.q, a.link, out));
                EXPECT_EQ(error_text(status), c.message);
                if (!status.ok()) {
                    EXPECT_TRUE(test::all_near(out, std::vector<double>(out.size(), 7.0), 0.0));
                }
            }
        }
    }
}

TEST_F(Jacobian, ColumnsAreTheRatesOfTheLinkPose) {
    // With h = 1e-6 the difference error is far below the 1e-8 tolerance.
    const double h = 1e-6;
    for (const char* name : links) {
        SCOPED_TRACE(name);
        const LinkId link = fx::link_id(*model, name);
        const auto fixed = fixed_jacobian(world_T_base, q, link);
        const auto floating = floating_jacobian(base, q, link);
        for (std::size_t d = 0; d < n; ++d) {
            std::vector<double> e(n, 0.0);
            e[d] = 1.0;
            const auto q_minus = fx::along(q, e, -h);
            const auto q_plus = fx::along(q, e, h);
            EXPECT_TRUE(test::all_near(
                fx::column_of(fixed, d),
                pose_rate(pose(world_T_base, q_minus, link), pose(world_T_base, q_plus, link), h), 1e-8));
            // In the floating Jacobian, joint d's column is shifted by the six base columns.
            EXPECT_TRUE(test::all_near(
                fx::column_of(floating, 6 + d),
                pose_rate(pose(base.frame, q_minus, link), pose(base.frame, q_plus, link), h), 1e-8));
        }
        // Base columns: turning the base about world axis k at its origin, then moving it along world axis k.
        for (int k = 0; k < 3; ++k) {
            const Vec3 e = Vec3::Unit(k);
            // The world-frame turn is applied on the left and the base origin is held still, which
            // gives angular base column k.
            const Isometry turned_minus{fx::from_rotation_vector(-h * e) * base.frame.rotation, base.frame.translation};
            const Isometry turned_plus{fx::from_rotation_vector(h * e) * base.frame.rotation, base.frame.translation};
            EXPECT_TRUE(test::all_near(fx::column_of(floating, k),
                                       pose_rate(pose(turned_minus, q, link), pose(turned_plus, q, link), h), 1e-8));
            // Moving the base origin along world axis k without turning gives linear base column
            // 3+k.
            const Isometry moved_minus{base.frame.rotation, base.frame.translation - h * e};
            const Isometry moved_plus{base.frame.rotation, base.frame.translation + h * e};
            EXPECT_TRUE(test::all_near(fx::column_of(floating, 3 + k),
                                       pose_rate(pose(moved_minus, q, link), pose(moved_plus, q, link), h), 1e-8));
        }
    }
}

TEST_F(Jacobian, TimesTheGeneralizedVelocityGivesTheTwist) {
    for (const char* name : links) {
        SCOPED_TRACE(name);
        const LinkId link = fx::link_id(*model, name);
        const auto fixed = fixed_jacobian(world_T_base, q, link);
        const auto floating = floating_jacobian(base, q, link);
        // A Map with 6 rows reads the buffer column-major, so column d is elements 6d..6d+5.
        const Eigen::Map<const Eigen::MatrixXd> j_fixed(fixed.data(), 6, static_cast<Eigen::Index>(n));
        const Eigen::Map<const Eigen::MatrixXd> j_floating(floating.data(), 6, static_cast<Eigen::Index>(n + 6));
        const Eigen::Map<const Eigen::VectorXd> rates(qd.data(), static_cast<Eigen::Index>(n));
        Eigen::VectorXd generalized(n + 6);
        // The generalized velocity stacks the base twist, angular then linear, on top of the joint
        // rates, matching the column order.
        generalized << base.velocity.stacked(), rates;

        // A zero base velocity makes the twist depend on the joint rates alone, which is the case
        // the fixed Jacobian covers.
        auto twist = compute_link_twist(*model, world_T_base, SpatialVector::zero(), q, qd, link, Isometry::identity(),
                                        core->workspace.chain);
        ASSERT_TRUE(twist.ok());
        EXPECT_TRUE(test::all_near(Vec6(j_fixed * rates), twist->stacked(), 1e-12));
        auto floating_twist = compute_link_twist(*model, base.frame, base.velocity, q, qd, link, Isometry::identity(),
                                                 core->workspace.chain);
        ASSERT_TRUE(floating_twist.ok());
        EXPECT_TRUE(test::all_near(Vec6(j_floating * generalized), floating_twist->stacked(), 1e-12));
    }
}

TEST_F(Jacobian, DerivativeIsTheRateOfTheJacobianAlongTheMotion) {
    const double h = 1e-6;
    for (const char* name : links) {
        SCOPED_TRACE(name);
        const LinkId link = fx::link_id(*model, name);
        // The configuration is stepped along qd itself, so the difference gives the Jacobian's
        // rate along the motion.
        const auto q_minus = fx::along(q, qd, -h);
        const auto q_plus = fx::along(q, qd, h);

        std::vector<double> fixed(6 * n);
        ASSERT_TRUE(compute_jacobian_derivative_fixed(*core, q, qd, link, fixed).ok());
        const auto fixed_minus = fixed_jacobian(world_T_base, q_minus, link);
        const auto fixed_plus = fixed_jacobian(world_T_base, q_plus, link);
        for (std::size_t i = 0; i < fixed.size(); ++i)
            EXPECT_TRUE(test::near(fixed[i], (fixed_plus[i] - fixed_minus[i]) / (2 * h), 1e-8)) << "element " << i;

        // The floating base turns with its angular velocity; its linear velocity moves it but changes no column.
        std::vector<double> floating(6 * n + 36);
        ASSERT_TRUE(compute_jacobian_derivative_floating(*core, base, q, qd, link, floating).ok());
        BaseState before = base, after = base;
        // The base frame is advanced and reversed by its angular and linear velocities over ±h,
        // together with the joints.
        before.frame = {fx::from_rotation_vector(-h * base.velocity.angular) * base.frame.rotation,
                        base.frame.translation - h * base.velocity.linear};
        after.frame = {fx::from_rotation_vector(h * base.velocity.angular) * base.frame.rotation,
                       base.frame.translation + h * base.velocity.linear};
        const auto floating_minus = floating_jacobian(before, q_minus, link);
        const auto floating_plus = floating_jacobian(after, q_plus, link);
        for (std::size_t i = 0; i < floating.size(); ++i)
            EXPECT_TRUE(test::near(floating[i], (floating_plus[i] - floating_minus[i]) / (2 * h), 1e-8))
                << "element " << i;
    }
}

// The root link has all-zero columns and derivative in both entries. Its floating Jacobian is the
// 6×6 identity in the base block, and its derivative is zero even though the base is turning.
TEST_F(Jacobian, RootLinkAndDofsOffTheChainHaveExactlyZeroColumns) {
    const LinkId root{model->model_id, 0};
    // Prefilling with 7.0 proves that the zeros are written and not left over.
    std::vector<double> out(6 * n, 7.0);
    ASSERT_TRUE(compute_jacobian_fixed(*core, q, root, out).ok());
    EXPECT_TRUE(test::all_near(out, std::vector<double>(6 * n, 0.0), 0.0));
    ASSERT_TRUE(compute_jacobian_derivative_fixed(*core, q, qd, root, out).ok());
    EXPECT_TRUE(test::all_near(out, std::vector<double>(6 * n, 0.0), 0.0));

    std::vector<double> floating(6 * n + 36, 7.0);
    ASSERT_TRUE(compute_jacobian_floating(*core, base, q, root, floating).ok());
    std::vector<double> expected(6 * n + 36, 0.0);
    // Column k has its one at row k, which is element 6k + k in column-major order.
    for (int k = 0; k < 6; ++k) expected[6 * k + k] = 1.0;
    EXPECT_TRUE(test::all_near(floating, expected, 0.0));
    ASSERT_TRUE(compute_jacobian_derivative_floating(*core, base, q, qd, root, floating).ok());
    EXPECT_TRUE(test::all_near(floating, std::vector<double>(6 * n + 36, 0.0), 0.0));

    // The tip's chain leaves out the side arm and the lift; a prismatic DOF has no angular part.
    const LinkId tip = fx::link_id(*model, "tip");
    ASSERT_TRUE(compute_jacobian_fixed(*core, q, tip, out).ok());
    std::vector<double> rate(6 * n);
    ASSERT_TRUE(compute_jacobian_derivative_fixed(*core, q, qd, tip, rate).ok());
    for (const char* off : {"side", "lift"}) {
        const std::size_t d = fx::dof_of_joint(*model, off);
        EXPECT_TRUE(test::all_near(fx::column_of(out, d), Vec6::Zero(), 0.0)) << off;
        EXPECT_TRUE(test::all_near(fx::column_of(rate, d), Vec6::Zero(), 0.0)) << off;
    }
    const std::size_t slide = fx::dof_of_joint(*model, "slide");
    // The first three rows are angular, so a prismatic DOF has zero there.
    EXPECT_TRUE(test::all_near(fx::column_of(out, slide).head<3>(), Vec3::Zero(), 0.0));
    EXPECT_TRUE(test::all_near(fx::column_of(rate, slide).head<3>(), Vec3::Zero(), 0.0));
    // The slide's linear column still changes over time, because the joints before it turn its
    // axis.
    EXPECT_GT(fx::column_of(rate, slide).tail<3>().norm(), 0.0);
}

TEST_F(Jacobian, AFixedJointWithADofIsAnInternalFailure) {
    // A copy of the model, so that breaking it leaves the fixture's model unchanged.
    auto broken = std::make_shared<RobotModel>(*model);
    // Joint 1 becomes Fixed while the model still counts a DOF for it, which the entries treat as
    // unreachable.
    broken->bodies[1].kind = JointKind::Fixed;
    RobotCore broken_core = RobotCore::create(broken);
    const LinkId tip{broken->model_id, fx::link_index(*model, "tip")};
    std::vector<double> out(6 * n);
    // Returns the text of the InternalFailure that was thrown, or "no failure" if the call
    // returned normally.
    const auto message = [&](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const InternalFailure& failure) {
            return failure.what();
        }
        return "no failure";
    };
    EXPECT_EQ(message([&] { (void)compute_jacobian_fixed(broken_core, q, tip, out); }),
              "internal error: entered unreachable code");
    // The derivative entry's message gives more detail than the plain fixed entry's.
    EXPECT_EQ(message([&] { (void)compute_jacobian_derivative_fixed(broken_core, q, qd, tip, out); }),
              "internal error: entered unreachable code: fixed joints have no DOF index");
}

// The shipped example robots: every link's floating-base Jacobian against the rates of its pose, and its
// derivative against the rate of the Jacobian along the motion.
TEST(JacobianExamples, MatchFiniteDifferencesOnEveryLink) {
    for (const char* file : {"arm7.urdf", "quadruped.urdf"}) {
        const std::string path = std::string(MORVEK_EXAMPLES_DIR) + "/robots/" + file;
        // A missing example file is skipped, so the test passes with whatever files exist.
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(file);
        auto loaded = load_urdf_model(path);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        const auto model = *loaded;
        RobotCore core = RobotCore::create(model);
        const std::size_t n = model->dof_count();
        const auto q = fx::sample(n, 0.7, 31);
        const auto qd = fx::sample(n, 0.8, 32);
        BaseState base;
        base.frame = fx::make_pose(Vec3(0.2, 0.4, -0.3), Vec3(0.5, 0.5, 0.5));
        base.velocity = {Vec3(0.4, -0.3, 0.2), Vec3(1, 1, 1)};
        const double h = 1e-6;
        const auto jacobian_at = [&](const Isometry& frame, std::span<const double> at, LinkId link) {
            BaseState state = base;
            state.frame = frame;
            std::vector<double> out(6 * n + 36);
            EXPECT_TRUE(compute_jacobian_floating(core, state, at, link, out).ok());
            return out;
        };
        const auto pose_at = [&](const Isometry& frame, std::span<const double> at, LinkId link) {
            auto pose = compute_link_pose(*model, frame, at, link, core.workspace.chain);
            EXPECT_TRUE(pose.ok());
            return pose.ok() ? *pose : Isometry::identity();
        };
        // Runs over every link index from the root to the last link.
        for (std::uint64_t k = 0; k < model->link_count(); ++k) {
            const LinkId link{model->model_id, k};
            const auto jacobian = jacobian_at(base.frame, q, link);
            for (std::size_t d = 0; d < n; ++d) {
                std::vector<double> e(n, 0.0);
                e[d] = 1.0;
                const Isometry before = pose_at(base.frame, fx::along(q, e, -h), link);
                const Isometry after = pose_at(base.frame, fx::along(q, e, h), link);
                Vec6 rate;
                rate << fx::rotation_rate(before.rotation, after.rotation, h),
                    (after.translation - before.translation) / (2 * h);
                // Checks each joint column, shifted by the six base columns, against the pose
                // rate.
                EXPECT_TRUE(test::all_near(fx::column_of(jacobian, 6 + d), rate, 1e-8)) << "link " << k << " DOF " << d;
            }
            std::vector<double> derivative(6 * n + 36);
            ASSERT_TRUE(compute_jacobian_derivative_floating(core, base, q, qd, link, derivative).ok());
            // Only the base's rotation is advanced here. The translation is held, since the
            // Jacobian entries depend on the base's rotation and not on where it is.
            const Isometry turned_minus{fx::from_rotation_vector(-h * base.velocity.angular) * base.frame.rotation,
                                        base.frame.translation};
            const Isometry turned_plus{fx::from_rotation_vector(h * base.velocity.angular) * base.frame.rotation,
                                       base.frame.translation};
            const auto minus = jacobian_at(turned_minus, fx::along(q, qd, -h), link);
            const auto plus = jacobian_at(turned_plus, fx::along(q, qd, h), link);
            // Each of the 6n+36 elements is compared with the central difference of the Jacobian
            // over 2h.
            for (std::size_t i = 0; i < derivative.size(); ++i)
                EXPECT_TRUE(test::near(derivative[i], (plus[i] - minus[i]) / (2 * h), 1e-8)) << "link " << k << " element " << i;
        }
    }
}

}  // namespace
}  // namespace morvek
