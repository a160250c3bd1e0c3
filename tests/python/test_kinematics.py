"""The forward-kinematics methods: poses, all link poses, twists and accelerations, on both robot classes."""

import math
import pathlib

import numpy as np
import pytest

from morvek import BaseState, FloatingRobot, Pose, Robot, Twist

DATA = pathlib.Path(__file__).parent / "data"
ARM = DATA / "arm.urdf"
LINKS = 5

Q = np.array([0.7, 0.15, -1.1])
QD = np.array([-0.4, 0.3, 1.7])
QDD = np.array([1.2, -0.5, 0.8])
TOOL = Pose((0.05, -0.1, 0.2), (0.2, 0.1, 0.0, 0.97))

BASE_FRAME = Pose((0.5, -0.2, 1.0), (0.1, -0.3, 0.2, 0.9))  # not a unit quaternion
BASE_TWIST = Twist((0.3, -0.2, 0.5), (0.1, 0.4, -0.3))


def unit(rotation):
    r = np.array(rotation)
    return r / np.linalg.norm(r)


def quat_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return np.array([
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz,
    ])


def rotate(q, v):
    u, w = np.array(q[:3]), q[3]
    s = 2.0 * np.cross(u, v)
    return v + w * s + np.cross(u, s)


def exp_rotation(omega, t):
    angle = np.linalg.norm(omega) * t
    if angle == 0.0:
        return np.array([0.0, 0.0, 0.0, 1.0])
    axis = np.asarray(omega) / np.linalg.norm(omega)
    return np.append(axis * math.sin(angle / 2), math.cos(angle / 2))


def moving_base(t):
    """The floating base moving with BASE_TWIST (world axes) from BASE_FRAME."""
    q0 = unit(BASE_FRAME.rotation_xyzw)
    rotation = quat_mul(exp_rotation(BASE_TWIST.angular, t), q0)
    translation = np.array(BASE_FRAME.translation) + np.array(BASE_TWIST.linear) * t
    return BaseState(Pose(tuple(translation), tuple(rotation)), BASE_TWIST)


class Subject:
    """One robot class with its base, so each check runs on both classes."""

    def __init__(self, cls):
        self.robot = cls(ARM)
        self.floating = cls is FloatingRobot
        if not self.floating:
            self.robot.set_base_frame(BASE_FRAME)

    def lead(self, t=0.0):
        return (moving_base(t),) if self.floating else ()

    def pose(self, q, link, t=0.0):
        return self.robot.forward_kinematics(*self.lead(t), q, link)

    def all(self, q, **kwargs):
        return self.robot.forward_kinematics_all(*self.lead(), q, **kwargs)

    def twist(self, q, qd, link, t=0.0, **kwargs):
        return self.robot.forward_velocity_kinematics(*self.lead(t), q, qd, link, **kwargs)

    def acceleration(self, q, qd, qdd, link, base=None):
        lead = (base,) if self.floating else ()
        return self.robot.forward_acceleration_kinematics(*lead, q, qd, qdd, link)


@pytest.fixture(params=[Robot, FloatingRobot], ids=["Robot", "FloatingRobot"])
def subject(request):
    return Subject(request.param)


def test_all_link_poses_are_the_single_poses(subject):
    rows = subject.all(Q).reshape(LINKS, 7)
    for link in range(LINKS):
        pose = subject.pose(Q, link)
        np.testing.assert_array_equal(rows[link, :3], pose.translation)
        np.testing.assert_array_equal(rows[link, 3:], pose.rotation_xyzw)


def test_root_link_is_the_normalised_base(subject):
    root = subject.pose(Q, 0)
    assert root.translation == BASE_FRAME.translation
    np.testing.assert_allclose(root.rotation_xyzw, unit(BASE_FRAME.rotation_xyzw), rtol=0, atol=1e-15)
    np.testing.assert_allclose(subject.all(Q)[:7], np.concatenate([root.translation, root.rotation_xyzw]), atol=0)
    with pytest.raises(ValueError, match=r"^expected 3 elements in q, found 2$"):
        subject.pose(Q[:2], 0)


def pose_derivative(pose_at, h=1e-6):
    """Angular velocity and velocity of the position of a pose trajectory, by central differences."""
    before, after, now = pose_at(-h), pose_at(h), pose_at(0.0)
    dq = (np.array(after.rotation_xyzw) - np.array(before.rotation_xyzw)) / (2 * h)
    conjugate = np.array(now.rotation_xyzw) * [-1, -1, -1, 1]
    omega = 2.0 * quat_mul(dq, conjugate)[:3]
    velocity = (np.array(after.translation) - np.array(before.translation)) / (2 * h)
    return omega, velocity


@pytest.mark.parametrize("link", [1, 2, 3, 4])
def test_twist_is_the_rate_of_the_pose(subject, link):
    omega, velocity = pose_derivative(lambda t: subject.pose(Q + QD * t, link, t))
    twist = subject.twist(Q, QD, link)
    np.testing.assert_allclose(twist.angular, omega, atol=1e-8)
    np.testing.assert_allclose(twist.linear, velocity, atol=1e-8)

    # the tool point moves as the point of the link at the tool's translation
    def tool_point(t):
        pose = subject.pose(Q + QD * t, link, t)
        return Pose(tuple(np.array(pose.translation) + rotate(unit(pose.rotation_xyzw), np.array(TOOL.translation))), pose.rotation_xyzw)

    _, tool_velocity = pose_derivative(tool_point)
    with_tool = subject.twist(Q, QD, link, tool=TOOL)
    np.testing.assert_allclose(with_tool.linear, tool_velocity, atol=1e-8)
    assert with_tool.angular == twist.angular


def test_tool_rotation_and_absence(subject):
    plain = subject.twist(Q, QD, 3)
    assert subject.twist(Q, QD, 3, tool=None) == plain
    assert subject.twist(Q, QD, 3, tool=Pose(rotation_xyzw=(0.0, 0.7, 0.0, 0.7))) == plain


def test_robot_root_is_at_rest():
    robot = Robot(ARM)
    robot.set_base_frame(BASE_FRAME)
    assert robot.forward_velocity_kinematics(Q, QD, 0, tool=TOOL) == Twist()
    assert robot.forward_acceleration_kinematics(Q, QD, QDD, 0) == Twist()


@pytest.mark.parametrize("link", [1, 2, 3, 4])
def test_acceleration_is_the_rate_of_the_twist(link):
    robot = Robot(ARM)
    robot.set_base_frame(BASE_FRAME)
    h = 1e-6

    def twist(t):
        value = robot.forward_velocity_kinematics(Q + QD * t + 0.5 * QDD * t * t, QD + QDD * t, link)
        return np.array(value.angular + value.linear)

    expected = (twist(h) - twist(-h)) / (2 * h)
    value = robot.forward_acceleration_kinematics(Q, QD, QDD, link)
    np.testing.assert_allclose(np.array(value.angular + value.linear), expected, atol=1e-7)


def test_floating_acceleration_with_a_moving_base():
    robot = FloatingRobot(ARM)
    alpha, accel = np.array([0.4, 0.1, -0.2]), np.array([-0.3, 0.2, 0.6])
    h = 1e-5

    def state(t):
        # the base's angular velocity and origin velocity change at constant rates
        omega = np.array(BASE_TWIST.angular) + alpha * t
        velocity = np.array(BASE_TWIST.linear) + accel * t
        rotation = unit(BASE_FRAME.rotation_xyzw)
        # second-order rotation update for a small step of changing angular velocity
        rotation = quat_mul(exp_rotation(np.array(BASE_TWIST.angular) + 0.5 * alpha * t, t) if t else np.array([0, 0, 0, 1.0]), rotation)
        position = np.array(BASE_FRAME.translation) + np.array(BASE_TWIST.linear) * t + 0.5 * accel * t * t
        return BaseState(Pose(tuple(position), tuple(rotation)), Twist(tuple(omega), tuple(velocity)), Twist(tuple(alpha), tuple(accel)))

    for link in (0, 3, 4):
        def twist(t):
            value = robot.forward_velocity_kinematics(state(t), Q + QD * t + 0.5 * QDD * t * t, QD + QDD * t, link)
            return np.array(value.angular + value.linear)

        expected = (twist(h) - twist(-h)) / (2 * h)
        value = robot.forward_acceleration_kinematics(state(0.0), Q, QD, QDD, link)
        np.testing.assert_allclose(np.array(value.angular + value.linear), expected, atol=1e-6)
    root = robot.forward_acceleration_kinematics(state(0.0), Q, QD, QDD, 0)
    assert root == Twist(tuple(alpha), tuple(accel))


@pytest.mark.parametrize("field", ["velocity", "acceleration"])
def test_floating_base_is_checked_even_where_unused(field):
    robot = FloatingRobot(ARM)
    base = BaseState(**{field: Twist(linear=(0.0, 0.0, math.nan))})
    message = f"^invalid base {field}: must contain only finite values$"
    for call in (
        lambda: robot.forward_kinematics(base, Q, 1),
        lambda: robot.forward_kinematics_all(base, Q),
        lambda: robot.forward_velocity_kinematics(base, Q, QD, 1),
    ):
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize(
    "cls, name, signature",
    [
        (Robot, "forward_kinematics", "($self, q, target)"),
        (Robot, "forward_kinematics_all", "($self, q, out=None)"),
        (Robot, "forward_velocity_kinematics", "($self, q, qd, target, tool=None)"),
        (Robot, "forward_acceleration_kinematics", "($self, q, qd, qdd, target)"),
        (FloatingRobot, "forward_kinematics", "($self, base, q, target)"),
        (FloatingRobot, "forward_kinematics_all", "($self, base, q, out=None)"),
        (FloatingRobot, "forward_velocity_kinematics", "($self, base, q, qd, target, tool=None)"),
        (FloatingRobot, "forward_acceleration_kinematics", "($self, base, q, qd, qdd, target)"),
    ],
)
def test_signatures_and_keywords(cls, name, signature):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature
    robot = cls(ARM)
    parameters = [p.strip().split("=")[0] for p in signature[1:-1].split(",")[1:]]
    values = {"base": BaseState(), "q": Q, "qd": QD, "qdd": QDD, "target": 3, "tool": TOOL, "out": np.empty(7 * LINKS)}
    by_position = getattr(robot, name)(*[values[p] for p in parameters])
    by_keyword = getattr(robot, name)(**{p: values[p] for p in parameters})
    if isinstance(by_position, np.ndarray):
        assert by_keyword is values["out"]
    else:
        assert by_position == by_keyword
