#!/usr/bin/python3
"""Whole-process figures: tolva, the floor and the curl script, side by side.

The programs run in the same run, each against a fake network of its own (the
end-to-end fixture of tests/e2e: a proxy on 127.0.0.1 that plays the echo
service and the DNSPod API over TLS with a test CA), at the real period, doing
the same work: two records that need re-pointing on the first cycle, then an
unchanged address. Their starts are spread over one period, so that their
ticks never coincide. Half a period after the first cycle and half a period after
the last, with every program idle between ticks, it reads from /proc: VmRSS,
VmHWM, RssAnon, RssFile, threads and descriptors, and the CPU time so far
(tolva and the floor: their process CPU clock, to the nanosecond, which counts
the threads that have ended; the script: its own and its children's CPU from
bash's `times` after each tick). It also counts the TLS handshakes each fake
network served, and the threads each program has while it waits for an echo
answer, that is in the middle of a cycle.

  whole_process.py --tolva BIN --floor BIN --script SH --echo-url URL --api-base URL
                   [--before BIN] [--roots test|system] [--period 30] [--cycles 4] [--json OUT]

--before adds a fourth program, another build of tolva (the one before a
change, say), in the same run. --roots says what the programs trust: "test",
the fixture's CA alone; "system" (the default), the system's roots with the
fixture's CA added, as a deployed machine has them, so that every new TLS
connection pays for reading them as it does there.

Prints a Markdown table; --json keeps every figure. Bounded: the run ends
about (cycles + 0.5) periods after it starts, and every wait has a deadline.
"""

import json
import os
import re
import sys

import harness
from harness import LOGIN, RECORDS, Bench, Subject, proc_status


def smaps_by_file(pid):
    """{mapped file or [kind]: Rss kB} from /proc/PID/smaps, largest first."""
    rss = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if not fields[0].endswith(":") or "-" in fields[0]:
                    # A mapping's head: range perms offset dev inode [path]
                    name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                elif fields[0] == "Rss:":
                    rss[name] = rss.get(name, 0) + int(fields[1])
    except (OSError, ValueError, IndexError):
        return {}
    return dict(sorted(rss.items(), key=lambda kv: -kv[1]))


def _bash_seconds(text):
    m = re.fullmatch(r"(\d+)m([\d.]+)s", text)
    return int(m.group(1)) * 60 + float(m.group(2)) if m else 0.0


def script_cpu(stdoutPath):
    """{tick: CPU seconds} from the `times` blocks the script printed."""
    ticks = {}
    with open(stdoutPath, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith("tick ") and i + 2 < len(lines):
            fields = (lines[i + 1] + " " + lines[i + 2]).split()
            ticks[int(line.split()[1])] = sum(_bash_seconds(x) for x in fields)
    return ticks


def watch_threads(subject):
    """Keeps, at each lookup, the threads the program has: those of a cycle in
    flight, since it is waiting for this answer."""
    subject.InCycleThreads = []
    echoHandle = subject.Net.Echo.handle

    def handle(method):
        subject.InCycleThreads.append(proc_status(subject.proc.pid).get("Threads"))
        return echoHandle(method)

    subject.Net.Echo.handle = handle


def sample(subject, label, cycles):
    """Figures now, after `cycles` cycles; CPU from the clock or the script's ticks."""
    figures = proc_status(subject.proc.pid)
    figures["Cycles"] = subject.lookups()
    figures["ExpectedCycles"] = cycles
    if subject.Name == "script":
        figures["CpuSeconds"] = script_cpu(subject.stdout).get(cycles)
    else:
        figures["CpuSeconds"] = harness.cpu_clock_seconds(subject.proc.pid)
    figures["Handshakes"] = len(subject.Net.tunnels())
    api = subject.Net.requests("dnspod")
    figures["Lists"] = sum(r.Operation == "Record.List" for r in api)
    figures["Updates"] = sum(r.Operation == "Record.Ddns" for r in api)
    subject.Samples[label] = figures


def ratio(a, b):
    return a / b if a is not None and b else None


def table(subjects, args):
    t, f, s = (subjects[n] for n in ("tolva", "floor", "script"))
    b = subjects.get("before")
    first, last = "first", "last"

    def fig(subject, label, key):
        return subject.Samples.get(label, {}).get(key)

    def ticks(subject):
        """Each steady tick's CPU in ms, from the samples either side of it."""
        cpu = [subject.Samples.get(label, {}).get("CpuSeconds")
               for label in [first] + ["after %d" % k for k in range(2, args.cycles)] + [last]]
        return [(b - a) * 1000 for a, b in zip(cpu, cpu[1:]) if a is not None and b is not None]

    def median(values):
        values = sorted(values)
        return values[len(values) // 2] if values else None

    def inCycle(subject):
        return max((n for n in subject.InCycleThreads if n is not None), default=None)

    rows = []
    for label, what in ((first, "after the first cycle"), (last, "after %d cycles" % args.cycles)):
        for key, unit in (("VmRSSKb", "VmRSS, kB"), ("RssAnonKb", "RssAnon, kB"),
                          ("RssFileKb", "RssFile, kB"), ("VmHWMKb", "VmHWM, kB"),
                          ("Threads", "threads"), ("Fds", "descriptors"),
                          ("CpuSeconds", "CPU, s"), ("Handshakes", "TLS handshakes")):
            rows.append(["%s %s" % (unit, what)] +
                        [fig(x, label, key) if x else None for x in (t, f, s, b)])
    rows.append(["CPU per steady tick, ms (mean)"] +
                [harness.steady_cpu_ms(x.Samples) if x else None for x in (t, f, s, b)])
    rows.append(["CPU per steady tick, ms (median tick)"] +
                [median(ticks(x)) if x else None for x in (t, f, s, b)])
    rows.append(["CPU per steady tick, ms (lowest tick)"] +
                [min(ticks(x), default=None) if x else None for x in (t, f, s, b)])

    def faults(subject):
        a, z = subject.Samples.get(first, {}), subject.Samples.get(last, {})
        if "MinorFaults" not in a or "MinorFaults" not in z:
            return None
        return (z["MinorFaults"] + z["MajorFaults"] - a["MinorFaults"] - a["MajorFaults"]) / (
            args.cycles - 1)

    rows.append(["page faults per steady tick (the script: its own only)"] +
                [faults(x) if x else None for x in (t, f, s, b)])
    rows.append(["threads while a cycle waits for the echo answer"] +
                [inCycle(x) if x else None for x in (t, f, s, b)])
    out = ["| figure | tolva | floor | tolva/floor | script | script/tolva |" +
           (" tolva before | before/floor |" if b else ""),
           "|---|---:|---:|---:|---:|---:|" + ("---:|---:|" if b else "")]

    def cell(v):
        if v is None:
            return "-"
        return "%.4g" % v if isinstance(v, float) else str(v)

    for name, tv, fv, sv, bv in rows:
        line = "| %s | %s | %s | %s | %s | %s |" % (
            name, cell(tv), cell(fv), cell(ratio(tv, fv)), cell(sv), cell(ratio(sv, tv)))
        if b:
            line += " %s | %s |" % (cell(bv), cell(ratio(bv, fv)))
        out.append(line)
    return "\n".join(out)


def mapping_table(subjects, rows=14):
    """Resident kB per mapped file at the last sample, for the compiled programs."""
    names = [n for n in ("tolva", "floor", "before") if n in subjects and subjects[n].Mappings]
    if not names:
        return ""
    order = []
    for n in names:
        for key in subjects[n].Mappings:
            if key not in order:
                order.append(key)
    order.sort(key=lambda k: -max(subjects[n].Mappings.get(k, 0) for n in names))
    out = ["| mapping (Rss after the last cycle, kB) | " + " | ".join(names) + " |",
           "|---|" + "---:|" * len(names)]
    for key in order[:rows]:
        out.append("| %s | %s |" % (key, " | ".join(str(subjects[n].Mappings.get(key, 0))
                                                  for n in names)))
    out.append("| total | %s |" % " | ".join(str(sum(subjects[n].Mappings.values()))
                                             for n in names))
    return "\n".join(out)


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--period", type=float, default=30)
    parser.add_argument("--cycles", type=int, default=4)
    args = parser.parse_args()
    if args.cycles < 2 or args.period < 2:
        parser.error("needs at least 2 cycles and a period of 2 s")

    subjects = {}
    with Bench("tolva-whole-", args.roots) as bench:
        try:
            config = harness.write_config(os.path.join(bench.Dir, "tolva.ini"), RECORDS)
            pairs = [x for r in RECORDS for x in r]
            # The baselines run two cycles more than are sampled, so that they
            # are still there, idle, at the last sample.
            runs = [
                ("tolva", [args.tolva, "-c", config], None),
                ("before", [args.before, "-c", config], None),
                ("floor", [args.floor, "-p", str(int(args.period * 1000)), "-n",
                           str(args.cycles + 2), args.echo_url, args.api_base, LOGIN] + pairs,
                 None),
                ("script", [args.script, str(int(args.period)), str(args.cycles + 2),
                            args.echo_url, args.api_base, LOGIN] + pairs,
                 {"CURL_TICK_TIMES": "1"}),
            ]
            for name, argv, env in runs:
                if argv[0] is not None:
                    subjects[name] = Subject(bench, args, name, argv, RECORDS, env)
                    watch_threads(subjects[name])
                    subjects[name].Mappings = {}
            harness.start_staggered(subjects.values(), args.period)

            # Half a period after each cycle; the first and the last samples
            # are the ones the table shows whole, the others give each tick's
            # CPU.
            def label(k):
                return "first" if k == 1 else "last" if k == args.cycles else "after %d" % k

            plan = sorted([(s.Started + (k - 0.5) * args.period, label(k), k, s)
                           for s in subjects.values() for k in range(1, args.cycles + 1)],
                          key=lambda p: p[0])
            for when, label, cycles, s in plan:
                harness.sleep_until(when)
                sample(s, label, cycles)
                if label == "last":
                    s.Mappings = smaps_by_file(s.proc.pid)
                print("whole_process: %s %s: %s" % (s.Name, label, json.dumps(s.Samples[label])),
                      file=sys.stderr, flush=True)
        finally:
            for s in subjects.values():
                if hasattr(s, "proc"):
                    s.stop()

    print(table(subjects, args))
    print()
    print(mapping_table(subjects))
    problems = []
    for s in subjects.values():
        for label, figures in s.Samples.items():
            if figures.get("Cycles") != figures.get("ExpectedCycles"):
                problems.append("%s: %d cycles by the %s sample, not %d" % (
                    s.Name, figures.get("Cycles"), label, figures.get("ExpectedCycles")))
        last = s.Samples.get("last", {})
        if (last.get("Lists"), last.get("Updates")) != (len(RECORDS), len(RECORDS)):
            problems.append("%s: %r listings and %r updates, not %d each" % (
                s.Name, last.get("Lists"), last.get("Updates"), len(RECORDS)))
    for p in problems:
        print("whole_process: PROBLEM: " + p, file=sys.stderr)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({n: {"roots": args.roots, "samples": s.Samples, "final": s.Final,
                           "inCycleThreads": s.InCycleThreads, "mappings": s.Mappings,
                           "log": s.LogLines}
                       for n, s in subjects.items()}, f, indent=1, ensure_ascii=False)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main())
