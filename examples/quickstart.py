#!/usr/bin/env python3
"""A first tour of morvek on the two bundled robots.

    .venv/bin/python examples/quickstart.py                       # the bundled arm and quadruped
    .venv/bin/python examples/quickstart.py my_arm.urdf           # your own fixed-base robot instead of the arm
    .venv/bin/python examples/quickstart.py my_arm.urdf my_dog.urdf

.venv/bin/python is the interpreter that scripts/demo and scripts/test install the package into (python3 has
it too once .venv is activated); after `pip install .` or of a wheel, the interpreter of that environment.
scripts/demo runs this tour itself and passes its arguments on.

The first path is loaded as a fixed-base Robot, the second as a FloatingRobot. On a fixed-base robot other
than the bundled arm the tool is the last link in breadth-first order, and the posture repeats the arm's
pattern of joint angles (0.3, -0.6, 0.2, -1.2, 0.4, 0.8, -0.3 rad) over all joints, whatever the joint limits.
Where the limits leave some of these angles out (on the bundled quadruped, one hip and three of the knees),
every computation still runs at that posture, as only inverse kinematics checks the limits: its SolverError
for a solution outside them is printed as "inverse kinematics failed", and the tour goes on. On a
floating-base robot other than the bundled quadruped all joints stand at zero and the link shown is the last.
"""

import math
import os
import sys
from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

import morvek

HERE = os.path.dirname(os.path.abspath(__file__))
ARM = os.path.join(HERE, "robots", "arm7.urdf")
QUADRUPED = os.path.join(HERE, "robots", "quadruped.urdf")
GRAVITY = 9.80665

np.set_printoptions(precision=4, suppress=True, linewidth=110)


def rotate(quat_xyzw: Sequence[float], v: ArrayLike) -> NDArray[np.float64]:
    """Rotates v by the unit quaternion (x, y, z, w)."""
    x, y, z, w = quat_xyzw
    u = np.array([x, y, z])
    vector = np.asarray(v, dtype=np.float64)
    return vector + 2.0 * np.cross(u, np.cross(u, vector) + w * vector)


def conjugate(quat_xyzw: Sequence[float]) -> tuple[float, float, float, float]:
    x, y, z, w = quat_xyzw
    return (-x, -y, -z, w)


def rotation_angle_between(a_xyzw: Sequence[float], b_xyzw: Sequence[float]) -> float:
    """Angle in radians of the rotation that takes orientation a to orientation b."""
    dot = abs(float(np.dot(a_xyzw, b_xyzw)))
    return 2.0 * math.acos(min(1.0, dot))


def posture(joint_count: int) -> NDArray[np.float64]:
    """The arm's posture, away from singular configurations, repeated over all joints; it does not look at the
    joint limits."""
    pattern = np.array([0.3, -0.6, 0.2, -1.2, 0.4, 0.8, -0.3])
    return np.resize(pattern, joint_count).astype(float)


def show(label: str, value: object) -> None:
    if isinstance(value, np.ndarray) and value.dtype.kind == "f":
        value = np.where(np.abs(value) < 1e-12, 0.0, value)  # rounding noise would print as -0.
    print(f"  {label:<32} {value}")


def fixed_base_tour(path: str) -> None:
    print(f"== fixed base: {os.path.basename(path)}")
    with morvek.Robot(path) as arm:
        n = arm.joint_count
        tool = arm.link_id("flange") if os.path.samefile(path, ARM) else arm.link_count - 1
        show("robot", f"{arm.name!r}: {arm.link_count} links, {n} joints")
        if n == 0:
            return

        q = posture(n)
        qd = np.linspace(0.2, -0.2, n)
        qdd = np.linspace(-0.5, 0.5, n)

        pose = arm.forward_kinematics(q, tool)
        show("tool position [m]", np.array(pose.translation))
        show("tool orientation (x y z w)", np.array(pose.rotation_xyzw))

        # The Jacobian comes flat, column by column: reshape it in Fortran order to get the 6 x n matrix.
        jacobian = arm.jacobian(q, tool).reshape(6, n, order="F")
        twist = arm.forward_velocity_kinematics(q, qd, tool)
        show("Jacobian shape", jacobian.shape)
        show("J @ qd equals the tool twist", bool(np.allclose(jacobian @ qd, twist.angular + twist.linear)))

        # A 1.5 kg payload held 5 cm out along the tool z axis. A load is the wrench the link applies to its
        # surroundings, in link axes about the link origin: holding the payload up, the tool pushes it with
        # m g along world +Z.
        payload_mass = 1.5
        force = rotate(conjugate(pose.rotation_xyzw), (0.0, 0.0, payload_mass * GRAVITY))
        torque = np.cross((0.0, 0.0, 0.05), force)
        payload = morvek.Load(tool, torque=tuple(torque), force=tuple(force))

        show("gravity torques [Nm]", arm.gravity(q))
        tau = arm.inverse_dynamics(q, qd, qdd, loads=[payload])
        show("torques with payload [Nm]", tau)

        # Forward dynamics with the same payload undoes inverse dynamics.
        qdd_back = arm.forward_dynamics(q, qd, tau, loads=[payload])
        show("forward dynamics error", f"{np.max(np.abs(qdd_back - qdd)):.2e}")

        mass = arm.mass_matrix(q).reshape(n, n, order="F")
        show("mass matrix diagonal", np.diag(mass))

        # Inverse kinematics: reach the pose of another posture, starting from q. A solve that does not converge,
        # or whose solution is outside the joint limits, raises SolverError; the tour prints it and goes on.
        goal_q = q + np.linspace(0.25, -0.25, n)
        desired = arm.forward_kinematics(goal_q, tool)
        try:
            solution = arm.inverse_kinematics(q, tool, desired, morvek.IkOptions(max_iterations=200))
        except morvek.SolverError as error:
            show("inverse kinematics failed", error)
        else:
            reached = arm.forward_kinematics(solution, tool)
            position_error = np.linalg.norm(np.subtract(reached.translation, desired.translation))
            angle_error = rotation_angle_between(reached.rotation_xyzw, desired.rotation_xyzw)
            show("IK solution [rad]", solution)
            show("IK error", f"{position_error:.1e} m, {angle_error:.1e} rad")


def floating_base_tour(path: str) -> None:
    print(f"== floating base: {os.path.basename(path)}")
    with morvek.FloatingRobot(path) as robot:
        n = robot.joint_count
        size = robot.generalized_count
        show("robot", f"{robot.name!r}: {robot.link_count} links, {n} joints, {size} generalized coordinates")

        # Trunk 35 cm above the ground, yawed by 30 degrees, moving forward at 0.5 m/s.
        yaw = math.radians(30.0)
        frame = morvek.Pose(translation=(0.0, 0.0, 0.35), rotation_xyzw=(0.0, 0.0, math.sin(yaw / 2), math.cos(yaw / 2)))
        base = morvek.BaseState(frame=frame, velocity=morvek.Twist(linear=(0.5, 0.0, 0.0)))

        # q and qd hold the joints only, in breadth-first order of the tree: on the bundled quadruped the
        # four hip joints first, then the four thighs, then the four knees. The base state comes separately.
        bundled = os.path.samefile(path, QUADRUPED)
        q = np.repeat([0.0, 0.8, -1.6], 4) if bundled else np.zeros(n)
        qd = np.zeros(n)

        foot = robot.link_id("FL_foot") if bundled else robot.link_count - 1
        pose = robot.forward_kinematics(base, q, foot)
        show(f"{'front left foot' if bundled else f'link {foot}'} position [m]", np.array(pose.translation))

        mass = robot.mass_matrix(base, q).reshape(size, size, order="F")
        show("mass matrix shape", mass.shape)
        show("total mass [kg]", f"{mass[3, 3]:.3f}")

        # Generalized vectors put the base first: torque then force on the base (world axes), then joints.
        gravity = robot.gravity(base, q)
        show("base wrench against gravity", gravity[:6])
        show("joint gravity torques [Nm]", gravity[6:])

        # With no joint torques and no force on the base the robot falls: the base accelerates at -g.
        accelerations = robot.forward_dynamics(base, q, qd, np.zeros(size))
        show("base acceleration, free fall", accelerations[:6])
        show("joint accelerations", accelerations[6:])


def main(argv: list[str]) -> int:
    if any(argument in ("-h", "--help") for argument in argv[1:]):
        print(__doc__)
        return 0
    if len(argv) > 3:
        print(__doc__)
        return 2
    try:
        fixed_base_tour(argv[1] if len(argv) > 1 else ARM)
        floating_base_tour(argv[2] if len(argv) > 2 else QUADRUPED)
    except morvek.ModelError as error:
        print(f"cannot load the robot: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
