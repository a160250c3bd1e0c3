#!/usr/bin/env python3
"""Times every robot method from Python and sets it beside the engine's own time for the same call.

    python3 bench/bench.py [--engine-bench PATH] [--threads 1,2,4,8] [--quick]

For each bundled robot (the arm as a Robot, the quadruped as a FloatingRobot) and each method it prints the
median time per call from Python, without and with out=, the engine's median for the same computation (from
the morvek_bench program, run with --json), the ratios between them and the differences (what the binding and
the interpreter add to the engine, the timing loop included); then the throughput of 1, 2, 4 and 8 threads,
each computing on its own fork with arrays of its own.

Every figure is a median over repeated batches of calls cycling through a fixed set of random states.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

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
        for _ in range(STATES):
            rotation = rng.normal(size=4)
            rotation /= np.linalg.norm(rotation)
            translation = rng.uniform(-1.0, 1.0, 3)
            velocity = rng.uniform(-1.0, 1.0, 6)
            acceleration = rng.uniform(-2.0, 2.0, 6)
            self.base_numbers.append((translation, rotation, velocity, acceleration))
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


def method_calls(robot, floating, states, target):
    """{method: (call without out, call with out or None)}, each call taking the state index."""
    n = robot.joint_count
    size = robot.generalized_count
    q, qd, qdd, forces, base = states.q, states.qd, states.qdd, states.forces, states.base
    k = STATES
    out_n = np.empty(size)
    out_jacobian = np.empty(6 * size)
    out_mass = np.empty(size * size)
    out_poses = np.empty(7 * robot.link_count)
    loads = robot.load_buffer()
    loads.set(target, torque=(0.0, 0.05, 0.0), force=(0.0, 0.0, 14.7))
    calls = {}

    def both(name, plain, with_out):
        calls[name] = (plain, with_out)

    r = robot
    if floating:
        both("forward_kinematics", lambda i: r.forward_kinematics(base[i % k], q[i % k], target), None)
        both("forward_kinematics_all", lambda i: r.forward_kinematics_all(base[i % k], q[i % k]),
             lambda i: r.forward_kinematics_all(base[i % k], q[i % k], out=out_poses))
        both("forward_velocity_kinematics",
             lambda i: r.forward_velocity_kinematics(base[i % k], q[i % k], qd[i % k], target), None)
        both("forward_acceleration_kinematics",
             lambda i: r.forward_acceleration_kinematics(base[i % k], q[i % k], qd[i % k], qdd[i % k], target), None)
        both("jacobian", lambda i: r.jacobian(base[i % k], q[i % k], target),
             lambda i: r.jacobian(base[i % k], q[i % k], target, out=out_jacobian))
        both("jacobian_derivative", lambda i: r.jacobian_derivative(base[i % k], q[i % k], qd[i % k], target),
             lambda i: r.jacobian_derivative(base[i % k], q[i % k], qd[i % k], target, out=out_jacobian))
        both("gravity", lambda i: r.gravity(base[i % k], q[i % k]),
             lambda i: r.gravity(base[i % k], q[i % k], out=out_n))
        both("inverse_dynamics", lambda i: r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k]),
             lambda i: r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k], out=out_n))
        both("inverse_dynamics+load",
             lambda i: r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k], loads),
             lambda i: r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k], loads, out=out_n))
        both("velocity_product_forces", lambda i: r.velocity_product_forces(base[i % k], q[i % k], qd[i % k]),
             lambda i: r.velocity_product_forces(base[i % k], q[i % k], qd[i % k], out=out_n))
        both("mass_matrix", lambda i: r.mass_matrix(base[i % k], q[i % k]),
             lambda i: r.mass_matrix(base[i % k], q[i % k], out=out_mass))
        both("forward_dynamics", lambda i: r.forward_dynamics(base[i % k], q[i % k], qd[i % k], forces[i % k]),
             lambda i: r.forward_dynamics(base[i % k], q[i % k], qd[i % k], forces[i % k], out=out_n))
        return calls

    both("forward_kinematics", lambda i: r.forward_kinematics(q[i % k], target), None)
    both("forward_kinematics_all", lambda i: r.forward_kinematics_all(q[i % k]),
         lambda i: r.forward_kinematics_all(q[i % k], out=out_poses))
    both("forward_velocity_kinematics", lambda i: r.forward_velocity_kinematics(q[i % k], qd[i % k], target), None)
    both("forward_acceleration_kinematics",
         lambda i: r.forward_acceleration_kinematics(q[i % k], qd[i % k], qdd[i % k], target), None)
    both("jacobian", lambda i: r.jacobian(q[i % k], target), lambda i: r.jacobian(q[i % k], target, out=out_jacobian))
    both("jacobian_derivative", lambda i: r.jacobian_derivative(q[i % k], qd[i % k], target),
         lambda i: r.jacobian_derivative(q[i % k], qd[i % k], target, out=out_jacobian))
    both("gravity", lambda i: r.gravity(q[i % k]), lambda i: r.gravity(q[i % k], out=out_n))
    both("inverse_dynamics", lambda i: r.inverse_dynamics(q[i % k], qd[i % k], qdd[i % k]),
         lambda i: r.inverse_dynamics(q[i % k], qd[i % k], qdd[i % k], out=out_n))
    both("inverse_dynamics+load", lambda i: r.inverse_dynamics(q[i % k], qd[i % k], qdd[i % k], loads),
         lambda i: r.inverse_dynamics(q[i % k], qd[i % k], qdd[i % k], loads, out=out_n))
    both("velocity_product_forces", lambda i: r.velocity_product_forces(q[i % k], qd[i % k]),
         lambda i: r.velocity_product_forces(q[i % k], qd[i % k], out=out_n))
    both("mass_matrix", lambda i: r.mass_matrix(q[i % k]), lambda i: r.mass_matrix(q[i % k], out=out_mass))
    both("forward_dynamics", lambda i: r.forward_dynamics(q[i % k], qd[i % k], forces[i % k]),
         lambda i: r.forward_dynamics(q[i % k], qd[i % k], forces[i % k], out=out_n))

    # Inverse kinematics from 0.1 rad away on every joint towards the pose of each drawn posture.
    desired = [r.forward_kinematics(q[j], target) for j in range(k)]
    start = [q[j] + 0.1 for j in range(k)]
    out_ik = np.empty(n)

    def solve(i, out=None):
        try:
            return r.inverse_kinematics(start[i % k], target, desired[i % k], out=out)
        except morvek.SolverError:
            return None

    both("inverse_kinematics", solve, lambda i: solve(i, out_ik))
    return calls


def engine_medians(program):
    """{(robot name, method): median ns} from the engine benchmark, or {} when it cannot run."""
    if not program or not os.path.exists(program):
        print(f"(engine benchmark not found at {program}; build it with scripts/bench)", file=sys.stderr)
        return {}
    args = [program, "--json"]
    for path, floating in ROBOTS:
        args += ["--floating" if floating else "--fixed", path]
    result = subprocess.run(args, check=True, capture_output=True, text=True)
    medians = {}
    for line in result.stdout.splitlines():
        record = json.loads(line)
        if "median_ns" in record:
            medians[(record["robot"], record["method"])] = record["median_ns"]
    return medians


def fmt(value, digits=0):
    if value is None:
        return "-"
    return f"{value:.{digits}f}"


def difference(a, b):
    return None if a is None or b is None else a - b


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


def thread_throughput(robot, floating, states, target, method, threads, calls_per_thread):
    """Calls per second of `threads` threads, each calling `method` on its own fork, and the processor time
    the threads spent per call (on a machine busy with other work, the wall-clock rate also measures the
    others; time spent waiting on a shared lock or cache line shows in the processor time per call)."""
    forks = [robot.fork() for _ in range(threads)]
    barrier = threading.Barrier(threads + 1)
    cpu = []

    def work(fork):
        # Each thread makes arrays of its own, as a program whose threads share nothing would.
        call = method_calls(fork, floating, states.copy(), target)[method][1]
        barrier.wait()
        start = time.thread_time()
        for i in range(calls_per_thread):
            call(i)
        cpu.append(time.thread_time() - start)

    samples = []
    cpu_per_call = []
    for _ in range(3):
        cpu.clear()
        workers = [threading.Thread(target=work, args=(fork,)) for fork in forks]
        for worker in workers:
            worker.start()
        barrier.wait()
        start = time.perf_counter()
        for worker in workers:
            worker.join()
        samples.append(threads * calls_per_thread / (time.perf_counter() - start))
        cpu_per_call.append(sum(cpu) / (threads * calls_per_thread) * 1e9)
    for fork in forks:
        fork.close()
    return statistics.median(samples), statistics.median(cpu_per_call)


def main():
    global REPEATS, BATCH_SECONDS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine-bench", default=DEFAULT_ENGINE_BENCH, help="path of the morvek_bench program")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts for the throughput table")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches")
    parser.add_argument("--threads-only", action="store_true", help="only the throughput tables")
    args = parser.parse_args()
    if args.quick:
        REPEATS, BATCH_SECONDS = 5, 1e-3
    thread_counts = [int(t) for t in args.threads.split(",") if t]

    engine = engine_medians(args.engine_bench)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"Python {sys.version.split()[0]}, interpreter lock {'enabled' if gil else 'disabled'}; "
          f"medians of {REPEATS} batches, times in ns per call")
    header = (f"{'robot':<10} {'method':<32} {'python':>9} {'out=':>9} {'engine':>9} {'py/eng':>7} {'out/eng':>7} "
              f"{'py-eng':>7} {'out-eng':>7}")
    sample_q = [np.zeros(7)] * STATES
    loop_ns = median_ns_per_call(lambda i: (sample_q[i % STATES], sample_q[i % STATES]))
    print(f"(the Python timing loop itself costs about {loop_ns:.0f} ns per call, included in the Python columns)")
    print(header)

    throughput_rows = []
    for path, floating in ROBOTS:
        robot = (morvek.FloatingRobot if floating else morvek.Robot)(path)
        target = robot.link_count - 1
        states = States(robot, floating)
        for method, (plain, with_out) in method_calls(robot, floating, states, target).items():
            if args.threads_only:
                break
            python_ns = time_or_none(plain)
            out_ns = time_or_none(with_out)
            engine_ns = engine.get((robot.name, method))
            row = (f"{robot.name:<10} {method:<32} {fmt(python_ns):>9} {fmt(out_ns):>9} {fmt(engine_ns):>9} "
                   f"{fmt(ratio(python_ns, engine_ns), 2):>7} {fmt(ratio(out_ns, engine_ns), 2):>7} "
                   f"{fmt(difference(python_ns, engine_ns)):>7} {fmt(difference(out_ns, engine_ns)):>7}")
            print(row, flush=True)

        for method in THREAD_METHODS:
            single = median_ns_per_call(method_calls(robot, floating, states, target)[method][1])
            calls = max(200, int(0.05e9 / single))
            rates = [thread_throughput(robot, floating, states, target, method, t, calls) for t in thread_counts]
            throughput_rows.append((robot.name, method, rates))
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
