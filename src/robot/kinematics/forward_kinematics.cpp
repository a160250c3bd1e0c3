/*
 * Computes world poses, twists and accelerations of links from joint values. Each single-link
 * entry validates its inputs, fills the caller's `chain` buffer with the link's bodies, walks that
 * chain from the root outwards (walk_poses for poses, walk_chain for rates), and then turns the
 * base-frame result into world axes by adding the base's own motion. compute_all_link_poses does
 * not use chains: it visits bodies in index order, which reaches every parent before its child,
 * and then places the merged links from their bodies' poses.
 */
#include "robot/kinematics/forward_kinematics.hpp"

#include "robot/checks.hpp"
#include "robot/kinematics/chain_walk.hpp"
#include "robot/moving_bodies.hpp"

namespace morvek {

namespace {

// Foreign link ids are refused here, before collect_body_chain ever sees the index.
Status check_link(const RobotModel& model, LinkId link) {
    if (!model.owns(link)) return errors::InvalidLinkId{};
    return {};
}

}  // namespace

// Both pose entries compose world_T_base * X_1 * ... * X_b (* body_T_link) in this order (walk_poses, link_frame),
// so that a link's pose is the same bit for bit whichever of them gives it (the tests compare them exactly).
Result<Isometry> compute_link_pose(const RobotModel& model, const Isometry& world_T_base, std::span<const double> q,
                                   LinkId link, std::span<std::uint64_t> chain) {
    MORVEK_TRY(check_input("q", q, model.dof_count()));
    MORVEK_TRY(check_link(model, link));

    // Only the first `count` entries are written, and the walks read just that prefix; the rest of
    // `chain` keeps stale values.
    const std::size_t count = collect_body_chain(model, link.link_index, chain);
    const Isometry world_T_body = walk_poses(model, {chain.data(), count}, world_T_base, q, kPassBy);
    return link_frame(model, link.link_index, world_T_body);
}

Status compute_all_link_poses(const RobotModel& model, const Isometry& world_T_base, std::span<const double> q,
                              std::span<Isometry> frames, std::span<Isometry> output) {
    MORVEK_TRY(check_input("q", q, model.dof_count()));
    if (output.size() != model.link_count())
        return wrong_length("all link poses output", model.link_count(), output.size());

    const std::size_t dof_count = model.dof_count();
    // Body b is DOF b − 1 (hence q[b − 1]), and frames[b] holds its world pose, so N DOFs need N +
    // 1 frames, with frame 0 for the base.
    MORVEK_INVARIANT(frames.size() > dof_count && model.bodies.size() == dof_count + 1,
                     "frame workspace shorter than the body count");
    frames[0] = world_T_base;
    output[0] = world_T_base;
    // parent < b is what makes frames[body.parent] ready when body b needs it: for example, body 3
    // with parent 1 reads frames[1], which was written in iteration 1.
    for (std::size_t b = 1; b <= dof_count; ++b) {
        const MovingBody& body = model.bodies[b];
        MORVEK_INVARIANT(body.parent < b && body.link < output.size(), "body parent after its child");
        frames[b] = frames[body.parent] * body_pose(body, q[b - 1]);
        output[body.link] = frames[b];
    }
    // A merged link has no body of its own, so its pose is its body's pose times a fixed offset,
    // composed in the same order as link_frame.
    for (const std::uint64_t link : model.merged_links) {
        const LinkPlacement& placement = model.link_placements[link];
        output[link] = frames[placement.body] * placement.body_T_link_pose;
    }
    return {};
}

Result<SpatialVector> compute_link_twist(const RobotModel& model, const Isometry& world_T_base,
                                         const SpatialVector& base_twist, std::span<const double> q,
                                         std::span<const double> qd, LinkId link, const Isometry& link_T_tool,
                                         std::span<std::uint64_t> chain) {
    MORVEK_TRY(check_input("q", q, model.dof_count()));
    MORVEK_TRY(check_input("qd", qd, model.dof_count()));
    const double tool_numbers[7] = {link_T_tool.translation.x(), link_T_tool.translation.y(),
                                    link_T_tool.translation.z(), link_T_tool.rotation.x,
                                    link_T_tool.rotation.y,      link_T_tool.rotation.z,
                                    link_T_tool.rotation.w};
    // The tool is checked after q and qd and before the link id, which is the order the header
    // promises.
    if (!all_finite(tool_numbers)) return non_finite("tool frame");
    MORVEK_TRY(check_link(model, link));

    // Base axes about the base origin, the base at rest; then the base's own motion in the world.
    const std::size_t count = collect_body_chain(model, link.link_index, chain);
    const ChainMotion m = walk_chain<ChainRates::velocities>(model, {chain.data(), count}, q, qd, {}, kPassBy);
    // p is the tool point in base coordinates. Only the tool's translation enters it.
    const Vec3 p = link_frame(model, link.link_index, m.base_T_body).apply(link_T_tool.translation);
    const Vec3& omega = m.velocity.angular;
    // The chain's linear velocity is taken about the base origin; moving it to p adds ω × p. For
    // example, ω = (0,0,1) with zero linear part gives the point p = (1,0,0) the velocity (0,1,0).
    const Vec3 v = m.velocity.linear + cross(omega, p);

    const Quat& world_R_base = world_T_base.rotation;
    const Vec3 p_world = world_R_base.rotate(p);
    // Rotates the motion into world axes and adds the base's rigid motion at the point's offset
    // p_world from the base origin.
    return SpatialVector{world_R_base.rotate(omega) + base_twist.angular,
                         world_R_base.rotate(v) + base_twist.linear + cross(base_twist.angular, p_world)};
}

Result<SpatialVector> compute_link_acceleration(const RobotModel& model, const Isometry& world_T_base,
                                                const SpatialVector& base_twist,
                                                const SpatialVector& base_acceleration, std::span<const double> q,
                                                std::span<const double> qd, std::span<const double> qdd,
                                                LinkId link, std::span<std::uint64_t> chain) {
    MORVEK_TRY(check_input("q", q, model.dof_count()));
    MORVEK_TRY(check_input("qd", qd, model.dof_count()));
    MORVEK_TRY(check_input("qdd", qdd, model.dof_count()));
    MORVEK_TRY(check_link(model, link));

    // Base axes about the base origin, the base at rest: the spatial velocity and acceleration of the link's
    // body give the velocity v and the classical acceleration acc of the link origin at p.
    const std::size_t count = collect_body_chain(model, link.link_index, chain);
    const ChainMotion m =
        walk_chain<ChainRates::accelerations>(model, {chain.data(), count}, q, qd, qdd, kPassBy);
    // Uses the link origin, not a tool point.
    const Vec3 p = link_origin(model, link.link_index, m.base_T_body);
    const Vec3& omega = m.velocity.angular;
    const Vec3& alpha = m.acceleration.angular;
    const Vec3 v = m.velocity.linear + cross(omega, p);
    // Turns the spatial acceleration into the classical one at p: A_lin + α × p + ω × v, with v
    // the point's velocity from the line above.
    const Vec3 acc = m.acceleration.linear + cross(alpha, p) + cross(omega, v);

    const Quat& world_R_base = world_T_base.rotation;
    const Vec3& omega_b = base_twist.angular;
    const Vec3& alpha_b = base_acceleration.angular;
    const Vec3 p_world = world_R_base.rotate(p);
    // This is the rotating-frame formula. Angular: the base's α_b, plus the rotated relative α,
    // plus ω_b × the rotated relative ω. Linear: the base acceleration, the tangential and
    // centripetal terms at p_world, the Coriolis term 2 ω_b × v, and the rotated relative
    // acceleration.
    return SpatialVector{alpha_b + world_R_base.rotate(alpha) + cross(omega_b, world_R_base.rotate(omega)),
                         base_acceleration.linear + cross(alpha_b, p_world) + cross(omega_b, cross(omega_b, p_world)) +
                             2.0 * cross(omega_b, world_R_base.rotate(v)) + world_R_base.rotate(acc)};
}

}  // namespace morvek
