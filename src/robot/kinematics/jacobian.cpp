/*
 * Computes a link's world-axes Jacobian and its time derivative for fixed and floating bases. Each
 * public entry builds a Base (fixed_base from core.base_frame, or floating_base from the given
 * state) and goes through jacobian or derivative. These validate everything with check_inputs
 * before writing anything, then call world_jacobian or jacobian_derivative. Both fill the
 * workspace's chain with the link's bodies, walk it to store per-body frames (or subspaces and
 * velocities), then zero the output and write one column per chain body. Body b carries DOF b − 1,
 * since build_bodies puts DOF d in bodies[d + 1] and body 0 is the root.
 */
#include "robot/kinematics/jacobian.hpp"

#include <algorithm>

#include "robot/checks.hpp"
#include "robot/kinematics/chain_walk.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {
namespace {

constexpr const char* kFixedWithDof = "internal error: entered unreachable code: fixed joints have no DOF index";
constexpr const char* kUnreachable = "internal error: entered unreachable code";

// Column-major with 6 rows: column 2 fills indices 12–14 with the angular part and 15–17 with the
// linear part.
void write_column(std::span<double> matrix, std::size_t column, const Vec3& angular, const Vec3& linear) {
    MORVEK_INVARIANT(6 * column + 6 <= matrix.size(), "Jacobian column outside its buffer");
    double* c = matrix.data() + 6 * column;
    for (int k = 0; k < 3; ++k) {
        c[k] = angular[k];
        c[3 + k] = linear[k];
    }
}

// The checks run in the order the header promises, and the first failure is returned. qd is
// checked only when with_qd is set.
Status check_inputs(const RobotModel& model, std::span<const double> q, std::span<const double> qd, bool with_qd,
                    std::size_t expected_output, std::size_t output_length, const char* output_name, LinkId link,
                    const Workspace& workspace) {
    MORVEK_TRY(check_input("q", q, model.dof_count()));
    if (with_qd) MORVEK_TRY(check_input("qd", qd, model.dof_count()));
    if (output_length != expected_output) return wrong_length(output_name, expected_output, output_length);
    if (!model.owns(link)) return errors::InvalidLinkId{};
    return check_chain_workspace(model, workspace);
}

// The Jacobian of `link` in world axes about the base origin, DOF columns after `base_columns` (0 or 6) base
// columns, from the chain's poses world_R_base · base_T_body in `frames`: (u, u × (p_k − p_b)) for a revolute and
// (0, u) for a prismatic joint with axis u at p_b, p_k the link origin.
void world_jacobian(const RobotModel& model, std::span<const double> q, std::uint64_t link, const Base& base,
                    Workspace& ws, std::span<double> output) {
    const std::size_t base_columns = base.columns();
    const std::size_t count = collect_body_chain(model, link, ws.chain);
    const std::span<const std::uint64_t> chain(ws.chain.data(), count);
    // The walk starts at the base origin with the base rotation. Poses are therefore world-axes
    // offsets from the base origin, and the base translation never enters.
    const Isometry start{base.frame.rotation, Vec3::Zero()};
    // Each body's pose is stored at its body index, which is why frames must hold N + 1 entries.
    const auto keep = [&](std::uint64_t b, const MovingBody&, const Isometry& pose) { ws.frames[b] = pose; };
    const Vec3 p_k = link_origin(model, link, walk_poses(model, chain, start, q, keep));

    // Only the base columns and the chain's columns are written below, so every off-chain DOF
    // keeps this zero column.
    std::fill(output.begin(), output.end(), 0.0);
    // A base angular velocity e_k moves the link origin at e_k × p_k. With p_k = (0, 1, 0), column
    // 0 is angular (1, 0, 0) and linear (0, 0, 1).
    if (base.floating) {
        for (int k = 0; k < 3; ++k) {
            const Vec3 e = Vec3::Unit(k);
            write_column(output, k, e, cross(e, p_k));
            write_column(output, 3 + k, Vec3::Zero(), e);
        }
    }
    for (const std::uint64_t b : chain) {
        const MovingBody& body = model.bodies[b];
        const Isometry& frame = ws.frames[b];
        const Vec3 u = frame.rotate(body.axis);
        // For example, body 3 on a floating base goes to column 6 + 2 = 8, the column of DOF 2.
        const std::size_t column = b - 1 + base_columns;
        switch (body.kind) {
            // With u = (0, 0, 1) and p_k − p_b = (1, 0, 0), the linear part is (0, 1, 0).
            case JointKind::Revolute: write_column(output, column, u, cross(u, p_k - frame.translation)); break;
            case JointKind::Prismatic: write_column(output, column, Vec3::Zero(), u); break;
            // Fixed joints are merged into their parent body, so no chain body has another kind.
            default: internal_failure(kUnreachable);
        }
    }
}

// dJ/dt of `link` with the base at its state (only its rotation and its angular velocity enter), from the
// chain's motion subspaces S_b and body velocities V_b in base axes about the base origin: a column of J is S_b
// carried to the link origin p_k, (S_ω, S_v + S_ω × p_k), and S_b changes at V_b × S_b while p_k moves at ṗ_k.
void jacobian_derivative(const RobotModel& model, std::span<const double> q, std::span<const double> qd,
                         std::uint64_t link, const Base& base, Workspace& ws, std::span<double> output) {
    const std::size_t count = collect_body_chain(model, link, ws.chain);
    const std::span<const std::uint64_t> chain(ws.chain.data(), count);
    const ChainMotion m = walk_chain<ChainRates::velocities>(
        model, chain, q, qd, {},
        [&](std::uint64_t b, const MovingBody&, const Transform&, const Motion& S, const Motion& V) {
            ws.body_subspaces[b] = S;
            ws.body_velocities[b] = V;
        });
    const Vec3 p_k = link_origin(model, link, m.base_T_body);
    // The chain end's velocity is carried to the link origin, still in base axes.
    const Vec3 p_k_rate = m.velocity.linear + cross(m.velocity.angular, p_k);

    std::fill(output.begin(), output.end(), 0.0);
    // Only the base rotation and its angular velocity are used; the base translation and linear
    // velocity never appear.
    const Mat3 R = base.frame.rotation.matrix();
    const Vec3& omega_b = base.velocity.angular;
    if (base.floating) {
        // The rate of change of the world vector from the base origin to the link origin.
        const Vec3 u = R * p_k_rate + cross(omega_b, R * p_k);
        // d/dt (e_k × p) = e_k × ṗ. The angular base columns and the base linear-velocity columns
        // are constant, so they keep the zeros from the fill.
        for (int k = 0; k < 3; ++k) write_column(output, k, Vec3::Zero(), cross(Vec3::Unit(k), u));
    }
    for (const std::uint64_t b : chain) {
        const MovingBody& body = model.bodies[b];
        if (body.kind != JointKind::Revolute && body.kind != JointKind::Prismatic) internal_failure(kFixedWithDof);
        const Motion& S = ws.body_subspaces[b];
        // The motion cross product V_b × S_b is the rate of change of the subspace.
        const Motion dS = cross(ws.body_velocities[b], S);
        const Vec3 dJ_angular = R * dS.angular;
        // Product rule on S_v + S_ω × p_k: dS_v + dS_ω × p_k + S_ω × ṗ_k, rotated into world axes.
        const Vec3 dJ_linear = R * (dS.linear + cross(dS.angular, p_k) + cross(S.angular, p_k_rate));
        const std::size_t column = b - 1 + base.columns();
        // With a fixed base R is constant, so the base-axes rates rotate straight into world axes.
        if (!base.floating) {
            write_column(output, column, dJ_angular, dJ_linear);
        } else {
            // The base turning with ω_b turns every column too.
            const Vec3 J_angular = R * S.angular;
            const Vec3 J_linear = R * (S.linear + cross(S.angular, p_k));
            // d(R x)/dt = R ẋ + ω_b × R x, applied to both halves of the column.
            write_column(output, column, dJ_angular + cross(omega_b, J_angular), dJ_linear + cross(omega_b, J_linear));
        }
    }
}

Status jacobian(RobotCore& core, const Base& base, std::span<const double> q, LinkId link, std::span<double> output) {
    const RobotModel& model = *core.model;
    // The expected length is 6(N + columns): N = 7 gives 42 numbers with a fixed base and 78 with
    // a floating one.
    MORVEK_TRY(check_inputs(model, q, {}, false, 6 * (model.dof_count() + base.columns()), output.size(),
                            "jacobian output", link, core.workspace));
    world_jacobian(model, q, link.link_index, base, core.workspace, output);
    return {};
}

Status derivative(RobotCore& core, const Base& base, std::span<const double> q, std::span<const double> qd, LinkId link,
                  std::span<double> output) {
    const RobotModel& model = *core.model;
    MORVEK_TRY(check_inputs(model, q, qd, true, 6 * (model.dof_count() + base.columns()), output.size(),
                            "jacobian derivative output", link, core.workspace));
    jacobian_derivative(model, q, qd, link.link_index, base, core.workspace, output);
    return {};
}

}  // namespace

Status check_chain_workspace(const RobotModel& model, const Workspace& workspace) {
    // frames is indexed by body, root included, so it needs N + 1 entries. For N = 7 that is 8
    // frames and a jacobian_buffer of 42.
    const std::size_t bodies = model.dof_count() + 1;
    if (workspace.frames.size() != bodies) return wrong_length("frame workspace", bodies, workspace.frames.size());
    if (workspace.jacobian_buffer.size() != 6 * model.dof_count())
        return wrong_length("jacobian output", 6 * model.dof_count(), workspace.jacobian_buffer.size());
    return {};
}

Status compute_jacobian_fixed(RobotCore& core, std::span<const double> q, LinkId link, std::span<double> output) {
    // The pose comes from the core's base_frame; no velocity enters the fixed-base Jacobian.
    return jacobian(core, fixed_base(core.base_frame), q, link, output);
}

Status compute_jacobian_floating(RobotCore& core, const BaseState& base, std::span<const double> q, LinkId link,
                                 std::span<double> output) {
    // The caller's base state replaces core.base_frame here.
    return jacobian(core, floating_base(base), q, link, output);
}

Status compute_jacobian_derivative_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                         LinkId link, std::span<double> output) {
    // Same checks as the Jacobian, plus qd.
    return derivative(core, fixed_base(core.base_frame), q, qd, link, output);
}

Status compute_jacobian_derivative_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                            std::span<const double> qd, LinkId link, std::span<double> output) {
    return derivative(core, floating_base(base), q, qd, link, output);
}

}  // namespace morvek
