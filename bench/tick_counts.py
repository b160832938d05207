#!/usr/bin/python3
"""Counted figures of a steady tick: system calls, context switches, instructions.

tolva and the floor (and --before, another build of tolva) run side by side at
the real period, each against a fake network of its own, as in
whole_process.py: two records re-pointed by the first cycle, then an unchanged
address. Their starts are spread over one period. Counts are taken over a
window of TICKS steady ticks, from half a period after cycle 2 + SKIP to half a
period after cycle 2 + SKIP + TICKS, with one tool per run. The SKIP steady
ticks before it (4 by default) let the fake network close the API connection
that the first cycle left idle (it closes connections silent for 120 s): its
teardown is the walk's cost, not a steady tick's, and the floor, which keeps
the roots per connection, frees its copy of them there.

  --tool proc      context switches of all threads: voluntary + involuntary
                   from /proc/PID/task/*/status at both ends of the window
                   (threads that ended within it are lost), and perf stat's
                   context-switches over the window (which counts them too).
                   Also the wake-ups between ticks: the same /proc sums read
                   at 0.1 and 0.9 of each period of the window; and each
                   thread's time on a CPU (/proc/PID/task/TID/schedstat) over
                   the window, for the threads there at both ends.
  --tool strace    system calls: each program runs under strace -f -ttt from
                   its start, and the calls that begin within the window are
                   counted by name, so attaching adds nothing to the count.
  --tool callgrind user-space instructions: each program runs under valgrind
                   --tool=callgrind; the counters are zeroed at the start of
                   the window and dumped at its end (callgrind_control). The
                   dumps are kept (--keep) for callgrind_annotate.

  tick_counts.py --tolva BIN --floor BIN --echo-url URL --api-base URL --tool T
                 [--before BIN] [--roots test|system] [--ticks 8] [--skip 4]
                 [--period 30] [--json OUT] [--keep DIR]

Bounded: the run ends about SKIP + TICKS + 3.5 periods after it starts; every
wait has a deadline. Prints a Markdown table per tick, and keeps every count in --json.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import harness
from harness import LOGIN, RECORDS, Bench, Subject, task_ids, task_switches

_TOOL_GRACE = 20  # seconds for a tool to write its figures when asked to stop


def thread_cpu(pid):
    """{"TID name": ns on a CPU so far} for each thread of `pid` now."""
    out = {}
    for tid in task_ids(pid) or []:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid), encoding="utf-8") as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid), encoding="ascii") as f:
                out["%s %s" % (tid, name)] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return out


def stop_tool(proc):
    """SIGINT, then SIGKILL after a grace; bounded."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(_TOOL_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def callgrind_totals(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    return None


def perf_switches(path):
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] == "context-switches":
                    return int(fields[0]) if fields[0].isdigit() else None
    except OSError:
        pass
    return None


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--tool", choices=("proc", "strace", "callgrind"), required=True)
    parser.add_argument("--ticks", type=int, default=8)
    parser.add_argument("--skip", type=int, default=4)
    parser.add_argument("--period", type=float, default=30)
    parser.add_argument("--keep", help="a directory for the traces and dumps")
    args = parser.parse_args()
    if args.ticks < 1 or args.skip < 0 or args.period < 5:
        parser.error("needs at least 1 tick and a period of 5 s")
    for tool in {"strace": ["strace"], "callgrind": ["valgrind", "callgrind_control"],
                 "proc": ["perf"]}[args.tool]:
        if shutil.which(tool) is None:
            parser.error("needs %s (tools/install-deps)" % tool)

    bench = Bench("tolva-counts-", args.roots)
    workdir = bench.Dir
    subjects, tools, figures = {}, [], {}
    cycles = 2 + args.skip + args.ticks + 2  # the floor ends on its own, after the window
    try:
        config = harness.write_config(os.path.join(workdir, "tolva.ini"), RECORDS)
        pairs = [x for r in RECORDS for x in r]
        runs = [
            ("tolva", [args.tolva, "-c", config]),
            ("before", [args.before, "-c", config]),
            ("floor", [args.floor, "-p", str(int(args.period * 1000)), "-n", str(cycles),
                       args.echo_url, args.api_base, LOGIN] + pairs),
        ]
        for name, argv in runs:
            if argv[0] is None:
                continue
            out = os.path.join(workdir, name + ".out")
            if args.tool == "strace":
                argv = ["strace", "-f", "-qq", "-ttt", "-o", out + ".strace"] + argv
            elif args.tool == "callgrind":
                argv = ["valgrind", "--tool=callgrind", "-q",
                        "--callgrind-out-file=" + out + ".callgrind"] + argv
            subjects[name] = Subject(bench, args, name, argv, RECORDS)
            subjects[name].Out = out
        harness.start_staggered(subjects.values(), args.period)
        # (when, subject, what): the window's edges and, for proc, each idle stretch.
        events = []
        for s in subjects.values():
            begin = s.Started + (1.5 + args.skip) * args.period
            end = begin + args.ticks * args.period
            events += [(begin, s, "begin"), (end, s, "end")]
            if args.tool == "proc":
                for k in range(args.ticks):
                    tick = s.Started + (2 + args.skip + k) * args.period
                    events += [(tick + 0.1 * args.period, s, "idle-from"),
                               (tick + 0.9 * args.period, s, "idle-to")]
        events.sort(key=lambda e: e[0])
        for when, s, what in events:
            harness.sleep_until(when)
            f = figures.setdefault(s.Name, {"idle": []})
            pid = s.proc.pid
            if what == "begin":
                f["lookupsAtBegin"] = s.lookups()
                f["beginEpoch"] = time.time()
                if args.tool == "proc":
                    f["switchesAtBegin"] = task_switches(pid)
                    f["threadCpuAtBegin"] = thread_cpu(pid)
                    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "context-switches",
                                             "-o", s.Out + ".perf", "-p", str(pid)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    s.Perf = perf
                    tools.append(perf)
                elif args.tool == "callgrind":
                    subprocess.run(["callgrind_control", "-z", str(pid)], timeout=60,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elif what == "end":
                f["lookupsAtEnd"] = s.lookups()
                f["endEpoch"] = time.time()
                if args.tool == "proc":
                    f["switchesAtEnd"] = task_switches(pid)
                    f["threadCpuAtEnd"] = thread_cpu(pid)
                    stop_tool(s.Perf)
                    f["perfSwitches"] = perf_switches(s.Out + ".perf")
                elif args.tool == "callgrind":
                    subprocess.run(["callgrind_control", "-d", str(pid)], timeout=60,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elif what == "idle-from":
                f["idleFrom"] = task_switches(pid)
            elif what == "idle-to" and "idleFrom" in f:
                a, b = f.pop("idleFrom"), task_switches(pid)
                if a is not None and b is not None:
                    f["idle"].append(b[0] + b[1] - a[0] - a[1])
            print("tick_counts: %s %s" % (s.Name, what), file=sys.stderr, flush=True)
    finally:
        for t in tools:
            stop_tool(t)
        for s in subjects.values():
            if hasattr(s, "proc"):
                s.stop()
        for name, s in subjects.items():
            f = figures.setdefault(name, {"idle": []})
            f["log"] = getattr(s, "LogLines", [])
            if args.tool == "strace" and os.path.exists(s.Out + ".strace") and "endEpoch" in f:
                f["calls"] = harness.count_calls(s.Out + ".strace", f["beginEpoch"],
                                                 f["endEpoch"])
            if args.tool == "callgrind":
                dumps = sorted(p for p in os.listdir(workdir)
                               if p.startswith(name + ".out.callgrind."))
                if dumps:
                    f["instructions"] = callgrind_totals(os.path.join(workdir, dumps[0]))
                    f["dump"] = dumps[0]
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                for p in os.listdir(workdir):
                    if p.startswith(name + ".out"):
                        shutil.copy(os.path.join(workdir, p), args.keep)
        bench.remove()

    problems = []
    rows = []
    for name, f in figures.items():
        ticks = f.get("lookupsAtEnd", 0) - f.get("lookupsAtBegin", 0)
        f["ticks"] = ticks
        if ticks != args.ticks:
            problems.append("%s: %d lookups in the window, not %d" % (name, ticks, args.ticks))
        row = {"name": name}
        if args.tool == "strace" and "calls" in f:
            row["calls per tick"] = sum(f["calls"].values()) / args.ticks
            row["by call"] = ", ".join("%s %.2f" % (k, v / args.ticks)
                                       for k, v in sorted(f["calls"].items(),
                                                          key=lambda kv: -kv[1]))
        if args.tool == "proc":
            a, b = f.get("switchesAtBegin"), f.get("switchesAtEnd")
            if a and b:
                row["switches per tick, /proc (vol + invol)"] = "%.2f (%.2f + %.2f)" % (
                    (b[0] + b[1] - a[0] - a[1]) / args.ticks, (b[0] - a[0]) / args.ticks,
                    (b[1] - a[1]) / args.ticks)
            if f.get("perfSwitches") is not None:
                row["switches per tick, perf"] = f["perfSwitches"] / args.ticks
            row["switches between ticks, each period"] = " ".join(str(x) for x in f["idle"])
            a, b = f.get("threadCpuAtBegin", {}), f.get("threadCpuAtEnd", {})
            both = [t for t in b if t in a]
            if both:
                # The first thread listed is the main one: its TID is the PID.
                row["CPU per tick per thread, us"] = ", ".join(
                    "%s %.0f" % (t.split(" ", 1)[1] or t, (b[t] - a[t]) / 1000 / args.ticks)
                    for t in sorted(both, key=lambda t: int(t.split()[0])))
        if args.tool == "callgrind" and f.get("instructions"):
            row["instructions per tick"] = f["instructions"] / args.ticks
        rows.append(row)
    keys = [k for r in rows for k in r if k != "name"]
    keys = list(dict.fromkeys(keys))
    print("| program | " + " | ".join(keys) + " |")
    print("|---|" + "---|" * len(keys))
    for r in rows:
        cells = [r.get(k, "-") for k in keys]
        print("| %s | %s |" % (r["name"], " | ".join(
            "%.4g" % c if isinstance(c, float) else str(c) for c in cells)))
    floor = next((r for r in rows if r["name"] == "floor"), None)
    for r in rows:
        if r is floor or floor is None:
            continue
        for k in ("calls per tick", "switches per tick, perf", "instructions per tick"):
            if isinstance(r.get(k), float) and floor.get(k):
                print("%s / floor, %s: %.3f" % (r["name"], k, r[k] / floor[k]))
    for p in problems:
        print("tick_counts: PROBLEM: " + p, file=sys.stderr)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"tool": args.tool, "roots": args.roots, "ticks": args.ticks,
                       "period": args.period, "figures": figures}, out, indent=1,
                      ensure_ascii=False)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main())
