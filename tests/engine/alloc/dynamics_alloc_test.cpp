/*
 * Checks that the dynamics entry points, the load buffer operations and the floating-base solve
 * run without touching the heap once a RobotCore exists. Models, buffers and output vectors are
 * all created before each probe, so only the statement inside EXPECT_NO_ALLOCATION is measured.
 * Each status is checked after its probe has closed.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "alloc/allocation_counter.hpp"
#include "robot/dynamics/aggregate_loads.hpp"
#include "robot/dynamics/floating_base_solve.hpp"
#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/loads.hpp"
#include "robot/robot_core.hpp"

namespace morvek {
namespace {

// A load failure is reported as a test failure and yields null, which the caller's ASSERT_TRUE
// stops on.
std::shared_ptr<const RobotModel> humanoid() {
    auto result = load_urdf_model(std::filesystem::path(MORVEK_TEST_DATA_DIR) / "dynamics" / "humanoid.urdf");
    if (!result.ok()) {
        ADD_FAILURE() << result.error().message();
        return nullptr;
    }
    return std::move(result).value();
}

TEST(NoAllocation, DynamicsEntries) {
    auto model = humanoid();
    ASSERT_TRUE(model);
    // create runs outside any probe, so whatever it allocates is not counted.
    RobotCore core = RobotCore::create(model);
    const std::size_t n = model->dof_count();
    // g adds the six floating-base entries ahead of the n joint entries: 27 for the 21-DoF
    // humanoid.
    const std::size_t g = n + 6;
    std::vector<double> q(n, 0.2), qd(n, -0.3), qdd(n, 0.5), fixed_out(n), floating_out(g);
    // Mass matrices are stored flat, n by n and g by g. forces has g entries, so the fixed-base
    // call can take its first n.
    std::vector<double> fixed_mass(n * n), floating_mass(g * g), forces(g, 1.0);
    // Each record names the model id and a link index, then two vectors. Link 3 gets two records,
    // so several loads land on one link.
    const std::vector<LoadRecord> loads{{{model->model_id, 0}, Vec3(1, 0, 0), Vec3(0, 0, 5)},
                                        {{model->model_id, 3}, Vec3(0, 1, 0), Vec3(2, 0, 0)},
                                        {{model->model_id, 3}, Vec3(0, 0, 1), Vec3(0, 1, 0)}};
    BaseState base;
    base.frame.rotation = {0.1, 0.2, 0.3, 0.927};
    base.velocity.angular = Vec3(0.1, -0.2, 0.3);
    base.acceleration.linear = Vec3(0.0, 1.0, 0.0);

    // Each entry's status is checked outside the probe; a failing status would also hide an allocation.
    Status status;
    // The assignment to status sits inside the macro, so moving the returned Status is measured
    // too.
    EXPECT_NO_ALLOCATION(status = compute_inverse_dynamics_fixed(core, q, qd, qdd, loads, fixed_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_inverse_dynamics_floating(core, base, q, qd, qdd, loads, floating_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_velocity_product_forces_fixed(core, q, qd, fixed_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_velocity_product_forces_floating(core, base, q, qd, floating_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_gravity_fixed(core, q, loads, fixed_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_gravity_floating(core, base, q, loads, floating_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_mass_matrix_fixed(core, q, fixed_mass));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_mass_matrix_floating(core, base, q, floating_mass));
    EXPECT_TRUE(status.ok());
    // The fixed-base form is given false, the core's base frame, a zero base velocity and only the
    // first n forces.
    EXPECT_NO_ALLOCATION(status = compute_forward_dynamics(*model, false, core.base_frame, SpatialVector::zero(), q,
                                                           qd, std::span(forces).first(n), loads, core.workspace,
                                                           fixed_out));
    EXPECT_TRUE(status.ok());
    EXPECT_NO_ALLOCATION(status = compute_forward_dynamics(*model, true, base.frame, base.velocity, q, qd, forces,
                                                           loads, core.workspace, floating_out));
    EXPECT_TRUE(status.ok());
    // A refused call builds its error without allocating either.
    EXPECT_NO_ALLOCATION(status = compute_forward_dynamics(*model, true, base.frame, base.velocity, q, qd,
                                                           std::span(forces).first(n), loads, core.workspace,
                                                           floating_out));
    // This call differs from the one before only in passing n forces with floating set, and it
    // must come back refused.
    EXPECT_FALSE(status.ok());
}

TEST(NoAllocation, LoadStoreAndAggregation) {
    // The buffer is made outside the probe with the same 4 and 9 that aggregate_loads receives
    // below. Every key inside the probe is {9, link} with link below 4.
    LoadBuffer buffer = new_load_buffer(4, 9);
    const std::array<double, 6> wrench{1, 2, 3, 4, 5, 6};
    // Three wrenches: one per link after link 0 for 4 links, as the workspace's link_wrenches is
    // laid out.
    std::vector<Force> link_wrenches(3);
    EXPECT_NO_ALLOCATION({
        for (std::uint64_t link = 0; link < 4; ++link) (void)store_load(buffer, {9, link}, wrench);
        (void)store_load(buffer, {9, 2}, wrench);
        (void)add_load(buffer, {9, 2}, wrench);
        (void)remove_load(buffer, {9, 1});
        (void)aggregate_loads(4, 9, buffer.entries, link_wrenches);
        clear_loads(buffer);
        (void)store_load(buffer, {9, 3}, wrench);
    });
    // After clear_loads and a single store, exactly one entry remains.
    EXPECT_EQ(buffer.entries.size(), 1u);
}

TEST(NoAllocation, FloatingBaseSolve) {
    Mat6 a = Mat6::Identity();
    // A symmetric matrix whose 1–2 block has eigenvalues 1.5 and 0.5, with the rest of the
    // diagonal 1, so it stays positive definite.
    a(1, 2) = a(2, 1) = 0.5;
    Vec6 b = Vec6::Ones();
    // Mat6 and Vec6 are fixed-size and need no heap, so any allocation here comes from the solve
    // itself.
    EXPECT_NO_ALLOCATION((void)solve_floating_base_inertia(a, b));
}

}  // namespace
}  // namespace morvek
