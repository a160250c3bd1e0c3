#!/usr/bin/env python3
"""Runs two builds of the engine benchmark alternately and prints, per entry, both medians and their ratio.

    python3 bench/compare.py [--rounds N] [--robots DIR] NEW_BENCH OLD_BENCH

Both programs time the same robots (arm7 fixed, quadruped and humanoid floating, from DIR) on the same random
states. Each round runs the new program, then the old one; an entry's time is the median of its per-round
medians, and the ratio new / old is taken from those two medians.
"""

import argparse
import json
import os
import statistics
import subprocess

ROBOTS = (("arm7.urdf", "--fixed"), ("quadruped.urdf", "--floating"), ("humanoid.urdf", "--floating"))


def run(program, robot_arguments):
    lines = subprocess.run([program, "--json", *robot_arguments], check=True, capture_output=True, text=True)
    rows = {}
    for line in lines.stdout.splitlines():
        row = json.loads(line)
        rows[(row["robot"], row["base"], row["method"])] = row.get("median_ns")
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--robots", default=os.path.join(os.path.dirname(__file__), "..", "examples", "robots"))
    parser.add_argument("new")
    parser.add_argument("old")
    args = parser.parse_args()

    robot_arguments = []
    for name, base in ROBOTS:
        robot_arguments += [base, os.path.abspath(os.path.join(args.robots, name))]
    samples = {"new": {}, "old": {}}
    order = []
    for _ in range(args.rounds):
        for label, program in (("new", args.new), ("old", args.old)):
            for key, value in run(program, robot_arguments).items():
                if key not in order:
                    order.append(key)
                if value is not None:
                    samples[label].setdefault(key, []).append(value)

    print(f"{'robot':<10} {'base':<9} {'method':<32} {'new [ns]':>10} {'old [ns]':>10} {'new/old':>8}")
    for key in order:
        new = samples["new"].get(key)
        old = samples["old"].get(key)
        robot, base, method = key
        if not new or not old:
            print(f"{robot:<10} {base:<9} {method:<32} {'error':>10}")
            continue
        new_median = statistics.median(new)
        old_median = statistics.median(old)
        print(f"{robot:<10} {base:<9} {method:<32} {new_median:>10.1f} {old_median:>10.1f} "
              f"{new_median / old_median:>8.3f}")


if __name__ == "__main__":
    main()
