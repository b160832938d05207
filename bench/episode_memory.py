#!/usr/bin/python3
"""Private memory after an episode of overlapping cycles, against a run without it.

Each program runs twice side by side at the real period, each run against a
fake network of its own (harness.py's Subject), with RECORDS records to re-point
(six by default) and the system's roots (or --roots test):

- steady: the first cycle re-points the records, then the address never
  changes;
- episode: the same, but from the third cycle on the address changes at every
  lookup, and every DNSPod answer waits DELAY seconds (9 by default) until the
  sixth lookup. A cycle then needs 2 x RECORDS x DELAY seconds (108 s), so
  cycles 3 to 6 are all in flight at once when the sixth starts: four
  overlapping cycles, each on a handle and a thread of its own. The address
  stops changing after the sixth lookup.

Half a period after each cycle it reads /proc/PID/status (RssAnon, VmRSS,
threads). The figure is RssAnon three ticks after the episode (half a period
after cycle 9) of the episode run divided by the steady run's at the same
moment. With --strace, every program runs under strace -f -e trace=openat,
and the times each opened the CA file (a load of the trusted roots) are
counted.

  episode_memory.py --tolva BIN [--before BIN] --echo-url URL --api-base URL
                    [--roots system|test] [--records 6] [--delay 9] [--period 30]
                    [--strace] [--json OUT]

Bounded: about 9.5 periods (under 5 minutes at 30 s); every wait has a deadline.
"""

import json
import os
import sys
import threading
import time

import harness
from harness import Bench, Subject, proc_status

CYCLES = 9  # 1 walk, 1 steady, 4 overlapping (3 to 6), 3 after


def add_episode(subject, delay, first=3, last=6):
    """Makes lookups `first`..`last` answer a new address each, and DNSPod
    answers wait `delay` s from lookup `first` until lookup `last`."""
    lock = threading.Lock()  # guards state
    state = {"lookups": 0, "slow": False}
    echoHandle, apiHandle = subject.Net.Echo.handle, subject.Net.Dnspod.handle

    def echo(method):
        with lock:
            state["lookups"] += 1
            n = state["lookups"]
            state["slow"] = first <= n < last
        if n >= first:
            subject.Net.Echo.answer("198.51.100.%d" % min(n, last))
        return echoHandle(method)

    def api(operation, body):
        with lock:
            slow = state["slow"]
        if slow:
            time.sleep(delay)
        return apiHandle(operation, body)

    subject.Net.Echo.handle = echo
    subject.Net.Dnspod.handle = api


def ca_opens(trace, caFile):
    """Successful opens of `caFile` in an strace output."""
    with open(trace, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if '"%s"' % caFile in line and "= -1" not in line
                   and "resumed" not in line)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--records", type=int, default=6)
    parser.add_argument("--delay", type=float, default=9)
    parser.add_argument("--period", type=float, default=30)
    parser.add_argument("--strace", action="store_true")
    args = parser.parse_args()
    if not 0 < args.delay < 10 or args.records < 1:
        parser.error("the delay must stay within the 10 s exchange limit")

    records = [("example.com", "r%d" % i) for i in range(args.records)]
    subjects = {}
    with Bench("tolva-episode-", args.roots) as bench:
        try:
            config = harness.write_config(os.path.join(bench.Dir, "tolva.ini"), records)
            for program, binary in (("tolva", args.tolva), ("before", args.before)):
                if binary is None:
                    continue
                for run in ("steady", "episode"):
                    name = program + "-" + run
                    argv = [binary, "-c", config]
                    if args.strace:
                        argv = ["strace", "-f", "-qq", "-e", "trace=openat,open", "-o",
                                os.path.join(bench.Dir, name + ".strace")] + argv
                    s = Subject(bench, args, name, argv, records)
                    if run == "episode":
                        add_episode(s, args.delay)
                    subjects[name] = s
            harness.start_staggered(subjects.values(), args.period)
            for s in subjects.values():
                s.Pid = harness.traced_pid(s.proc.pid) if args.strace else s.proc.pid
            plan = sorted([(s.Started + (k - 0.5) * args.period, k, s)
                           for s in subjects.values() for k in range(1, CYCLES + 1)],
                          key=lambda p: p[0])
            for when, k, s in plan:
                harness.sleep_until(when)
                figures = proc_status(s.Pid)
                figures["Lookups"] = s.lookups()
                s.Samples[k] = figures
                print("episode_memory: %s after cycle %d: %s" % (s.Name, k, json.dumps(figures)),
                      file=sys.stderr, flush=True)
        finally:
            for s in subjects.values():
                if hasattr(s, "proc"):
                    s.stop()
                trace = os.path.join(bench.Dir, s.Name + ".strace")
                s.CaOpens = ca_opens(trace, bench.CaFile) if os.path.exists(trace) else None

    names = list(subjects)
    print("| after cycle | " + " | ".join("%s RssAnon kB / threads" % n for n in names) + " |")
    print("|---|" + "---:|" * len(names))
    for k in range(1, CYCLES + 1):
        print("| %d | %s |" % (k, " | ".join(
            "%s / %s" % (subjects[n].Samples.get(k, {}).get("RssAnonKb"),
                         subjects[n].Samples.get(k, {}).get("Threads")) for n in names)))
    problems = []
    for program in ("tolva", "before"):
        steady, episode = subjects.get(program + "-steady"), subjects.get(program + "-episode")
        if steady is None:
            continue
        a = episode.Samples.get(CYCLES, {}).get("RssAnonKb")
        b = steady.Samples.get(CYCLES, {}).get("RssAnonKb")
        if a and b:
            print("%s: RssAnon three ticks after the episode / without it: %d / %d kB = %.3f" %
                  (program, a, b, a / b))
        # The episode's cycles overlapped as meant: the fourth slow lookup came
        # while the first slow cycle was still waiting.
        if episode.Samples.get(CYCLES, {}).get("Lookups") != CYCLES:
            problems.append("%s: %r lookups, not %d" % (
                episode.Name, episode.Samples.get(CYCLES, {}).get("Lookups"), CYCLES))
    for s in subjects.values():
        s.Updates = len(s.Net.Dnspod.updates())
        if s.CaOpens is not None:
            print("%s: the CA file opened %d times" % (s.Name, s.CaOpens))
    for p in problems:
        print("episode_memory: PROBLEM: " + p, file=sys.stderr)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({n: {"roots": args.roots, "records": args.records, "delay": args.delay,
                           "samples": s.Samples, "updates": s.Updates, "caOpens": s.CaOpens,
                           "log": s.LogLines}
                       for n, s in subjects.items()}, f, indent=1, ensure_ascii=False)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main())
