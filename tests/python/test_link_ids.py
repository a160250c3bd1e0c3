"""Link ids, the pose check and the fixed base frame."""

import math
import pathlib

import numpy as np
import pytest

from morvek import BaseState, FloatingRobot, Pose, Robot

DATA = pathlib.Path(__file__).parent / "data"
ARM = DATA / "arm.urdf"
ZERO_Q = [0.0, 0.0, 0.0]

BAD_POSE = "pose contains non-finite values or a zero quaternion"


@pytest.fixture(params=[Robot, FloatingRobot], ids=["Robot", "FloatingRobot"])
def robot(request):
    return request.param(ARM)


def test_link_ids_follow_breadth_first_order(robot):
    # document order is slider, flange, base, upper, side; the tree is base -> (upper -> slider, side -> flange)
    names = ["base", "upper", "side", "slider", "flange"]
    assert [robot.link_id(name) for name in names] == list(range(robot.link_count))


@pytest.mark.parametrize("name", ["Base", "", "base "])
def test_unknown_link_names(robot, name):
    with pytest.raises(ValueError) as info:
        robot.link_id(name)
    assert str(info.value) == f"link {name} does not exist in the model"


@pytest.mark.parametrize("name, message", [(b"base", "'bytes' object is not an instance of 'str'"), (3, "'int' object is not an instance of 'str'")])
def test_link_name_must_be_a_str(robot, name, message):
    with pytest.raises(TypeError) as info:
        robot.link_id(name)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'name'"]


def test_a_link_id_is_a_position():
    arm = Robot(ARM)
    other = Robot(ARM)
    flange = arm.link_id("flange")
    assert other.forward_kinematics(ZERO_Q, flange) == arm.forward_kinematics(ZERO_Q, flange)
    with pytest.raises(ValueError, match=r"^invalid link id 5$"):
        arm.forward_kinematics(ZERO_Q, arm.link_count)
    with pytest.raises(OverflowError) as info:
        arm.forward_kinematics(ZERO_Q, -1)
    assert info.value.__notes__ == ["while processing 'target'"]


def stored_base(robot):
    return robot.forward_kinematics(ZERO_Q, 0)


@pytest.mark.parametrize(
    "rotation, stored",
    [
        ((0.0, 0.0, 0.0, 2.0), (0.0, 0.0, 0.0, 1.0)),
        ((2e-12, 0.0, 0.0, 0.0), (1.0, 0.0, 0.0, 0.0)),
        ((0.0, 3.0, 0.0, 4.0), (0.0, 0.6, 0.0, 0.8)),
    ],
)
def test_set_base_frame_normalises(rotation, stored):
    robot = Robot(ARM)
    assert robot.set_base_frame(Pose((1.0, -2.0, 0.5), rotation)) is None
    pose = stored_base(robot)
    assert pose.translation == (1.0, -2.0, 0.5)
    assert pose.rotation_xyzw == pytest.approx(stored, abs=1e-15)


@pytest.mark.parametrize(
    "translation, rotation",
    [
        ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 0.0)),
        ((0.0, 0.0, 0.0), (1e-12, 0.0, 0.0, 0.0)),  # squared norm exactly 1e-24
        ((0.0, 0.0, 0.0), (1e200, 0.0, 0.0, 0.0)),  # squared norm overflows
        ((0.0, 0.0, 0.0), (0.0, 0.0, math.nan, 1.0)),
        ((math.inf, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
        ((0.0, math.nan, 0.0), (0.0, 0.0, 0.0, 1.0)),
    ],
)
def test_pose_check_refusals(translation, rotation):
    robot = Robot(ARM)
    robot.set_base_frame(Pose((0.5, 0.0, 0.0)))
    bad = Pose(translation, rotation)
    with pytest.raises(ValueError, match=f"^{BAD_POSE}$"):
        robot.set_base_frame(bad)
    assert stored_base(robot) == Pose((0.5, 0.0, 0.0))
    # the same check guards the floating base and the tool
    floating = FloatingRobot(ARM)
    with pytest.raises(ValueError, match=f"^{BAD_POSE}$"):
        floating.forward_kinematics(BaseState(bad), ZERO_Q, 0)
    with pytest.raises(ValueError, match=f"^{BAD_POSE}$"):
        robot.forward_velocity_kinematics(ZERO_Q, ZERO_Q, 1, tool=bad)
    robot.close()
    with pytest.raises(ValueError, match=f"^{BAD_POSE}$"):
        robot.set_base_frame(bad)
    with pytest.raises(RuntimeError, match="^robot is closed$"):
        robot.set_base_frame(Pose())


@pytest.mark.parametrize("frame, message", [(None, "'None' is not an instance of 'Pose'"), ((0, 0, 0), "'tuple' object is not an instance of 'Pose'")])
def test_set_base_frame_needs_a_pose(frame, message):
    with pytest.raises(TypeError) as info:
        Robot(ARM).set_base_frame(frame)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'frame'"]


def test_base_frame_moves_every_link():
    robot = Robot(ARM)
    q = np.array([0.3, 0.1, -0.7])
    local = robot.forward_kinematics_all(q).reshape(-1, 7)
    angle = 0.9
    robot.set_base_frame(Pose((1.0, 2.0, 3.0), (0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2))))
    moved = robot.forward_kinematics_all(q).reshape(-1, 7)
    c, s = math.cos(angle), math.sin(angle)
    rz = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    np.testing.assert_allclose(moved[:, :3], local[:, :3] @ rz.T + [1.0, 2.0, 3.0], atol=1e-12)
