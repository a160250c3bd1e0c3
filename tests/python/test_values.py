"""The value classes: constructors, conversions and their errors, read-only attributes, equality."""

import gc
import math
import sys

import numpy as np
import pytest

import morvek as mv

NAN = float("nan")


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIndex:
    def __init__(self, failure):
        self.failure = failure

    def __index__(self):
        raise self.failure("raised by __index__")


class BadLength:
    def __len__(self):
        raise KeyError("no length")

    def __getitem__(self, index):
        return 0.0


class BadItem:
    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 1:
            raise LookupError("item 1 is missing")
        return 0.0


DEFAULT_CASES = [
    (lambda: mv.Pose(), {"translation": (0.0, 0.0, 0.0), "rotation_xyzw": (0.0, 0.0, 0.0, 1.0)}),
    (lambda: mv.Twist(), {"angular": (0.0, 0.0, 0.0), "linear": (0.0, 0.0, 0.0)}),
    (lambda: mv.Load(3), {"link_id": 3, "torque": (0.0, 0.0, 0.0), "force": (0.0, 0.0, 0.0)}),
    (lambda: mv.BaseState(), {"frame": mv.Pose(), "velocity": mv.Twist(), "acceleration": mv.Twist()}),
    (lambda: mv.BaseState(None, None, None), {"frame": mv.Pose(), "velocity": mv.Twist(), "acceleration": mv.Twist()}),
    (lambda: mv.IkOptions(), {"max_iterations": 100, "translation_tolerance": 1e-6, "rotation_tolerance": 1e-6,
                              "damping": 1e-3, "max_step_norm": 0.5}),
    (lambda: mv.IkOptions(max_iterations=None), {"max_iterations": 100}),
]


@pytest.mark.parametrize("build, expected", DEFAULT_CASES)
def test_defaults(build, expected):
    value = build()
    for attribute, wanted in expected.items():
        got = getattr(value, attribute)
        assert got == wanted, attribute
        assert type(got) is type(wanted), attribute


ACCEPTED_CASES = [
    # How each argument is converted; every number is stored unchanged.
    (lambda: mv.Pose([1, 2, 3], range(4)), "translation", (1.0, 2.0, 3.0)),
    (lambda: mv.Pose(rotation_xyzw=np.array([0.0, 0.0, 0.0, 0.0])), "rotation_xyzw", (0.0, 0.0, 0.0, 0.0)),
    (lambda: mv.Pose(translation=(NAN, 0, 0)), "translation", None),
    (lambda: mv.Pose(rotation_xyzw=(1, 1, 1, 1)), "rotation_xyzw", (1.0, 1.0, 1.0, 1.0)),
    (lambda: mv.Twist((FloatLike(), IndexLike(7), True), np.float32([1, 2, 3])), "angular", (2.5, 7.0, 1.0)),
    (lambda: mv.Twist(linear=np.arange(3.0)), "linear", (0.0, 1.0, 2.0)),
    (lambda: mv.Load(True), "link_id", 1),
    (lambda: mv.Load(IndexLike(5)), "link_id", 5),
    (lambda: mv.Load(10**6), "link_id", 10**6),
    (lambda: mv.Load(2**64 - 1), "link_id", 2**64 - 1),
    (lambda: mv.Load(0, force=[4, 5, 6]), "force", (4.0, 5.0, 6.0)),
    (lambda: mv.IkOptions(2**63 - 1), "max_iterations", 2**63 - 1),
    (lambda: mv.IkOptions(IndexLike(3)), "max_iterations", 3),
    (lambda: mv.IkOptions(damping=-1, max_step_norm=math.inf), "damping", -1.0),
    (lambda: mv.IkOptions(translation_tolerance=FloatLike()), "translation_tolerance", 2.5),
]


@pytest.mark.parametrize("build, attribute, expected", ACCEPTED_CASES)
def test_accepted_arguments(build, attribute, expected):
    got = getattr(build(), attribute)
    if expected is None:
        assert math.isnan(got[0])
    else:
        assert got == expected
        if isinstance(got, tuple):
            assert all(type(x) is float for x in got)
        else:
            assert type(got) is type(expected)


ERROR_CASES = [
    # (call, exception class, message, note or None)
    (lambda: mv.Pose(None), TypeError, "'None' is not an instance of 'Sequence'", "translation"),
    (lambda: mv.Pose(5), TypeError, "'int' object is not an instance of 'Sequence'", "translation"),
    (lambda: mv.Pose(None, None), TypeError, "'None' is not an instance of 'Sequence'", "translation"),
    (lambda: mv.Pose((0, 0, 0), None), TypeError, "'None' is not an instance of 'Sequence'", "rotation_xyzw"),
    (lambda: mv.Pose((0, 0)), ValueError, "expected a sequence of length 3 (got 2)", "translation"),
    (lambda: mv.Pose(rotation_xyzw=(0, 0, 1)), ValueError, "expected a sequence of length 4 (got 3)", "rotation_xyzw"),
    (lambda: mv.Pose(np.zeros((3, 2))), TypeError, None, "translation"),
    (lambda: mv.Twist("abc"), TypeError, "must be real number, not str", "angular"),
    (lambda: mv.Twist({0: 1.0, 1: 2.0, 2: 3.0}), TypeError, "'dict' object is not an instance of 'Sequence'", "angular"),
    (lambda: mv.Twist(linear=BadLength()), KeyError, "'no length'", "linear"),
    (lambda: mv.Twist(linear=BadItem()), LookupError, "item 1 is missing", "linear"),
    (lambda: mv.Twist((0, 0, 0), [1, None, 2]), TypeError, "must be real number, not NoneType", "linear"),
    (lambda: mv.Load(-1), OverflowError, None, "link_id"),
    (lambda: mv.Load(2**64), OverflowError, None, "link_id"),
    (lambda: mv.Load(1.0), TypeError, "'float' object cannot be interpreted as an integer", "link_id"),
    (lambda: mv.Load("1"), TypeError, None, "link_id"),
    (lambda: mv.Load(-1, torque=None), OverflowError, None, "link_id"),
    (lambda: mv.Load(0, torque=None), TypeError, "'None' is not an instance of 'Sequence'", "torque"),
    (lambda: mv.Load(0, force=(1, 2)), ValueError, "expected a sequence of length 3 (got 2)", "force"),
    (lambda: mv.BaseState(mv.Twist()), TypeError, "'Twist' object is not an instance of 'Pose'", "frame"),
    (lambda: mv.BaseState(velocity=mv.Pose()), TypeError, "'Pose' object is not an instance of 'Twist'", "velocity"),
    (lambda: mv.BaseState(acceleration=1), TypeError, "'int' object is not an instance of 'Twist'", "acceleration"),
    (lambda: mv.BaseState(frame=(0, 0, 0)), TypeError, "'tuple' object is not an instance of 'Pose'", "frame"),
    (lambda: mv.IkOptions(True), TypeError, "max_iterations must be an integer", None),
    (lambda: mv.IkOptions(2.0), TypeError, "max_iterations must be an integer", None),
    (lambda: mv.IkOptions(2**63), TypeError, "max_iterations must be an integer", None),
    (lambda: mv.IkOptions("5"), TypeError, "max_iterations must be an integer", None),
    (lambda: mv.IkOptions(FailingIndex(ValueError)), TypeError, "max_iterations must be an integer", None),
    # an interrupt or MemoryError from the conversion is no wrong type: it reaches the caller as it is
    (lambda: mv.IkOptions(FailingIndex(KeyboardInterrupt)), KeyboardInterrupt, "raised by __index__", None),
    (lambda: mv.IkOptions(FailingIndex(MemoryError)), MemoryError, "raised by __index__", None),
    (lambda: mv.IkOptions(0), ValueError, "max_iterations must be greater than zero", None),
    (lambda: mv.IkOptions(-1), ValueError, "max_iterations must be greater than zero", None),
    (lambda: mv.IkOptions(damping=None), TypeError, "must be real number, not NoneType", "damping"),
    (lambda: mv.IkOptions(0, damping=None), TypeError, "must be real number, not NoneType", "damping"),
    (lambda: mv.IkOptions(True, max_step_norm="x"), TypeError, "must be real number, not str", "max_step_norm"),
    (lambda: mv.IkOptions(rotation_tolerance=None, damping=None), TypeError, None, "rotation_tolerance"),
]


@pytest.mark.parametrize("call, exc_class, message, note", ERROR_CASES)
def test_constructor_errors(call, exc_class, message, note):
    with pytest.raises(exc_class) as caught:
        call()
    assert type(caught.value) is exc_class
    if message is not None:
        assert str(caught.value) == message
    expected_notes = [f"while processing '{note}'"] if note is not None else None
    assert getattr(caught.value, "__notes__", None) == expected_notes


PARSER_CASES = [
    (lambda: mv.Pose((0, 0, 0), (0, 0, 0, 1), 3), "Pose.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: mv.Load(1, (0, 0, 0), (0, 0, 0), 4), "Load.__new__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: mv.Load(), "Load.__new__() missing 1 required positional argument: 'link_id'"),
    (lambda: mv.Load(torque=(0, 0, 0)), "Load.__new__() missing 1 required positional argument: 'link_id'"),
    (lambda: mv.Pose(x=1), "Pose.__new__() got an unexpected keyword argument 'x'"),
    (lambda: mv.Twist(angular=(0, 0, 0), Angular=(0, 0, 0)), "Twist.__new__() got an unexpected keyword argument 'Angular'"),
    (lambda: mv.Pose((0, 0, 0), translation=(0, 0, 0)), "Pose.__new__() got multiple values for argument 'translation'"),
    (lambda: mv.IkOptions(1, 1.0, max_iterations=2), "IkOptions.__new__() got multiple values for argument 'max_iterations'"),
    (lambda: mv.BaseState(None, None, None, None),
     "BaseState.__new__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: mv.Robot(), "Robot.__new__() missing 1 required positional argument: 'path'"),
    (lambda: mv.FloatingRobot("a.urdf", path="b.urdf"), "FloatingRobot.__new__() got multiple values for argument 'path'"),
    (lambda: mv.Robot.from_urdf(), "Robot.from_urdf() missing 1 required positional argument: 'path'"),
]


@pytest.mark.parametrize("call, message", PARSER_CASES)
def test_argument_parser_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) is None


def test_keywords_match_by_value_and_in_any_order():
    # A keyword name built at run time is a different str object from the interned parameter name.
    key = "".join(["rotation", "_xyzw"])
    pose = mv.Pose(**{key: (1, 2, 3, 4), "translation": (5, 6, 7)})
    assert pose.rotation_xyzw == (1.0, 2.0, 3.0, 4.0)
    assert pose.translation == (5.0, 6.0, 7.0)
    options = mv.IkOptions(max_step_norm=4, damping=3, rotation_tolerance=2, translation_tolerance=1, max_iterations=9)
    assert (options.max_iterations, options.translation_tolerance, options.rotation_tolerance,
            options.damping, options.max_step_norm) == (9, 1.0, 2.0, 3.0, 4.0)


def test_base_state_copies_its_parts_and_reads_build_new_objects():
    frame = mv.Pose((1, 2, 3), (0, 0, 0, 0))  # a zero quaternion is accepted until the pose is used
    velocity = mv.Twist((1, 2, 3), (4, 5, 6))
    acceleration = mv.Twist((-1, -2, -3), (-4, -5, -6))
    state = mv.BaseState(frame, velocity, acceleration)
    assert state.frame == frame and state.frame is not frame
    assert state.frame is not state.frame
    assert state.velocity == velocity and state.acceleration == acceleration
    assert state.velocity is not state.velocity
    assert state.frame.rotation_xyzw == (0.0, 0.0, 0.0, 0.0)
    assert state.acceleration.linear == (-4.0, -5.0, -6.0)
    pose = mv.Pose((1, 2, 3))
    assert pose.translation is not pose.translation


# Per class: a builder from a flat list of field values, and a baseline; each field changed alone must make
# the values unequal, so no field is left out of the comparison.
FIELD_CASES = {
    "Pose": (lambda v: mv.Pose(v[:3], v[3:]), [1.0, 2.0, 3.0, 0.1, 0.2, 0.3, 0.9]),
    "Twist": (lambda v: mv.Twist(v[:3], v[3:]), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    "Load": (lambda v: mv.Load(int(v[0]), v[1:4], v[4:]), [2.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    "BaseState": (
        lambda v: mv.BaseState(mv.Pose(v[:3], v[3:7]), mv.Twist(v[7:10], v[10:13]), mv.Twist(v[13:16], v[16:])),
        [float(i + 1) for i in range(19)],
    ),
    "IkOptions": (lambda v: mv.IkOptions(int(v[0]), *v[1:]), [10.0, 1e-5, 2e-5, 3e-3, 0.25]),
}


@pytest.mark.parametrize("name", list(FIELD_CASES))
def test_equality_is_field_by_field(name):
    build, base = FIELD_CASES[name]
    assert build(base) == build(base)
    assert not (build(base) != build(base))
    for i in range(len(base)):
        changed = list(base)
        changed[i] += 1.0
        assert build(base) != build(changed), f"field {i}"
        assert not (build(base) == build(changed)), f"field {i}"


@pytest.mark.parametrize("name", ["Pose", "Twist", "Load", "BaseState"])
def test_equality_is_ieee(name):
    build, base = FIELD_CASES[name]
    positive = [0.0] * len(base)
    negative = [-0.0] * len(base)
    if name == "Load":
        negative[0] = 0.0  # the link id is an integer
    assert build(positive) == build(negative)
    with_nan = list(positive)
    with_nan[-1] = NAN
    value = build(with_nan)
    assert value != value
    assert not (value == value)


def test_ik_options_with_the_same_values_are_equal():
    assert mv.IkOptions() == mv.IkOptions(100, 1.0e-6, 1.0e-6, 1.0e-3, 0.5)
    assert mv.IkOptions(damping=NAN) != mv.IkOptions(damping=NAN)


@pytest.mark.parametrize("name", list(FIELD_CASES))
def test_other_classes_and_ordering_are_not_implemented(name):
    build, base = FIELD_CASES[name]
    value = build(base)
    for other in (mv.Pose(), mv.Twist(), mv.Load(0), mv.BaseState(), mv.IkOptions(), 1, None, tuple(base)):
        if type(other) is type(value):
            continue
        assert value.__eq__(other) is NotImplemented
        assert (value == other) is False
        assert (value != other) is True
    for method in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(value, method)(value) is NotImplemented
    with pytest.raises(TypeError):
        value < value  # noqa: B015
    with pytest.raises(TypeError):
        value >= build(base)  # noqa: B015


# ---- references ---------------------------------------------------------------------------------------------

def _exercise(inputs):
    t3, t4, idx, pose, twist = inputs
    for build, attributes in [
        (lambda: mv.Pose(t3, t4), ["translation", "rotation_xyzw"]),
        (lambda: mv.Twist(t3, t3), ["angular", "linear"]),
        (lambda: mv.Load(idx, t3, t3), ["link_id", "torque", "force"]),
        (lambda: mv.BaseState(pose, twist, twist), ["frame", "velocity", "acceleration"]),
        (lambda: mv.IkOptions(idx, 1e-3, 1e-3, 1e-3, 1e-3), ["max_iterations", "damping"]),
    ]:
        a, b = build(), build()
        for attribute in attributes:
            getattr(a, attribute)
        _ = (a == b, a != b, a == 1, a != pose)
    failing = [
        lambda: mv.Pose(t4),
        lambda: mv.Pose(t3, t3),
        lambda: mv.Pose(t3, t4, t3),
        lambda: mv.Twist(t3, x=t3),
        lambda: mv.Twist([t3, 0.0, 0.0]),
        lambda: mv.Load(-idx - 1, t3),
        lambda: mv.Load(idx, None),
        lambda: mv.BaseState(twist),
        lambda: mv.BaseState(pose, pose),
        lambda: mv.IkOptions(0),
        lambda: mv.IkOptions(2.0),
        lambda: mv.IkOptions(damping=t3),
    ]
    for call in failing:
        try:
            call()
        except (TypeError, ValueError, OverflowError):
            pass
        else:
            raise AssertionError("expected a failure")


def test_no_reference_leaks():
    inputs = ((0.5, 1.5, 2.5), [0.0, 0.0, 0.0, 1.0], IndexLike(7), mv.Pose((1, 2, 3)), mv.Twist((1, 2, 3)))
    for _ in range(200):  # warm up caches, interned names and type objects
        _exercise(inputs)
    watched = [*inputs, *inputs[0], *inputs[1]]
    gc.collect()
    counts = [sys.getrefcount(x) for x in watched]
    blocks = sys.getallocatedblocks()
    rounds = 2000
    for _ in range(rounds):
        _exercise(inputs)
    gc.collect()
    assert [sys.getrefcount(x) for x in watched] == counts
    # A leak of one block per round would show as `rounds` blocks; the interpreter's own caches move by far less.
    assert sys.getallocatedblocks() - blocks < rounds // 4
