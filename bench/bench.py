#!/usr/bin/env python3
"""Times every robot method from Python and sets it beside the engine's own time for the same call.

    python3 bench/bench.py [--engine-bench PATH] [--floor PATH] [--threads 1,2,4,8] [--quick]

For each bundled robot (the arm as a Robot, the quadruped as a FloatingRobot) and each method it prints the
median time per call from Python, without and with out=, the engine's median for the same computation (from
the morvek_bench program, run with --json), the time of each call's harness (the same timing loop, closure
variables and argument expressions, the arguments built into a tuple instead of passed), the ratios to the
engine and the differences with the harness subtracted: what the binding and the call itself add to the
engine. With --floor, the same difference for a minimal binding of the same engine (bench/floor_module.cpp)
beside ours, for the methods it offers. Then the throughput of 1, 2, 4 and 8 threads, each computing on its
own fork with arrays of its own.

Every figure is a median over repeated batches of calls cycling through a fixed set of random states; the
engine's is the median of three runs of morvek_bench. The single-thread figures, the engine's included, are
taken on one processor.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

# numpy's BLAS threads spin after each BLAS call (States uses np.linalg.norm), taking processor time from ours.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402 (after the thread settings)

import morvek

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROBOTS = [
    (os.path.join(ROOT, "examples", "robots", "arm7.urdf"), False),
    (os.path.join(ROOT, "examples", "robots", "quadruped.urdf"), True),
]
DEFAULT_ENGINE_BENCH = os.path.join(ROOT, "build", "bench", "bench", "morvek_bench")
STATES = 32
THREAD_METHODS = ("inverse_dynamics", "mass_matrix", "forward_dynamics", "jacobian")

# Set from the command line.
REPEATS = 9
BATCH_SECONDS = 5e-3
# Each thread of a throughput sample computes for this long; the median of THREAD_SAMPLES samples is
# reported. On a shared machine a thread started or scheduled a few milliseconds late shortens the time the
# threads run together, so a short sample measures the scheduler more than the calls.
THREAD_SECONDS = 0.25
THREAD_SAMPLES = 5


def median_ns_per_call(call):
    """Median time of one call(i), i cycling over the states, in nanoseconds."""
    call(0)
    batch = 1
    while True:
        start = time.perf_counter_ns()
        for i in range(batch):
            call(i)
        if time.perf_counter_ns() - start >= BATCH_SECONDS * 1e9 or batch >= 1 << 20:
            break
        batch *= 2
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        for i in range(batch):
            call(i)
        samples.append((time.perf_counter_ns() - start) / batch)
    return statistics.median(samples)


class States:
    """Random inputs, drawn once per robot: joint positions in [-1, 1] rad (inside the bundled robots'
    limits), velocities in [-2, 2], accelerations and forces in [-5, 5], random base states."""

    def __init__(self, robot, floating, seed=20261216):
        rng = np.random.default_rng(seed)
        n = robot.joint_count
        size = robot.generalized_count
        self.q = [rng.uniform(-1.0, 1.0, n) for _ in range(STATES)]
        self.qd = [rng.uniform(-2.0, 2.0, n) for _ in range(STATES)]
        self.qdd = [rng.uniform(-5.0, 5.0, n) for _ in range(STATES)]
        self.forces = [rng.uniform(-5.0, 5.0, size) for _ in range(STATES)]
        self.base = []
        self.base_numbers = []
        self.base_array = []  # the floor binding's base: translation, rotation x y z w, twist, acceleration
        for _ in range(STATES):
            rotation = rng.normal(size=4)
            rotation /= np.linalg.norm(rotation)
            translation = rng.uniform(-1.0, 1.0, 3)
            velocity = rng.uniform(-1.0, 1.0, 6)
            acceleration = rng.uniform(-2.0, 2.0, 6)
            self.base_numbers.append((translation, rotation, velocity, acceleration))
            self.base_array.append(np.concatenate([translation, rotation, velocity, acceleration]))
            self.base.append(
                morvek.BaseState(
                    frame=morvek.Pose(translation=tuple(translation), rotation_xyzw=tuple(rotation)),
                    velocity=morvek.Twist(angular=tuple(velocity[:3]), linear=tuple(velocity[3:])),
                    acceleration=morvek.Twist(angular=tuple(acceleration[:3]), linear=tuple(acceleration[3:])),
                )
                if floating
                else None
            )


    def copy(self):
        """The same states in new arrays and value objects, for a thread of its own."""
        other = States.__new__(States)
        other.q = [a.copy() for a in self.q]
        other.qd = [a.copy() for a in self.qd]
        other.qdd = [a.copy() for a in self.qdd]
        other.forces = [a.copy() for a in self.forces]
        other.base_numbers = self.base_numbers
        other.base_array = [a.copy() for a in self.base_array]
        other.base = [
            None if state is None else
            morvek.BaseState(frame=morvek.Pose(translation=state.frame.translation,
                                               rotation_xyzw=state.frame.rotation_xyzw),
                             velocity=morvek.Twist(angular=state.velocity.angular, linear=state.velocity.linear),
                             acceleration=morvek.Twist(angular=state.acceleration.angular,
                                                       linear=state.acceleration.linear))
            for state in self.base
        ]
        return other


# Every timed call, written once with the base argument of a FloatingRobot; a Robot's call drops "base[i % k], ".
# The second field names the array the with-out= variant writes into (None: the method has no out=).
CALLS = [
    ("forward_kinematics", "r.forward_kinematics(base[i % k], q[i % k], target)", None),
    ("forward_kinematics_all", "r.forward_kinematics_all(base[i % k], q[i % k])", "out_poses"),
    ("forward_velocity_kinematics", "r.forward_velocity_kinematics(base[i % k], q[i % k], qd[i % k], target)", None),
    ("forward_acceleration_kinematics",
     "r.forward_acceleration_kinematics(base[i % k], q[i % k], qd[i % k], qdd[i % k], target)", None),
    ("jacobian", "r.jacobian(base[i % k], q[i % k], target)", "out_jacobian"),
    ("jacobian_derivative", "r.jacobian_derivative(base[i % k], q[i % k], qd[i % k], target)", "out_jacobian"),
    ("gravity", "r.gravity(base[i % k], q[i % k])", "out_n"),
    ("inverse_dynamics", "r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k])", "out_n"),
    ("inverse_dynamics+load", "r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k], loads)", "out_n"),
    ("velocity_product_forces", "r.velocity_product_forces(base[i % k], q[i % k], qd[i % k])", "out_n"),
    ("mass_matrix", "r.mass_matrix(base[i % k], q[i % k])", "out_mass"),
    ("forward_dynamics", "r.forward_dynamics(base[i % k], q[i % k], qd[i % k], forces[i % k])", "out_n"),
]
# A Robot only: from 0.1 rad away on every joint towards the pose of each drawn posture. A solve that ends
# without a solution still counts (the engine's time includes it too).
IK_CALL = ("inverse_kinematics", "r.inverse_kinematics(start[i % k], target, desired[i % k])", "out_ik")
# The methods the floor binding (_morvek_floor) offers, by robot kind (floating or not).
FLOOR_METHODS = {False: ("inverse_dynamics", "jacobian", "mass_matrix"),
                 True: ("inverse_dynamics", "forward_dynamics")}

PLAIN = "    def {name}(i):\n        return {expr}\n"
GUARDED = ("    def {name}(i):\n        try:\n            return {expr}\n"
           "        except SolverError:\n            return None\n")


def with_out(source, out):
    """`source` with out=`out` added as its last argument."""
    return f"{source[:-1]}, out={out})"


def harness_source(source):
    """The harness of a direct call `source`: its argument expressions evaluated into a tuple instead of being
    passed ("r.gravity(q[i % k], out=out_n)" becomes "(q[i % k], out_n,)")."""
    match = re.fullmatch(r"\w+\.\w+\((.*)\)", source)
    assert match, source
    arguments = re.sub(r"\b\w+=", "", match.group(1))  # keyword names dropped
    return f"({arguments},)"


class Timed:
    """A timed call and its harness, both taking the state index.

    The harness does everything the call's function does except the call itself: the same closure variables,
    the same indexing, the same try where there is one, with the arguments built into a tuple. Its time is what
    the timing loop and the argument expressions cost, subtracted from the call's time."""

    def __init__(self, source, namespace, template=PLAIN):
        names = ", ".join(namespace)
        text = (f"def make({names}):\n" + template.format(name="timed", expr=source)
                + template.format(name="harness", expr=harness_source(source)) + "    return timed, harness\n")
        scope = {}
        exec(compile(text, f"<{source}>", "exec"), scope)
        self.source = source
        self.call, self.harness = scope["make"](**namespace)


def method_calls(robot, floating, states, target, floor=None):
    """{method: (Timed without out, Timed with out or None, Timed of the floor's out= call or None)}."""
    n = robot.joint_count
    size = robot.generalized_count
    loads = robot.load_buffer()
    loads.set(target, torque=(0.0, 0.05, 0.0), force=(0.0, 0.0, 14.7))
    namespace = dict(r=robot, floor=floor, q=states.q, qd=states.qd, qdd=states.qdd, forces=states.forces,
                     base=states.base, base_array=states.base_array, k=STATES, target=target, loads=loads,
                     out_n=np.empty(size), out_jacobian=np.empty(6 * size), out_mass=np.empty(size * size),
                     out_poses=np.empty(7 * robot.link_count), out_ik=np.empty(n), SolverError=morvek.SolverError)
    entries = [(method, source if floating else source.replace("base[i % k], ", ""), out, PLAIN)
               for method, source, out in CALLS]
    if not floating:
        namespace["desired"] = [robot.forward_kinematics(states.q[j], target) for j in range(STATES)]
        namespace["start"] = [states.q[j] + 0.1 for j in range(STATES)]
        entries.append((*IK_CALL, GUARDED))
    calls = {}
    for method, source, out, template in entries:
        out_source = out and with_out(source, out)
        floor_source = None
        if floor is not None and method in FLOOR_METHODS[floating]:
            floor_source = out_source.replace("r.", "floor.", 1).replace("base[", "base_array[")
        calls[method] = tuple(text and Timed(text, namespace, template)
                              for text in (source, out_source, floor_source))
    return calls


def check_floor(calls):
    """Prints a note for each floor call whose result differs from ours: then it does not time the same work."""
    for method, (_, ours, floor) in calls.items():
        if floor is not None:
            expected = np.array(ours.call(0))
            got = np.array(floor.call(0))
            if not np.allclose(expected, got, rtol=1e-12, atol=1e-9):
                print(f"  (the floor's {method} differs from ours: {np.max(np.abs(expected - got))})",
                      file=sys.stderr)


def engine_medians(program, runs=3):
    """{(robot name, method): median ns} from the engine benchmark, the median over `runs` runs of it, or {}
    when it cannot run."""
    if not program or not os.path.exists(program):
        print(f"(engine benchmark not found at {program}; build it with scripts/bench)", file=sys.stderr)
        return {}
    args = [program, "--json"]
    for path, floating in ROBOTS:
        args += ["--floating" if floating else "--fixed", path]
    samples = {}
    for _ in range(runs):
        result = subprocess.run(args, check=True, capture_output=True, text=True)
        for line in result.stdout.splitlines():
            record = json.loads(line)
            if "median_ns" in record:
                samples.setdefault((record["robot"], record["method"]), []).append(record["median_ns"])
    return {key: statistics.median(values) for key, values in samples.items()}


def pin_to_one_processor():
    """Runs this thread, and the engine benchmark it starts, on one processor: the engine's time and the
    Python times are then measured on the same core. Returns the processors to go back to (None when the
    system cannot pin)."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(allowed)})
    return allowed


def fmt(value, digits=0):
    if value is None:
        return "-"
    return f"{value:.{digits}f}"


def minus(a, *others):
    """a minus each of the others, or None when any is missing."""
    if a is None or None in others:
        return None
    return a - sum(others)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def time_or_none(call, tolerated=(AttributeError,)):
    """The median of `call`, or None when there is no call or it fails with one of the tolerated errors
    (a method this build lacks; for the comparison, any failure of the other library)."""
    if call is None:
        return None
    try:
        return median_ns_per_call(call)
    except tolerated as error:
        print(f"  (skipped: {error})", file=sys.stderr)
        return None


def thread_throughput(robot, floating, states, target, method, threads, chunk):
    """Calls per second of `threads` threads, each calling `method` on its own fork for THREAD_SECONDS, and
    the processor time the threads spent per call (on a machine busy with other work, the wall-clock rate also
    measures the others; time spent waiting on a shared lock or cache line shows in the processor time per
    call). Each thread checks the clock after every `chunk` calls."""
    forks = [robot.fork() for _ in range(threads)]
    barrier = threading.Barrier(threads)
    results = []  # (calls, processor seconds, start, end) of each thread

    def work(fork):
        # Each thread makes arrays of its own, as a program whose threads share nothing would.
        call = method_calls(fork, floating, states.copy(), target)[method][1].call
        barrier.wait()
        start, cpu_start = time.perf_counter(), time.thread_time()
        deadline = start + THREAD_SECONDS
        calls = 0
        while True:
            for i in range(calls, calls + chunk):
                call(i)
            calls += chunk
            now = time.perf_counter()
            if now >= deadline:
                break
        results.append((calls, time.thread_time() - cpu_start, start, now))

    samples = []
    cpu_per_call = []
    for _ in range(THREAD_SAMPLES):
        results.clear()
        workers = [threading.Thread(target=work, args=(fork,)) for fork in forks]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        # Timed by the workers themselves, from the first one's start to the last one's end: the main thread,
        # with every processor taken by workers, may run again only long after they started.
        calls = sum(result[0] for result in results)
        elapsed = max(result[3] for result in results) - min(result[2] for result in results)
        samples.append(calls / elapsed)
        cpu_per_call.append(sum(result[1] for result in results) / calls * 1e9)
    for fork in forks:
        fork.close()
    return statistics.median(samples), statistics.median(cpu_per_call)


def main():
    global REPEATS, BATCH_SECONDS, THREAD_SECONDS, THREAD_SAMPLES
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine-bench", default=DEFAULT_ENGINE_BENCH, help="path of the morvek_bench program")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts for the throughput table")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches")
    parser.add_argument("--threads-only", action="store_true", help="only the throughput tables")
    parser.add_argument("--floor", metavar="PATH", help="folder of the _morvek_floor module (see scripts/bench)")
    args = parser.parse_args()
    if args.quick:
        REPEATS, BATCH_SECONDS, THREAD_SECONDS, THREAD_SAMPLES = 5, 1e-3, 0.05, 3
    thread_counts = [int(t) for t in args.threads.split(",") if t]

    floor_module = None
    if args.floor:
        sys.path.insert(0, args.floor)
        import _morvek_floor as floor_module
    allowed = pin_to_one_processor()
    engine = engine_medians(args.engine_bench)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]}, interpreter lock {'enabled' if gil else 'disabled'}; "
          f"medians of {REPEATS} batches, times in ns per call")
    print("h-py, h-out: the harness of the call without and with out= (the same timing loop, closure variables\n"
          "and argument expressions, the arguments built into a tuple, no call). The harness is subtracted in\n"
          "py-eng = python - engine - h-py and out-eng = out= - engine - h-out; floor: out-eng of the same call\n"
          "through a minimal binding of the engine (_morvek_floor" + (")" if floor_module else "; not built: -)"))
    header = (f"{'robot':<10} {'method':<32} {'python':>7} {'out=':>7} {'engine':>7} {'h-py':>5} {'h-out':>5} "
              f"{'py/eng':>6} {'out/eng':>7} {'py-eng':>7} {'out-eng':>7} {'floor':>6}")
    print(header)

    throughput_rows = []
    for path, floating in ROBOTS:
        robot = (morvek.FloatingRobot if floating else morvek.Robot)(path)
        floor = floor_module and (floor_module.FloatingRobot if floating else floor_module.FixedRobot)(path)
        target = robot.link_count - 1
        states = States(robot, floating)
        calls = method_calls(robot, floating, states, target, floor)
        check_floor(calls)
        for method, (plain, with_out, floor_out) in calls.items():
            if args.threads_only:
                break
            timed = (plain, with_out, floor_out)
            python_ns, out_ns, floor_ns = (time_or_none(t and t.call) for t in timed)
            harness_ns, out_harness_ns, floor_harness_ns = (time_or_none(t and t.harness) for t in timed)
            engine_ns = engine.get((robot.name, method))
            row = (f"{robot.name:<10} {method:<32} {fmt(python_ns):>7} {fmt(out_ns):>7} {fmt(engine_ns):>7} "
                   f"{fmt(harness_ns):>5} {fmt(out_harness_ns):>5} {fmt(ratio(python_ns, engine_ns), 2):>6} {fmt(ratio(out_ns, engine_ns), 2):>7} "
                   f"{fmt(minus(python_ns, engine_ns, harness_ns)):>7} "
                   f"{fmt(minus(out_ns, engine_ns, out_harness_ns)):>7} "
                   f"{fmt(minus(floor_ns, engine_ns, floor_harness_ns)):>6}")
            print(row, flush=True)

        if allowed is not None:
            os.sched_setaffinity(0, allowed)  # the threads may run anywhere
        for method in THREAD_METHODS:
            single = median_ns_per_call(calls[method][1].call)
            chunk = max(1, int(1e6 / single))  # about a millisecond of calls on one thread
            rates = [thread_throughput(robot, floating, states, target, method, t, chunk) for t in thread_counts]
            throughput_rows.append((robot.name, method, rates))
        if allowed is not None:
            os.sched_setaffinity(0, {max(allowed)})
        robot.close()

    print()
    print("Throughput, each thread on its own fork (calls per second; in brackets the ratio to one thread)")
    labels = [f"{t} thread" + ("s" if t > 1 else "") for t in thread_counts]
    print(f"{'robot':<10} {'method':<20} " + " ".join(f"{label:>20}" for label in labels))
    for name, method, results in throughput_rows:
        rates = [rate for rate, _ in results]
        cells = " ".join(f"{rate:>11.0f} ({rate / rates[0]:>5.2f})" for rate in rates)
        print(f"{name:<10} {method:<20} {cells}")
    print()
    print("Processor time per call, summed over the threads (ns; in brackets the ratio to one thread)")
    print(f"{'robot':<10} {'method':<20} " + " ".join(f"{label:>20}" for label in labels))
    for name, method, results in throughput_rows:
        times = [cpu for _, cpu in results]
        cells = " ".join(f"{cpu:>11.0f} ({cpu / times[0]:>5.2f})" for cpu in times)
        print(f"{name:<10} {method:<20} {cells}")
    print(f"(load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
