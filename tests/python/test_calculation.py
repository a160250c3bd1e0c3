"""The call frame every computation method runs: conversions, the order of its checks, the out= protocol,
array borrows across threads and what a call leaves behind."""

import ast
import functools
import gc
import math
import pathlib
import sys
import threading

import numpy as np
import pytest

from morvek import BaseState, FloatingRobot, IkOptions, Load, Pose, Robot, Twist
from process_support import LIMITED_MEMORY, run_script, sanitizer_loaded

DATA = pathlib.Path(__file__).parent / "data"
ARM = DATA / "arm.urdf"
N = 3
ALL = 7 * 5

ZERO_QUATERNION = Pose(rotation_xyzw=(0.0, 0.0, 0.0, 0.0))
BAD_POSE = "pose contains non-finite values or a zero quaternion"


@pytest.fixture
def robot():
    return Robot(ARM)


@pytest.fixture
def floating():
    return FloatingRobot(ARM)


def raises(call, error, message=None, notes=None):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == notes
    return info.value


class TestFailureOrder:
    def test_floating_velocity_kinematics(self, floating):
        fvk = floating.forward_velocity_kinematics
        q3, q2 = np.zeros(3), np.zeros(2)
        good = BaseState()
        nan_velocity = BaseState(velocity=Twist(linear=(0.0, math.nan, 0.0)))
        nan_acceleration = BaseState(acceleration=Twist(angular=(math.nan, 0.0, 0.0)))
        cases = [
            # conversions come first, in parameter order, with a note
            (lambda: fvk(None, "q", q2, -1), TypeError, "'None' is not an instance of 'BaseState'", ["while processing 'base'"]),
            (lambda: fvk(BaseState(ZERO_QUATERNION), 3.0, q2, 99), TypeError, "'ndarray' object is not an instance of 'ndarray'", ["while processing 'q'"]),
            (lambda: fvk(BaseState(ZERO_QUATERNION), q3, q2, -1), OverflowError, None, ["while processing 'target'"]),
            (lambda: fvk(BaseState(ZERO_QUATERNION), q3, q2, 99, tool=5), TypeError, "'int' object is not an instance of 'Pose'", ["while processing 'tool'"]),
            # then the base: its frame before its twists, the whole base before the lengths
            (lambda: fvk(BaseState(ZERO_QUATERNION), q3, q2, 99, tool=ZERO_QUATERNION), ValueError, BAD_POSE, None),
            (lambda: fvk(nan_velocity, q3, q2, 99), ValueError, "invalid base velocity: must contain only finite values", None),
            (lambda: fvk(nan_acceleration, q3, q2, 99), ValueError, "invalid base acceleration: must contain only finite values", None),
            # lengths, then the target, then the tool
            (lambda: fvk(good, q3, q2, 99, tool=ZERO_QUATERNION), ValueError, "q and qd must have the same length", None),
            (lambda: fvk(good, q3, q3, 99, tool=ZERO_QUATERNION), ValueError, "invalid link id 99", None),
            (lambda: fvk(good, q3, q3, 4, tool=ZERO_QUATERNION), ValueError, BAD_POSE, None),
            # lengths against the model are the engine's
            (lambda: fvk(good, q2, q2, 4), ValueError, "expected 3 elements in q, found 2", None),
            (lambda: fvk(good, q3, [0.0, math.inf, 0.0], 4), ValueError, "qd contains a non-finite value", None),
        ]
        for call, error, message, notes in cases:
            raises(call, error, message, notes)
        floating.close()
        for call, error, message, notes in cases[:-2]:
            raises(call, error, message, notes)
        raises(lambda: fvk(good, q2, q2, 4), RuntimeError, "robot is closed")

    def test_acceleration_checks_qd_then_qdd(self, robot):
        fak = robot.forward_acceleration_kinematics
        raises(lambda: fak([0.0] * 3, [0.0] * 2, [0.0] * 1, 9), ValueError, "q and qd must have the same length")
        raises(lambda: fak([0.0] * 3, [0.0] * 3, [0.0] * 1, 9), ValueError, "q and qdd must have the same length")
        raises(lambda: fak([0.0] * 3, [0.0] * 3, [0.0] * 3, 9), ValueError, "invalid link id 9")
        raises(lambda: fak([0.0] * 3, [0.0] * 3, [0.0, math.nan, 0.0], 1), ValueError, "qdd contains a non-finite value")

    def test_out_type_is_checked_before_lengths_and_base(self, robot, floating):
        not_ndarray = "'list' object is not an instance of 'ndarray'"
        raises(lambda: robot.forward_kinematics_all([0.0], out=[0.0] * ALL), TypeError, not_ndarray, ["while processing 'out'"])
        raises(lambda: floating.forward_kinematics_all(BaseState(ZERO_QUATERNION), [0.0], out=np.zeros((5, 7))),
               TypeError, "'ndarray' object is not an instance of 'ndarray'", ["while processing 'out'"])
        raises(lambda: robot.forward_kinematics_all([0.0] * 3, out=np.zeros(ALL, dtype=np.float32)), TypeError,
               "'ndarray' object is not an instance of 'ndarray'", ["while processing 'out'"])
        robot.close()
        raises(lambda: robot.forward_kinematics_all([0.0] * 3, out=np.zeros(ALL - 1)), RuntimeError, "robot is closed")

    @pytest.mark.parametrize("method", ["forward_kinematics", "forward_kinematics_all", "forward_velocity_kinematics", "forward_acceleration_kinematics"])
    def test_argument_parsing(self, robot, method):
        call = getattr(robot, method)
        raises(lambda: call(), TypeError)
        raises(lambda: call([0.0] * 3, bogus=1), TypeError, f"Robot.{method}() got an unexpected keyword argument 'bogus'")
        raises(lambda: call([0.0] * 3, q=[0.0] * 3), TypeError, f"Robot.{method}() got multiple values for argument 'q'")


class TestOutProtocol:
    def test_refusals_in_their_order(self, robot):
        q = np.zeros(N)
        fk_all = robot.forward_kinematics_all
        read_only = np.zeros(ALL)
        read_only.flags.writeable = False
        short_read_only = np.zeros(ALL - 1)
        short_read_only.flags.writeable = False
        strided = np.zeros(2 * ALL)[::2]
        cases = [
            (np.zeros(ALL - 1), f"out must contain exactly {ALL} elements"),
            (short_read_only, f"out must contain exactly {ALL} elements"),
            (read_only, "The given array is not writeable"),
            (strided, "out must be a contiguous float64 array"),
            (np.zeros(ALL)[::-1], "out must be a contiguous float64 array"),
        ]
        for out, message in cases:
            before = out.copy()
            raises(lambda: fk_all(q, out=out), ValueError, message)
            np.testing.assert_array_equal(out, before)

    def test_an_input_that_is_also_the_out(self, robot):
        shared = np.zeros(ALL)
        raises(lambda: robot.forward_kinematics_all(shared, out=shared), ValueError, "The given array is already borrowed")
        # views over one buffer conflict when their elements overlap, not otherwise
        memory = np.zeros(ALL + N)
        raises(lambda: robot.forward_kinematics_all(memory[:N], out=memory[N - 1 : N - 1 + ALL]), ValueError,
               "The given array is already borrowed")
        out = memory[N:]
        assert robot.forward_kinematics_all(memory[:N], out=out) is out
        # a read-only array is refused as not writeable before any borrow is looked at
        shared.flags.writeable = False
        raises(lambda: robot.forward_kinematics_all(shared, out=shared), ValueError, "The given array is not writeable")
        # the same array twice as input is fine
        q = np.full(N, 0.2)
        assert robot.forward_velocity_kinematics(q, q, 3) == robot.forward_velocity_kinematics(q.copy(), q.copy(), 3)

    def test_out_is_returned_filled_and_kept_after_an_engine_error(self, robot):
        q = np.array([0.3, -0.1, 1.2])
        out = np.full(ALL, 7.0)
        assert robot.forward_kinematics_all(q, out=out) is out
        np.testing.assert_array_equal(out, robot.forward_kinematics_all(q))
        out[:] = 7.0
        raises(lambda: robot.forward_kinematics_all(q[:2], out=out), ValueError, "expected 3 elements in q, found 2")
        np.testing.assert_array_equal(out, np.full(ALL, 7.0))
        fresh = robot.forward_kinematics_all(q)
        assert fresh.dtype == np.float64 and fresh.shape == (ALL,) and fresh.flags.c_contiguous and fresh.flags.writeable


def test_empty_output_needs_no_contiguity(tmp_path):
    path = tmp_path / "fixed.urdf"
    path.write_text(
        '<?xml version="1.0"?><robot name="fixed">'
        '<link name="a"><inertial><mass value="1"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>'
        '<link name="b"/><joint name="j" type="fixed"><parent link="a"/><child link="b"/></joint></robot>'
    )
    robot = Robot(path)
    assert robot.gravity([]).shape == (0,)
    empty_view = np.zeros(4)[::-2][:0]
    assert robot.gravity(np.array([]), out=empty_view) is empty_view
    raises(lambda: robot.gravity([], out=np.zeros(1)), ValueError, "out must contain exactly 0 elements")


class TestInputs:
    VALUES = [0.25, -0.125, 1.5]

    @pytest.mark.parametrize(
        "make",
        [
            lambda v: list(v),
            lambda v: tuple(v),
            lambda v: np.array(v),
            lambda v: np.repeat(np.array(v), 2)[::2],
            lambda v: np.array(v[::-1])[::-1],
            lambda v: np.array(v, dtype=np.float32),
            lambda v: np.array(v, dtype=">f8"),
            lambda v: [np.float32(x) for x in v],
            lambda v: np.array([[x] for x in v])[:, 0],
            lambda v: np.frombuffer(b"\0" + np.array(v).tobytes(), dtype=np.float64, offset=1),  # unaligned
        ],
        ids=["list", "tuple", "array", "strided", "reversed", "float32", "big-endian", "numpy-scalars", "column", "unaligned"],
    )
    def test_accepted_forms_are_read_as_indexed(self, robot, make):
        expected = robot.forward_kinematics_all(np.array(self.VALUES))
        np.testing.assert_array_equal(robot.forward_kinematics_all(make(self.VALUES)), expected)

    def test_integer_inputs(self, robot):
        np.testing.assert_array_equal(robot.forward_kinematics_all(np.array([1, 0, 2])), robot.forward_kinematics_all([1.0, 0.0, 2.0]))
        np.testing.assert_array_equal(robot.forward_kinematics_all(range(3)), robot.forward_kinematics_all([0.0, 1.0, 2.0]))

    @pytest.mark.parametrize(
        "q, error, message",
        [
            (3.0, TypeError, "'ndarray' object is not an instance of 'ndarray'"),
            (np.float64(3.0), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
            ([[0.0, 0.0, 0.0]], TypeError, "'ndarray' object is not an instance of 'ndarray'"),
            ("0.1", TypeError, None),
            (["x", 0.0, 0.0], ValueError, None),
            ({"a": 1}, TypeError, None),
        ],
    )
    def test_refused_inputs_carry_the_note(self, robot, q, error, message):
        raises(lambda: robot.forward_kinematics_all(q), error, message, ["while processing 'q'"])


class TestSequencesWhoseLengthLies:
    # A sequence's length only sizes the first allocation: one that claims far more items than it holds (or
    # whose length fails) is read item by item like any other.
    class Claiming:
        def __init__(self, items, length):
            self.items, self.length = items, length

        def __len__(self):
            if self.length is None:
                raise OverflowError("no length")
            return self.length

        def __getitem__(self, index):
            return self.items[index]

    LENGTHS = [2**40, sys.maxsize, None]

    @pytest.mark.parametrize("length", LENGTHS, ids=["2**40", "maxsize", "failing"])
    def test_as_an_input_array(self, robot, length):
        q = [0.3, -0.1, 1.2]
        expected = robot.forward_kinematics_all(np.array(q))
        np.testing.assert_array_equal(robot.forward_kinematics_all(self.Claiming(q, length)), expected)

    @pytest.mark.parametrize("length", LENGTHS, ids=["2**40", "maxsize", "failing"])
    def test_as_loads(self, robot, length):
        q = np.array([0.3, -0.1, 1.2])
        loads = [Load(3, force=(0.0, 0.0, -5.0)), Load(4, torque=(1.0, 0.0, 0.0))]
        expected = robot.gravity(q, loads=loads)
        np.testing.assert_array_equal(robot.gravity(q, loads=self.Claiming(loads, length)), expected)


class Interrupt(BaseException):
    """A BaseException of the caller's own, neither an Exception nor an interrupt the interpreter knows."""


class TestInterruptsInConversionHooks:
    # An ordinary failure of a sequence's length, iteration or items only sends the sequence on to NumPy's
    # conversion. Anything else (Ctrl-C's KeyboardInterrupt, SystemExit, MemoryError, another BaseException)
    # reaches the caller at once, from the first time its hook runs.
    FAILURES = [KeyboardInterrupt, SystemExit, MemoryError, Interrupt]

    class Hooked:
        def __init__(self, items, hook, failure, calls):
            self.items, self.hook, self.failure, self.calls = items, hook, failure, calls

        def fail(self, hook):
            if hook == self.hook:
                self.calls.append(hook)
                raise self.failure("raised by " + hook)

        def __len__(self):
            self.fail("__len__")
            return len(self.items)

        def __iter__(self):
            self.fail("__iter__")
            return iter(self.items)

        def __getitem__(self, index):
            return self.items[index]

    class FloatHook:
        def __init__(self, failure, calls):
            self.failure, self.calls = failure, calls

        def __float__(self):
            self.calls.append("__float__")
            raise self.failure("raised by __float__")

    @pytest.mark.parametrize("failure", FAILURES)
    @pytest.mark.parametrize("hook", ["__len__", "__iter__", "__float__"])
    def test_in_an_array_argument(self, robot, hook, failure):
        calls = []
        items = [0.1, self.FloatHook(failure, calls) if hook == "__float__" else 0.2, 0.3]
        error = raises(lambda: robot.gravity(self.Hooked(items, hook, failure, calls)), failure,
                       "raised by " + hook, ["while processing 'q'"])
        assert type(error) is failure
        assert calls == [hook]

    @pytest.mark.parametrize("failure", FAILURES)
    @pytest.mark.parametrize("hook", ["__len__", "__iter__"])
    def test_in_loads(self, robot, hook, failure):
        calls = []
        loads = self.Hooked([Load(3, force=(0.0, 0.0, -5.0))], hook, failure, calls)
        raises(lambda: robot.gravity(np.zeros(N), loads=loads), failure, "raised by " + hook)
        assert calls == [hook]


class TestInputsThatAreAnotherArraysMemory:
    # NumPy's conversion of an object may return memory that already exists: an `__array__` that returns an
    # array, or an `__array_interface__` that exports one. Such an input is borrowed like an array passed as is.
    class ArrayMethod:
        def __init__(self, array):
            self.array = array

        def __array__(self, dtype=None, copy=None):
            return self.array

    class ArrayInterface:
        def __init__(self, array):
            self.array = array
            self.__array_interface__ = array.__array_interface__

    FORMS = [lambda array: array, ArrayMethod, ArrayInterface]
    FORM_IDS = ["array", "__array__", "__array_interface__"]

    @pytest.mark.parametrize("form", FORMS, ids=FORM_IDS)
    def test_an_input_over_the_outs_memory_is_refused(self, robot, form):
        out = np.zeros(ALL)
        raises(lambda: robot.forward_kinematics_all(form(out[:N]), out=out), ValueError,
               "The given array is already borrowed")
        np.testing.assert_array_equal(out, np.zeros(ALL))
        assert robot.forward_kinematics_all(form(out[:N].copy()), out=out) is out


class TestInputsResizedWhileLoadsResolve:
    # Resolving a sequence of Load runs Python code (its length, its items). Code there that resizes an input
    # array frees the memory the array had: the call reads the array as it is once that code has run.
    @staticmethod
    def resizing(array, lengths, values, load):
        """A sequence of one Load whose item access resizes `array` through `lengths`, then fills it."""

        class Resizing:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                if index:
                    raise IndexError(index)
                for length in lengths:
                    array.resize(length, refcheck=False)
                array[:] = values
                return load

        return Resizing()

    @pytest.mark.parametrize("floating_base", [False, True], ids=["Robot", "FloatingRobot"])
    @pytest.mark.parametrize("argument", ["q", "qd", "forces"])
    def test_the_call_reads_the_resized_array(self, robot, floating, floating_base, argument):
        load = Load(3, force=(0.0, 0.0, -5.0))
        given = {"q": [0.3, -0.1, 1.2], "qd": [0.5, 0.4, -0.3], "forces": [1.0, -2.0, 0.5]}
        if floating_base:
            given["forces"] = [0.1, 0.2, -0.3, 1.0, 0.0, 2.0] + given["forces"]
            call = functools.partial(floating.forward_dynamics, BaseState(Pose((0.0, 0.0, 1.0)), Twist((0.1, 0.2, 0.3))))
        else:
            call = robot.forward_dynamics
        expected = call(**{name: np.array(values) for name, values in given.items()}, loads=[load])
        arrays = {name: np.array(values) for name, values in given.items()}
        # The array moves to new memory, and back to its length there, with the values given.
        arrays[argument] = np.zeros(len(given[argument]))
        loads = self.resizing(arrays[argument], [10**6, len(given[argument])], given[argument], load)
        np.testing.assert_array_equal(call(**arrays, loads=loads), expected)

    def test_a_grown_array_is_checked_at_its_new_length(self, robot):
        q = np.linspace(-0.5, 0.5, N).copy()  # owns its memory, so it can be resized
        loads = self.resizing(q, [10**6], 0.0, Load(3))
        raises(lambda: robot.gravity(q, loads=loads), ValueError, "expected 3 elements in q, found 1000000")


def long_chain(tmp_path, links):
    body = ['<link name="l0"><inertial><mass value="1"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>']
    for i in range(1, links):
        body.append(f'<link name="l{i}"/>')
        body.append(
            f'<joint name="j{i}" type="revolute"><parent link="l{i - 1}"/><child link="l{i}"/>'
            f'<origin xyz="0 0 0.01" rpy="0 0.01 0"/><axis xyz="0 1 0"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint>'
        )
    path = tmp_path / "chain.urdf"
    path.write_text('<?xml version="1.0"?><robot name="chain">' + "".join(body) + "</robot>")
    return path


INPUT_FORMS = ["input " + name for name in TestInputsThatAreAnotherArraysMemory.FORM_IDS]


class TestBorrowsAcrossThreads:
    def test_an_array_being_written_by_one_call_is_refused_by_others(self, tmp_path):
        robot = Robot(long_chain(tmp_path, 3000))
        fork = robot.fork()
        q = np.full(robot.joint_count, 0.01)
        shared = np.empty(7 * robot.link_count)
        done = threading.Event()
        seen = {"out": [], "writer": [], **{name: [] for name in INPUT_FORMS}}

        def writer():
            try:
                for _ in range(3000):
                    try:
                        robot.forward_kinematics_all(q, out=shared)
                    except ValueError as error:
                        # the intruder got in while this thread was between two calls and holds the array
                        seen["writer"].append(str(error))
                    if all(seen[name] for name in ("out", *INPUT_FORMS)):
                        break
            finally:
                done.set()

        def intruder():
            while not done.is_set():
                try:
                    fork.forward_kinematics_all(q, out=shared)
                except ValueError as error:
                    seen["out"].append(str(error))
                for form, name in zip(TestInputsThatAreAnotherArraysMemory.FORMS, INPUT_FORMS):
                    try:
                        fork.forward_kinematics_all(form(shared))
                    except ValueError:
                        pass  # the writer was not running: the engine refuses the length
                    except BaseException as error:  # noqa: BLE001 - the native-failure exception is no Exception
                        seen[name].append(error)

        threads = [threading.Thread(target=writer), threading.Thread(target=intruder)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not any(thread.is_alive() for thread in threads)
        assert set(seen["writer"]) <= {"The given array is already borrowed"}
        assert set(seen["out"]) == {"The given array is already borrowed"}
        for name in INPUT_FORMS:
            assert seen[name], f"the input given as {name} was never refused"
            assert all(not isinstance(error, Exception) and "already borrowed" in str(error) for error in seen[name])
        # after the writer is done the array is free again
        assert fork.forward_kinematics_all(q, out=shared) is shared


def every_call(robot, floating):
    q = np.array([0.3, 0.1, -0.2])
    out = np.empty(ALL)
    base = BaseState(Pose((0.0, 0.0, 1.0)))
    tool = Pose((0.1, 0.0, 0.0))
    buffer = robot.load_buffer()
    buffer.set(3, force=(0.0, 0.0, -1.0))
    calls = [
        lambda: robot.forward_kinematics(q, 3),
        lambda: robot.forward_kinematics_all(q, out=out),
        lambda: robot.forward_kinematics_all(list(q)),
        lambda: robot.forward_velocity_kinematics(q, q[::-1], 4, tool=tool),
        lambda: robot.forward_acceleration_kinematics(q, q, q, 2),
        lambda: floating.forward_kinematics(base, q, 1),
        lambda: floating.forward_kinematics_all(base, q),
        lambda: floating.forward_velocity_kinematics(base, q, q, 3, tool),
        lambda: floating.forward_acceleration_kinematics(base, q, q, q, 3),
        lambda: robot.set_base_frame(tool),
        lambda: robot.link_id("side"),
        lambda: robot.fork(),
        lambda: (robot.name, robot.link_count, floating.generalized_count),
        lambda: buffer.add(2, torque=(0.0, 0.0, 0.0)),
        lambda: robot.gravity(q, loads=buffer),
        lambda: robot.gravity(q, loads=[Load(1), Load(2)]),
        # failing calls
        lambda: robot.forward_kinematics_all(q, out=out[:-1]),
        lambda: robot.forward_kinematics_all(out, out=out),
        lambda: robot.forward_kinematics_all([0.0, "x"]),
        lambda: robot.forward_velocity_kinematics(q, q, 1, tool=ZERO_QUATERNION),
        lambda: robot.forward_kinematics(q[:2], 1),
        lambda: robot.forward_kinematics(q, 17),
        lambda: floating.forward_kinematics(BaseState(ZERO_QUATERNION), q, 1),
        lambda: floating.forward_kinematics(None, q, 1),
        lambda: robot.link_id("nope"),
        lambda: robot.gravity(q, loads=[Load(1), "x"]),
        lambda: robot.gravity(q, loads=[Load(9)]),
        lambda: buffer.set(1, force=(math.nan, 0.0, 0.0)),
        lambda: robot.inverse_kinematics(q, 3, tool, IkOptions(max_iterations=1)),
    ]
    held = [q, out, base, tool, buffer]
    return calls, held


def test_calls_leave_nothing_behind():
    robot = Robot(ARM)
    floating = FloatingRobot(ARM)
    calls, held = every_call(robot, floating)

    def run(call, rounds):
        for _ in range(rounds):
            try:
                call()
            except Exception:  # noqa: BLE001 - half of the calls fail on purpose
                pass

    growth = {}
    for index, call in enumerate(calls):
        run(call, 30)
        gc.collect()
        references = [sys.getrefcount(obj) for obj in held]
        # A leak grows every batch by hundreds of blocks; the interpreter's own caches (of exceptions and
        # NumPy's conversion errors) may grow for a few thousand calls before they stop, so a quiet batch passes.
        for _ in range(10):
            blocks = sys.getallocatedblocks()
            run(call, 400)
            gc.collect()
            growth[index] = sys.getallocatedblocks() - blocks
            if growth[index] < 100:
                break
        assert [sys.getrefcount(obj) for obj in held] == references, index
    assert {index: blocks for index, blocks in growth.items() if blocks >= 100} == {}


class TestNoPythonCodeUnderTheLock:
    @pytest.mark.skipif(sanitizer_loaded(), reason="a sanitizer's allocator aborts the process when memory runs out")
    def test_a_new_output_that_cannot_be_allocated(self, tmp_path):
        # NumPy's MemoryError reaches the caller as it is, no Python code it runs (its exception's constructor,
        # a profile function) finds the robot's lock held, nothing is reported as unraisable, and the robot
        # computes afterwards.
        chain = long_chain(tmp_path, 2001)
        result = run_script(tmp_path, NEW_OUTPUT_OUT_OF_MEMORY, chain, timeout=120)
        assert result.returncode == 0, result.stderr
        outcome, python_code, unraisable, usable = result.stdout.splitlines()
        assert outcome == "MemoryError"
        assert all(free for _, free in ast.literal_eval(python_code)), python_code
        assert unraisable == "[]"
        assert usable == "True"

    def test_an_out_whose_len_calls_the_same_robot(self, robot):
        # The length of `out` comes from its shape: a subclass's __len__ (which here computes on the same robot,
        # so it would wait for the lock its own call holds) never runs while that lock is held.
        q = np.zeros(N)

        class ReentrantLength(np.ndarray):
            def __len__(self):
                robot.gravity(q)
                return self.shape[0]

        out = np.zeros(ALL).view(ReentrantLength)
        result = {}

        def call():
            result["out"] = robot.forward_kinematics_all(q, out=out)

        worker = threading.Thread(target=call, daemon=True)
        worker.start()
        worker.join(20)
        assert not worker.is_alive(), "the call waits on the lock its own thread holds"
        assert result["out"] is out
        np.testing.assert_array_equal(np.asarray(out), robot.forward_kinematics_all(q))


NEW_OUTPUT_OUT_OF_MEMORY = LIMITED_MEMORY + """
import queue, sys, threading
import numpy as np
import morvek

robot = morvek.Robot(sys.argv[1])
q = np.full(robot.joint_count, 0.01)
expected = robot.mass_matrix(q)  # 32 MB, more than the call below will find
requests = queue.Queue()

def probe():
    while True:
        answered = requests.get()
        robot.joint_count  # takes the robot's lock for a moment
        answered.set()

threading.Thread(target=probe, daemon=True).start()

def lock_is_free():
    # Asked of the other thread: this one may hold the lock, and would wait for itself.
    profile_was = sys.getprofile()
    sys.setprofile(None)
    answered = threading.Event()
    requests.put(answered)
    free = answered.wait(5)
    sys.setprofile(profile_was)
    return free

python_code = []  # for each Python function the failing call runs, whether the robot's lock was free then

def profile(frame, event, arg):
    if event == "call":
        python_code.append((frame.f_code.co_name, lock_is_free()))

unraisable = []
sys.unraisablehook = lambda report: unraisable.append((report.exc_type.__name__, lock_is_free()))

def mass_matrix_with_the_profile():
    sys.setprofile(profile)
    try:
        robot.mass_matrix(q)
    finally:
        sys.setprofile(None)

print(limited(mass_matrix_with_the_profile, 8 << 20))
print(python_code)
print(unraisable)
print((robot.mass_matrix(q) == expected).all())
"""


class TestBorrowsOfLargeArrays:
    def test_views_far_apart_in_one_buffer_conflict_only_where_they_overlap(self, tmp_path):
        # Views of one large buffer whose bytes span many pages: the overlap test must see them wherever
        # their bytes lie, and must not see views that share no bytes.
        robot = Robot(long_chain(tmp_path, 2000))
        n, length = robot.joint_count, 7 * robot.link_count
        memory = np.zeros(3 * length + n)
        q = np.full(n, 0.01)
        out = memory[:length]
        # an input at the far end of the output's bytes
        memory[length - n : length] = q
        raises(lambda: robot.forward_kinematics_all(memory[length - n : length], out=out), ValueError,
               "The given array is already borrowed")
        # a strided output over the whole buffer overlaps an input at its end
        memory[-n:] = q
        strided = memory[: 2 * length : 2]
        raises(lambda: robot.forward_kinematics_all(memory[2 * length - n - 1 : 2 * length - 1], out=strided),
               ValueError, "The given array is already borrowed")
        # disjoint views go through, and the borrows are all released afterwards
        assert robot.forward_kinematics_all(memory[-n:], out=out) is out
        assert robot.forward_kinematics_all(out[:n].copy(), out=memory[length : 2 * length]) is not None
        assert robot.forward_kinematics_all(memory[-n:], out=out) is out

    def test_an_output_across_a_page_boundary(self, robot):
        # The output's bytes lie on both sides of a 4 KiB boundary: inputs touching either end of it
        # conflict, and after each call its borrow is gone from both sides.
        memory = np.zeros(4096)
        boundary = (-memory.ctypes.data % 4096) // 8 + 512  # the first element of a page
        start = boundary - 3
        out = memory[start : start + ALL]
        q = np.full(N, 0.2)
        expected = robot.forward_kinematics_all(q)
        below, above = memory[start - N + 1 : start + 1], memory[start + ALL - 1 : start + ALL - 1 + N]
        for touching in (below, above):
            touching[:] = q
            raises(lambda: robot.forward_kinematics_all(touching, out=out), ValueError,
                   "The given array is already borrowed")
        for _ in range(2):
            assert robot.forward_kinematics_all(q, out=out) is out
            np.testing.assert_array_equal(out, expected)
            # the output's bytes on either side are free to be read again
            robot.forward_kinematics_all(memory[boundary - N : boundary], out=np.empty(ALL))
            robot.forward_kinematics_all(memory[boundary : boundary + N], out=np.empty(ALL))
