#!/usr/bin/python3
"""CPU per steady tick pooled over several whole_process.py runs.

  pool_cpu.py RUN.json [RUN.json ...]

For each program of the runs (tolva, the floor, --before, the script), the
mean CPU of a steady tick in each run (from the first to the last sample, as
whole_process.py prints it), and the sum over the runs, with its ratio to the
floor's sum: a program that is slow in one run because the machine was busy
then weighs as much as it did, and no run is left out.
"""

import json
import sys

from harness import steady_cpu_ms


def main():
    runs = []
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            runs.append((path, json.load(f)))
    if not runs:
        print(__doc__)
        return 2
    names = [n for n in ("tolva", "before", "floor", "script") if any(n in r for _, r in runs)]
    print("| run | roots | " + " | ".join(names) + " |")
    print("|---|---|" + "---:|" * len(names))
    sums = dict.fromkeys(names, 0.0)
    complete = True
    for path, run in runs:
        roots = next(iter(run.values()))["roots"]
        cells = []
        for n in names:
            v = steady_cpu_ms(run[n]["samples"]) if n in run else None
            complete &= v is not None
            sums[n] += v or 0.0
            cells.append("%.3f" % v if v is not None else "-")
        print("| %s | %s | %s |" % (path, roots, " | ".join(cells)))
    print("| **sum** | | %s |" % " | ".join("**%.3f**" % sums[n] for n in names))
    if sums.get("floor"):
        print("| **ratio to the floor** | | %s |" % " | ".join(
            "**%.2f**" % (sums[n] / sums["floor"]) for n in names))
    if not complete:
        print("pool_cpu: some runs lack a figure; their sums are partial", file=sys.stderr)
    return 0 if complete else 1


if __name__ == "__main__":
    raise SystemExit(main())
