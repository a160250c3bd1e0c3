"""Robot and FloatingRobot objects: loading, attributes, fork, close, the context manager and threads."""

import ast
import gc
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import morvek
from morvek import BaseState, FloatingRobot, ModelError, Pose, Robot
from process_support import LIMITED_MEMORY, memory_limited_environment, run_script, sanitizer_loaded

DATA = pathlib.Path(__file__).parent / "data"
ARM = DATA / "arm.urdf"
MASSLESS_ROOT = DATA / "massless_root.urdf"
EXAMPLE_ROBOTS = pathlib.Path(__file__).parents[2] / "examples" / "robots"

ARM_DOF = 3
ARM_LINKS = 5


def write_urdf(tmp_path, body, name="robot.urdf"):
    path = tmp_path / name
    path.write_text(f'<?xml version="1.0"?>\n<robot name="probe">\n{body}\n</robot>\n', encoding="utf-8")
    return path


ONE_JOINT = """
  <link name="root"><inertial><mass value="1"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>
  <link name="tip"><inertial><mass value="1"/><inertia ixx="1" ixy="0" ixz="0" iyy="1" iyz="0" izz="1"/></inertial></link>
  <joint name="j" type="{kind}">
    <parent link="root"/><child link="tip"/>
    <axis xyz="{axis}"/>
    <limit lower="-1" upper="1" effort="1" velocity="1"/>
  </joint>
"""


@pytest.fixture(params=[Robot, FloatingRobot], ids=["Robot", "FloatingRobot"])
def cls(request):
    return request.param


def calls_of(robot):
    """Every method and attribute of an open robot, as callables with good arguments."""
    q = np.zeros(ARM_DOF)
    lead = (BaseState(),) if isinstance(robot, FloatingRobot) else ()
    calls = {
        "name": lambda: robot.name,
        "joint_count": lambda: robot.joint_count,
        "generalized_count": lambda: robot.generalized_count,
        "link_count": lambda: robot.link_count,
        "fork": robot.fork,
        "load_buffer": robot.load_buffer,
        "link_id": lambda: robot.link_id("base"),
        "__enter__": robot.__enter__,
        "forward_kinematics": lambda: robot.forward_kinematics(*lead, q, 1),
        "forward_kinematics_all": lambda: robot.forward_kinematics_all(*lead, q),
        "forward_velocity_kinematics": lambda: robot.forward_velocity_kinematics(*lead, q, q, 1),
        "forward_acceleration_kinematics": lambda: robot.forward_acceleration_kinematics(*lead, q, q, q, 1),
    }
    if isinstance(robot, Robot):
        calls["set_base_frame"] = lambda: robot.set_base_frame(Pose())
    return calls


class TestLoading:
    @pytest.mark.parametrize("make", [str, pathlib.Path, lambda p: pathlib.PurePath(str(p))], ids=["str", "Path", "PurePath"])
    def test_path_forms_load_the_same_robot(self, cls, make):
        for load in (cls, cls.from_urdf):
            robot = load(make(ARM))
            assert type(robot) is cls
            assert robot.name == "arm"
            assert robot.link_count == ARM_LINKS

    @pytest.mark.parametrize(
        "path, message",
        [
            (str(ARM).encode(), "'bytes' object is not an instance of 'str'"),
            (type("BytesPath", (), {"__fspath__": lambda self: str(ARM).encode()})(), "'bytes' object is not an instance of 'str'"),
            (7, None),
            (None, None),
        ],
        ids=["bytes", "pathlike-bytes", "int", "None"],
    )
    def test_bad_path_objects_are_type_errors_with_a_note(self, cls, path, message):
        for load in (cls, cls.from_urdf):
            with pytest.raises(TypeError) as info:
                load(path)
            if message is not None:
                assert str(info.value) == message
            assert info.value.__notes__ == ["while processing 'path'"]

    def test_from_urdf_on_an_instance_builds_the_defining_class(self, cls):
        robot = cls(ARM)
        assert type(robot.from_urdf(ARM)) is cls

    def test_a_file_whose_name_is_not_utf8_loads_by_the_name_python_gives_it(self, cls, tmp_path):
        # Python names the byte 0xFF in a file name U+DCFF (os.fsdecode, os.listdir, pathlib), and open()
        # finds the file by that name.
        with open(os.fsencode(tmp_path) + b"/arm-\xff.urdf", "wb") as file:
            file.write(ARM.read_bytes())
        [name] = os.listdir(tmp_path)
        assert name == "arm-\udcff.urdf"
        for path in (tmp_path / name, str(tmp_path / name)):
            for load in (cls, cls.from_urdf):
                assert load(path).link_count == ARM_LINKS

    @pytest.mark.parametrize("name", ["arm-\ud800.urdf", "arm-\udc7f.urdf", "arm-\udcff\ud800.urdf"])
    def test_a_name_that_open_refuses_is_refused_as_open_refuses_it(self, cls, tmp_path, name):
        # No file name decodes to these surrogates, so os.fsencode and open() refuse them. The file whose name
        # is their code units passed through (surrogatepass) is there, and must not be the one loaded.
        with open(os.fsencode(tmp_path) + b"/" + name.encode("utf-8", "surrogatepass"), "wb") as file:
            file.write(ARM.read_bytes())
        with pytest.raises(UnicodeEncodeError) as refused:
            open(tmp_path / name, "rb")
        for path in (tmp_path / name, str(tmp_path / name)):
            for load in (cls, cls.from_urdf):
                with pytest.raises(UnicodeEncodeError) as info:
                    load(path)
                assert str(info.value) == str(refused.value)
                assert info.value.__notes__ == ["while processing 'path'"]

    @pytest.mark.parametrize("name", ["absent.urdf", "lone-\udcff-surrogate.urdf"])
    def test_missing_file_is_a_model_error(self, cls, tmp_path, name):
        with pytest.raises(ModelError) as info:
            cls(str(tmp_path / name))
        assert str(info.value).startswith("failed to parse URDF: ")
        assert not hasattr(info.value, "__notes__")

    @pytest.mark.parametrize(
        "make",
        [str, pathlib.Path, lambda p: type("StrPath", (), {"__fspath__": lambda self: p})()],
        ids=["str", "Path", "pathlike-str"],
    )
    def test_a_path_holding_a_nul_is_not_read(self, cls, make):
        # The file functions would end the path at the NUL and load arm.urdf.
        for load in (cls, cls.from_urdf):
            with pytest.raises(ModelError) as info:
                load(make(str(ARM) + "\x00/anything/else"))
            assert str(info.value) == "failed to parse URDF: the path contains a NUL character"
            assert not hasattr(info.value, "__notes__")

    @pytest.mark.parametrize(
        "kind, axis, message",
        [
            ("floating", "1 0 0", "joint j uses unsupported type floating"),
            ("revolute", "0 0 0", "joint j has an invalid axis"),
        ],
    )
    def test_refused_models_are_model_errors_with_the_engine_text(self, cls, tmp_path, kind, axis, message):
        path = write_urdf(tmp_path, ONE_JOINT.format(kind=kind, axis=axis))
        with pytest.raises(ModelError) as info:
            cls(str(path))
        assert str(info.value) == message
        assert isinstance(info.value, morvek.MorvekError)

    def test_floating_robot_refuses_a_massless_root(self):
        assert Robot(MASSLESS_ROOT).link_count == 2
        for load in (FloatingRobot, FloatingRobot.from_urdf):
            with pytest.raises(ModelError) as info:
                load(MASSLESS_ROOT)
            assert str(info.value) == "invalid robot model: floating-base root link root must have positive mass"

    def test_counts(self, cls):
        robot = cls(ARM)
        extra = 6 if cls is FloatingRobot else 0
        assert (robot.joint_count, robot.generalized_count, robot.link_count) == (ARM_DOF, ARM_DOF + extra, ARM_LINKS)

    def test_only_fixed_joints(self, cls, tmp_path):
        body = ONE_JOINT.format(kind="fixed", axis="1 0 0")
        robot = cls(write_urdf(tmp_path, body))
        assert (robot.joint_count, robot.link_count) == (0, 2)
        lead = (BaseState(),) if cls is FloatingRobot else ()
        assert robot.forward_kinematics_all(*lead, []).shape == (14,)


WRITER_COMES_LATER = """
import os, sys, threading, time
import morvek

kind, text = sys.argv[1], open(sys.argv[2]).read()
if kind == "fifo":
    path = sys.argv[3]
    os.mkfifo(path)
    def write():
        with open(path, "w") as writer:
            writer.write(text)
else:  # a pipe, as `<(command)` names one
    read_end, write_end = os.pipe()
    path = f"/dev/fd/{read_end}"
    def write():
        with os.fdopen(write_end, "w") as writer:
            writer.write(text)
loaded = {}
loader = threading.Thread(target=lambda: loaded.setdefault("robot", morvek.Robot(path)))
loader.start()
# The loader now waits for the file's text; only this thread can give it, so this thread must run meanwhile.
time.sleep(0.2)
write()
loader.join()
print(loaded["robot"].link_count)
"""

INTERRUPTED_WHILE_WAITING = """
import signal, sys, time
import morvek

# A child started with Ctrl-C ignored (from a background job, say) inherits that: it takes Ctrl-C as Python does.
signal.signal(signal.SIGINT, signal.default_int_handler)
print("loading", flush=True)
started = time.monotonic()
try:
    morvek.Robot(sys.argv[1])
except KeyboardInterrupt:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the test sends Ctrl-C until it sees this line
    print(f"KeyboardInterrupt after {time.monotonic() - started:.1f} s", flush=True)
"""

HANDLED_WHILE_WAITING = """
import signal, sys, threading, time
import morvek

fifo, text = sys.argv[1], open(sys.argv[2]).read()
handled = []
signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
loader = threading.main_thread().ident

def feed():
    # Signals the loading thread until its handler has run three times, and only then writes the file: the
    # handler has to run while the load waits.
    while len(handled) < 3:
        signal.pthread_kill(loader, signal.SIGUSR1)
        time.sleep(0.05)
    with open(fifo, "w") as writer:
        writer.write(text)

threading.Thread(target=feed, daemon=True).start()
print(morvek.Robot(fifo).link_count, len(handled) >= 3)
"""


# A load that reads without ever waiting (no system call for a signal to interrupt) while signals come from
# another thread: "raises" loads /dev/zero, which never ends, and gets one Ctrl-C, under an address-space
# cap so that a load that reads on ends with MemoryError; "returns" loads a large file with a handler that
# returns, and says whether that handler ran while the file was open, that is during its read.
SIGNALS_DURING_A_LONG_READ = """
import os, resource, signal, sys, threading, time
import morvek

path, handler = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGINT, signal.default_int_handler)
ran_during_the_read = []

def file_is_open():
    return any(os.readlink(f"/proc/self/fd/{fd}") == path for fd in os.listdir("/proc/self/fd")
               if os.path.islink(f"/proc/self/fd/{fd}"))

signal.signal(signal.SIGUSR1, lambda signum, frame: ran_during_the_read.append(file_is_open()))
if handler == "raises":
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (3 << 30), resource.RLIM_INFINITY))
loading = True

def send():
    time.sleep(0.02)
    if handler == "raises":
        os.kill(os.getpid(), signal.SIGINT)
    while loading and handler == "returns":
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.001)

threading.Thread(target=send, daemon=True).start()
try:
    robot = morvek.Robot(path)
    print("loaded", robot.link_count, any(ran_during_the_read))
except BaseException as error:
    print(type(error).__name__)
finally:
    loading = False
"""


HANDLERS_THAT_LOAD = """
import signal, sys
import morvek

path = sys.argv[1]
loading = True

def load_again(signum, frame):
    if loading:
        morvek.Robot(path)

signal.signal(signal.SIGALRM, load_again)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    try:
        robot = morvek.Robot(path)
        outcome = "loaded"
    finally:
        loading = False
        signal.setitimer(signal.ITIMER_REAL, 0)
except BaseException as error:
    outcome = type(error).__name__
print(outcome)
"""


class TestLoadsThatWait:
    # A load reads its file with the interpreter released: a FIFO's open waits for a writer, a pipe's read
    # for its text, and other threads run meanwhile. A signal's Python handler runs during the wait; Ctrl-C
    # ends the load with KeyboardInterrupt.
    @pytest.mark.parametrize("kind", ["fifo", "pipe"])
    def test_other_threads_run_while_a_load_waits_for_its_writer(self, tmp_path, kind):
        result = run_script(tmp_path, WRITER_COMES_LATER, kind, ARM, tmp_path / "robot.fifo", timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == [str(ARM_LINKS)]

    def test_ctrl_c_ends_a_load_that_waits(self, tmp_path):
        fifo = tmp_path / "robot.fifo"
        os.mkfifo(fifo)
        script = tmp_path / "script.py"
        script.write_text(INTERRUPTED_WHILE_WAITING)
        child = subprocess.Popen([sys.executable, str(script), str(fifo)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "loading\n"
            time.sleep(0.3)
            # Again and again: a signal that comes before the load has begun to wait finds nothing to interrupt.
            deadline = time.monotonic() + 20
            while child.poll() is None and time.monotonic() < deadline:
                child.send_signal(signal.SIGINT)
                time.sleep(0.2)
            assert child.poll() is not None, "Ctrl-C did not end the load"
            output = child.stdout.read().split()
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        assert output[0] == "KeyboardInterrupt", output
        assert float(output[2]) >= 0.2  # raised during the wait, not before it

    def test_a_signal_whose_handler_returns_lets_the_load_go_on(self, tmp_path):
        fifo = tmp_path / "robot.fifo"
        os.mkfifo(fifo)
        result = run_script(tmp_path, HANDLED_WHILE_WAITING, fifo, ARM, timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == [str(ARM_LINKS), "True"]

    @pytest.mark.skipif(sanitizer_loaded(), reason="the address-space cap is below what a sanitizer reserves")
    def test_ctrl_c_ends_a_load_of_an_endless_stream(self, tmp_path):
        result = run_script(tmp_path, SIGNALS_DURING_A_LONG_READ, "/dev/zero", "raises", timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["KeyboardInterrupt"]

    def test_a_handler_that_returns_runs_during_a_long_read(self, tmp_path):
        path = tmp_path / "large.urdf"
        path.write_text("<robot name='r'><link name='a'/>" + " " * (64 << 20) + "</robot>")
        result = run_script(tmp_path, SIGNALS_DURING_A_LONG_READ, path, "returns", timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["loaded", "1", "True"]

    @pytest.mark.parametrize("kind", ["long-read", "fifo"])
    def test_a_handler_that_loads_during_a_load_ends_in_a_model_or_recursion_error(self, tmp_path, kind):
        # Every millisecond a handler loads the robot again, during the load it interrupts: each level waits
        # in its own FIFO open, or reads a MiB of a long file before it runs the handlers. Nesting that deep
        # ends where the interpreter's recursion guard does, never in a crash.
        if kind == "fifo":
            path = tmp_path / "robot.fifo"
            os.mkfifo(path)
        else:
            path = tmp_path / "large.urdf"
            path.write_text(ARM.read_text() + "<!--" + "x" * (12 << 20) + "-->\n")
        result = run_script(tmp_path, HANDLERS_THAT_LOAD, path, timeout=120)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout.split()[0] in ("loaded", "RecursionError"), result.stdout

    def test_loads_in_several_threads_get_models_of_their_own(self):
        robots = [[] for _ in range(8)]
        errors = run_threads([lambda kept=kept: kept.extend(Robot(ARM) for _ in range(5)) for kept in robots])
        assert errors == []
        robots = [robot for kept in robots for robot in kept]
        buffers = [robot.load_buffer() for robot in robots]
        q = np.zeros(ARM_DOF)
        for i, robot in enumerate(robots):
            robot.gravity(q, loads=buffers[i])
            for other in (buffers[i - 1], buffers[(i + 7) % len(buffers)]):
                with pytest.raises(ValueError, match="^link identifier does not belong to this robot model$"):
                    robot.gravity(q, loads=other)


OUT_OF_MEMORY = LIMITED_MEMORY + """
import collections, sys
import numpy as np
import morvek

path = sys.argv[1]
robot = morvek.Robot(path)
q = np.full(robot.joint_count, 0.01)
expected = robot.gravity(q)
loads = [morvek.Load(1, force=(0.0, 0.0, 1.0))] * 100000
calls = {
    "Robot": lambda: morvek.Robot(path),
    "FloatingRobot.from_urdf": lambda: morvek.FloatingRobot.from_urdf(path),
    "fork": robot.fork,
    "load_buffer": robot.load_buffer,
    "inverse_dynamics with a list of loads": lambda: robot.inverse_dynamics(q, q, q, loads=loads),
}
kept = []  # what the calls made stays, so that each call needs memory of its own
for name, call in calls.items():
    outcomes = collections.Counter()
    for margin in range(0, 4 << 20, 1 << 15):
        outcomes[limited(lambda: kept.append(call()), margin)] += 1
        assert (robot.gravity(q) == expected).all()
    print(name, "=", dict(outcomes))
"""


@pytest.mark.skipif(sanitizer_loaded(), reason="a sanitizer's allocator aborts the process when memory runs out")
def test_running_out_of_memory_is_a_memory_error(tmp_path):
    # Each call, run again and again with a little more memory left, fails in many places on the way (the
    # file's text, the parser, the model, the workspace, the binding's own lists): each time with MemoryError,
    # and the robot computes as before.
    links = 3000
    body = ["<link name='l0'><inertial><mass value='1'/><inertia ixx='1' ixy='0' ixz='0' iyy='1' iyz='0' izz='1'/>"
            "</inertial></link>"]
    for i in range(1, links):
        body.append(f"<link name='l{i}'><inertial><mass value='1'/><inertia ixx='1' ixy='0' ixz='0' iyy='1' iyz='0' "
                    f"izz='1'/></inertial></link><joint name='j{i}' type='revolute'><parent link='l{i - 1}'/>"
                    f"<child link='l{i}'/><axis xyz='0 1 0'/><limit lower='-1' upper='1' effort='1' velocity='1'/>"
                    "</joint>")
    chain = write_urdf(tmp_path, "".join(body), "chain.urdf")
    result = run_script(tmp_path, OUT_OF_MEMORY, chain, timeout=300, env=memory_limited_environment())
    assert result.returncode == 0, result.stderr
    outcomes = {}
    for line in result.stdout.splitlines():
        name, counts = line.split(" = ")
        outcomes[name] = ast.literal_eval(counts)
    assert len(outcomes) == 5, result.stdout
    for name, counts in outcomes.items():
        assert set(counts) <= {"ok", "MemoryError"}, (name, counts)
        assert counts.get("MemoryError", 0) > 0, (name, counts)


class TestLifecycle:
    def test_every_method_of_a_closed_robot_says_closed(self, cls):
        robot = cls(ARM)
        calls = calls_of(robot)
        for name, call in calls.items():
            call()  # all of them work while open
        robot.close()
        for name, call in calls.items():
            with pytest.raises(RuntimeError, match="^robot is closed$"):
                call()
        assert robot.close() is None
        assert robot.__exit__(None, None, None) is None
        with pytest.raises(RuntimeError, match="^robot is closed$"):
            with robot:
                pass

    def test_with_block_yields_the_robot_and_closes_it_without_swallowing(self, cls):
        robot = cls(ARM)
        with pytest.raises(KeyError):
            with robot as entered:
                assert entered is robot
                raise KeyError("inside")
        with pytest.raises(RuntimeError, match="robot is closed"):
            robot.name

    def test_fork_is_independent(self):
        source = Robot(ARM)
        source.set_base_frame(Pose((1.0, 2.0, 3.0), (0.0, 0.0, 0.0, 2.0)))
        buffer = source.load_buffer()
        buffer.set(3, force=(0.0, 0.0, -1.0))
        fork = source.fork()
        assert type(fork) is Robot and fork is not source
        assert fork.forward_kinematics([0.0] * ARM_DOF, 0) == Pose((1.0, 2.0, 3.0), (0.0, 0.0, 0.0, 1.0))

        source.set_base_frame(Pose((5.0, 0.0, 0.0)))
        assert fork.forward_kinematics([0.0] * ARM_DOF, 0).translation == (1.0, 2.0, 3.0)
        fork.set_base_frame(Pose((0.0, 7.0, 0.0)))
        assert source.forward_kinematics([0.0] * ARM_DOF, 0).translation == (5.0, 0.0, 0.0)

        source.close()
        assert fork.name == "arm"
        assert fork.forward_kinematics_all(np.zeros(ARM_DOF))[:3].tolist() == [0.0, 7.0, 0.0]
        # a fork of a fork shares the model too: the source's buffer stays good for both
        grandchild = fork.fork()
        fork.close()
        assert grandchild.link_count == ARM_LINKS
        q = np.zeros(ARM_DOF)
        assert not np.array_equal(grandchild.gravity(q, loads=buffer), grandchild.gravity(q))

    def test_floating_fork_and_close_of_source(self):
        source = FloatingRobot(ARM)
        fork = source.fork()
        source.close()
        assert type(fork) is FloatingRobot
        assert fork.generalized_count == ARM_DOF + 6
        pose = fork.forward_kinematics(BaseState(Pose((0.0, 0.0, 1.0))), np.zeros(ARM_DOF), 0)
        assert pose.translation == (0.0, 0.0, 1.0)

    def test_deallocation_releases_the_model_and_the_workspace(self, cls):
        def churn():
            for _ in range(50):
                robot = cls(ARM)
                fork = robot.fork()
                buffer = fork.load_buffer()
                del robot
                fork.close()
                del fork, buffer

        churn()
        gc.collect()
        before = sys.getallocatedblocks()
        churn()
        gc.collect()
        assert sys.getallocatedblocks() - before < 50


def run_threads(targets, timeout=60.0):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - reported to the test below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "threads did not finish"
    return errors


# Threads that call one robot in a loop, and a thread that wants the same robot's lock: for `close()`, or for
# calls of its own. Prints how long the waiting thread's calls took at the longest.
LOOPING_ON_ONE_ROBOT = """
import sys, threading, time
import numpy as np
import morvek

path, method, loopers, wants = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
robot = morvek.Robot(path)
q = np.full(robot.joint_count, 0.1)
call = getattr(robot, method)
looping = threading.Barrier(loopers + 1)

def loop():
    looping.wait()
    while True:
        try:
            call(q)
        except RuntimeError:  # closed
            return

loopers = [threading.Thread(target=loop, daemon=True) for _ in range(loopers)]
for looper in loopers:
    looper.start()
looping.wait()
time.sleep(0.05)
waits = []

def timed(work):
    started = time.perf_counter()
    work()
    waits.append(time.perf_counter() - started)

def waiter():
    if wants == "calls":
        for _ in range(50):
            timed(lambda: call(q))
    timed(robot.close)

thread = threading.Thread(target=waiter, daemon=True)
thread.start()
thread.join(20)
if thread.is_alive():
    print("still waiting after 20 s", flush=True)
    sys.exit(1)
for looper in loopers:
    looper.join()
print(f"served, longest wait {max(waits) * 1e3:.1f} ms")
"""


class TestThreads:
    def test_hammering_one_robot_and_its_forks_finishes(self):
        robot = Robot(ARM)
        forks = [robot.fork() for _ in range(2)]
        q = np.zeros(ARM_DOF)

        def worker(seed):
            def run():
                rng = np.random.default_rng(seed)
                for i in range(300):
                    target = robot if i % 3 else forks[i % 2]
                    try:
                        assert target.name == "arm"
                        assert target.link_id("side") == 2
                        target.set_base_frame(Pose(tuple(rng.normal(size=3))))
                        target.fork().close()
                        target.forward_kinematics_all(q)
                    except RuntimeError as error:
                        assert str(error) == "robot is closed"
            return run

        def closer():
            for _ in range(200):
                robot.fork().close()
            forks[1].close()

        errors = run_threads([worker(seed) for seed in range(6)] + [closer])
        assert errors == []

    def test_close_while_others_compute_leaves_them_closed(self):
        robot = Robot(ARM)
        q = np.full(ARM_DOF, 0.3)
        started = threading.Barrier(5)
        outcomes = []

        def compute():
            started.wait()
            try:
                while True:
                    robot.forward_kinematics_all(q)
            except RuntimeError as error:
                outcomes.append(str(error))

        def close():
            started.wait()
            for _ in range(200):
                robot.forward_kinematics(q, 3)
            robot.close()

        errors = run_threads([compute] * 4 + [close])
        assert errors == []
        assert outcomes == ["robot is closed"] * 4

    @pytest.mark.parametrize(("robot", "method", "loopers", "wants"), [
        ("arm", "gravity", 1, "close"),
        ("arm", "gravity", 3, "calls"),
        ("quadruped", "mass_matrix", 3, "close"),
        ("quadruped", "mass_matrix", 1, "calls"),
    ])
    def test_threads_calling_in_a_loop_keep_no_other_thread_out(self, tmp_path, robot, method, loopers, wants):
        # A thread that comes back for the lock right after releasing it must not win it again and again
        # while another thread waits: the waiter is served after the computation in progress.
        path = ARM if robot == "arm" else EXAMPLE_ROBOTS / f"{robot}.urdf"
        result = run_script(tmp_path, LOOPING_ON_ONE_ROBOT, path, method, loopers, wants, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.startswith("served"), result.stdout

    def test_two_threads_on_one_robot_are_serialised(self):
        robot = Robot(ARM)
        reference = Robot(ARM)
        qs = [np.array([0.1, 0.05, -0.4]), np.array([-1.2, 0.2, 2.0])]
        expected = [reference.forward_kinematics_all(q) for q in qs]
        mismatches = []

        def worker(q, want):
            def run():
                out = np.empty(7 * ARM_LINKS)
                for _ in range(2000):
                    robot.forward_kinematics_all(q, out=out)
                    twist = robot.forward_velocity_kinematics(q, q, 3)
                    if not np.array_equal(out, want):
                        mismatches.append(out.copy())
                    if twist != reference.forward_velocity_kinematics(q, q, 3):
                        mismatches.append(twist)
            return run

        errors = run_threads([worker(q, want) for q, want in zip(qs, expected)])
        assert errors == []
        assert mismatches == []
