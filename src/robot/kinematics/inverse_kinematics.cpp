/*
 * Solves inverse kinematics for one link by damped least squares over that link's body chain.
 * After validation, the target is expressed in the base frame, and each iteration does the
 * following: chain_jacobian rebuilds the link pose and the chain's Jacobian columns at the current
 * positions, the translation and rotation errors are tested against the tolerances, and otherwise
 * the 6 × 6 system (damping² I + J Jᵀ) x = e is solved and the step Jᵀ x, capped at max_step_norm,
 * is added. The iterate, the step, the chain, the frames and the Jacobian all live in the core's
 * workspace. Joint limits are checked only on a converged result, and `output` is written only on
 * success.
 */
#include "robot/kinematics/inverse_kinematics.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>

#include "robot/checks.hpp"
#include "robot/kinematics/chain_walk.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {
namespace {

// A position may exceed a limit by up to 1e-12 and still be accepted.
constexpr double kLimitMargin = 1e-12;

bool positive_and_finite(double value) { return std::isfinite(value) && value > 0.0; }

// The first bad field, in this order, is the one reported.
Status check_options(const IkOptions& options) {
    if (options.max_iterations == 0) return errors::InvalidIkOptions{"max_iterations", "must be greater than zero"};
    constexpr const char* reason = "must be finite and greater than zero";
    if (!positive_and_finite(options.translation_tolerance))
        return errors::InvalidIkOptions{"translation_tolerance", reason};
    if (!positive_and_finite(options.rotation_tolerance)) return errors::InvalidIkOptions{"rotation_tolerance", reason};
    if (!positive_and_finite(options.damping)) return errors::InvalidIkOptions{"damping", reason};
    if (!positive_and_finite(options.max_step_norm)) return errors::InvalidIkOptions{"max_step_norm", reason};
    return {};
}

bool finite_pose(const Isometry& pose) {
    const double numbers[7] = {pose.rotation.x,    pose.rotation.y,    pose.rotation.z,   pose.rotation.w,
                               pose.translation.x(), pose.translation.y(), pose.translation.z()};
    return all_finite(numbers);
}

// Rotation vector (axis times angle, angle in [0, π]) of the rotation from `current` to `target`.
Vec3 rotation_error(const Quat& target, const Quat& current) {
    // Conjugating `current` inverts it as a unit quaternion, so e is the rotation that carries
    // current onto target.
    const Quat e = target * current.conjugate();
    Vec3 v = e.vec();
    // q and −q are the same rotation; making w ≥ 0 picks the shorter way round, which keeps the
    // angle within [0, π].
    if (e.w < 0.0) v = -v;
    const double squared = v.squaredNorm();
    // The negated test also sends a NaN norm to the zero vector, not only an exact zero.
    if (!(squared > 0.0)) return Vec3::Zero();
    const double norm = std::sqrt(squared);
    // atan2 of the sine and cosine halves gives the half angle without acos's loss of precision
    // near 0. Example: 90° about z gives v = (0,0,0.7071) and w = 0.7071, so angle = 2 · π/4 and
    // the result is (0,0,π/2).
    const double angle = 2.0 * std::atan2(norm, std::abs(e.w));
    return angle * v / norm;
}

double norm3(const Vec3& v) { return std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z()); }

// base_T_link at q and, into `jacobian` column d for each DOF d on the chain, the Jacobian in base axes (the other
// columns are left as they are), from the chain's poses in `frames`.
Isometry chain_jacobian(const RobotModel& model, std::span<const std::uint64_t> chain, std::uint64_t link,
                        std::span<const double> q, std::span<Isometry> frames, std::span<double> jacobian) {
    // Starting from identity yields base-frame poses, and the visitor stores each body's pose for
    // the column loop below.
    const Isometry last = walk_poses(model, chain, Isometry::identity(), q,
                                     [&](std::uint64_t b, const MovingBody&, const Isometry& pose) { frames[b] = pose; });
    const Isometry base_T_link = link_frame(model, link, last);
    const Vec3& p_k = base_T_link.translation;
    for (const std::uint64_t b : chain) {
        const MovingBody& body = model.bodies[b];
        const Isometry& frame = frames[b];
        const Vec3 u = frame.rotate(body.axis);
        // Each DOF owns six doubles, angular first and then linear, which is the same order as the
        // right-hand side (e_r, e_p).
        double* column = jacobian.data() + 6 * (b - 1);
        const Vec3 angular = body.kind == JointKind::Prismatic ? Vec3::Zero() : u;
        // A prismatic joint moves the origin along u. Every other kind gets the revolute column, u
        // × (p_k − joint origin).
        const Vec3 linear = body.kind == JointKind::Prismatic ? u : cross(u, p_k - frame.translation);
        for (int k = 0; k < 3; ++k) {
            column[k] = angular[k];
            column[3 + k] = linear[k];
        }
    }
    return base_T_link;
}

}  // namespace

Status check_solution_limits(const RobotModel& model, std::span<const double> positions) {
    // When positions is shorter than the DOF count, only its entries are checked; the first
    // violating DOF is reported.
    const std::size_t count = std::min(model.dof_count(), positions.size());
    for (std::size_t d = 0; d < count; ++d) {
        const std::uint64_t j = model.dof_joints[d];
        MORVEK_INVARIANT(j < model.joints.size(), "DOF joint index outside the model");
        const Joint& joint = model.joints[j];
        const double position = positions[d];
        if (position > joint.upper + kLimitMargin || position < joint.lower - kLimitMargin)
            return errors::IkJointLimitViolation{d, joint.name, position, joint.lower, joint.upper};
    }
    return {};
}

Status solve_inverse_kinematics(RobotCore& core, std::span<const double> initial_q, LinkId link,
                                const Isometry& world_T_target, const IkOptions& options, std::span<double> output) {
    const RobotModel& model = *core.model;
    Workspace& ws = core.workspace;
    const std::size_t n = model.dof_count();

    MORVEK_TRY(check_input("initial_q", initial_q, model.dof_count()));
    if (output.size() != n) return wrong_length("inverse kinematics output", n, output.size());
    if (!model.owns(link)) return errors::InvalidLinkId{};
    if (ws.ik_positions.size() != n) return wrong_length("IK joint workspace", n, ws.ik_positions.size());
    if (ws.ik_step.size() != n) return wrong_length("IK step workspace", n, ws.ik_step.size());
    MORVEK_TRY(check_options(options));
    const Isometry& world_T_base = core.base_frame;
    // Finiteness is tested on the target as it is used, in base coordinates.
    if (!finite_pose(world_T_base.inverse() * world_T_target)) return errors::NonFiniteIkInput{"target frame"};

    // The target in the base frame.
    const Quat target_rotation = world_T_base.rotation.conjugate() * world_T_target.rotation;
    const Vec3 target_position = world_T_base.rotation.inverse_rotate(world_T_target.translation - world_T_base.translation);

    // This must pass before ws.chain, ws.frames and ws.jacobian_buffer are used.
    MORVEK_TRY(check_chain_workspace(model, ws));

    std::span<double> positions(ws.ik_positions);
    std::span<double> step(ws.ik_step);
    // The iterate lives in the workspace, so a failure leaves `output` untouched.
    std::copy(initial_q.begin(), initial_q.end(), positions.begin());
    const std::size_t count = collect_body_chain(model, link.link_index, ws.chain);
    const std::span<const std::uint64_t> chain(ws.chain.data(), count);
    std::span<double> jacobian(ws.jacobian_buffer);
    std::fill(jacobian.begin(), jacobian.end(), 0.0);

    const double damping_squared = options.damping * options.damping;
    std::uint64_t iteration = 0;
    for (;;) {
        // An iterate that has overflowed is refused like a caller's q.
        if (!all_finite(positions)) return non_finite("q");
        const Isometry base_T_link = chain_jacobian(model, chain, link.link_index, positions, ws.frames, jacobian);
        const Vec3& p_k = base_T_link.translation;

        const Vec3 e_p = target_position - p_k;
        const double translation_error = norm3(e_p);
        const Vec3 e_r = rotation_error(target_rotation, base_T_link.rotation);
        const double rotation_error_norm = norm3(e_r);

        // The tolerance test comes before the iteration cap. A start that is already within
        // tolerance returns after 0 steps, and max_iterations M allows M steps with a final test
        // after the last one.
        if (translation_error <= options.translation_tolerance && rotation_error_norm <= options.rotation_tolerance) {
            MORVEK_TRY(check_solution_limits(model, positions));
            std::copy(positions.begin(), positions.end(), output.begin());
            return {};
        }
        if (iteration == options.max_iterations)
            return errors::IkNotConverged{options.max_iterations, translation_error, rotation_error_norm};

        // A = damping² I + J Jᵀ over the chain's DOF columns. The off-diagonal start values are damping² · 0, so
        // an overflowing damping makes them NaN and the factorisation fails.
        Mat6 a;
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) a(r, c) = damping_squared * (r == c ? 1.0 : 0.0);
        for (const std::uint64_t b : chain) {
            const Eigen::Map<const Vec6> column(jacobian.data() + 6 * (b - 1));
            // J Jᵀ is summed as outer products of the chain columns, so the system stays 6 × 6
            // whatever the DOF count.
            a.noalias() += column * column.transpose();
        }
        ++iteration;

        // A pivot that is not greater than 0 stops the factorisation with NumericalIssue; a NaN pivot does not
        // stop it but leaves a NaN on the factor's diagonal.
        const Eigen::LLT<Mat6> factor(a);
        bool factored = factor.info() == Eigen::Success;
        // Each diagonal entry of the factor must be strictly positive, and a NaN fails the >
        // comparison.
        for (int k = 0; k < 6 && factored; ++k) factored = factor.matrixLLT()(k, k) > 0.0;
        if (!factored) return errors::IkNumericalFailure{iteration};

        Vec6 rhs;
        rhs << e_r, e_p;
        const Vec6 x = factor.solve(rhs);

        double squared_norm = 0.0;
        for (const std::uint64_t b : chain) {
            const Eigen::Map<const Vec6> column(jacobian.data() + 6 * (b - 1));
            // The step Jᵀ x equals (JᵀJ + damping² I)⁻¹ Jᵀ e, the damped least-squares step.
            step[b - 1] = column.dot(x);
            squared_norm += step[b - 1] * step[b - 1];
        }
        const double step_norm = std::sqrt(squared_norm);
        if (!std::isfinite(step_norm)) return errors::IkNumericalFailure{iteration};
        // For example, a step norm of 2.0 with max_step_norm 0.5 gives scale 0.25, so the whole
        // step keeps its direction.
        const double scale = step_norm > options.max_step_norm ? options.max_step_norm / step_norm : 1.0;
        // Only DOFs on the chain move; the others keep their initial_q values.
        for (const std::uint64_t b : chain) positions[b - 1] = step[b - 1] * scale + positions[b - 1];
    }
}

}  // namespace morvek
