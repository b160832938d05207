#!/usr/bin/python3
"""What the built program needs of a small box: address space, stacks, memory.

Every run is the real program at its real 30 s period against a fake network
of its own (tests/e2e/fakenet.py), reached through a proxy by name, so that
exchanges make name lookups on libcurl's resolver threads as on a real
machine. The name is in an /etc/hosts of the run's own: the program runs in
a mount namespace of its own (unshare, so this needs root) with that file and
an /etc/resolv.conf that names 127.0.0.1, where nothing answers, bound over
the system's. Without root the proxy is 127.0.0.1 and no lookup is made. The fake DNSPod lists every record field a real listing has. Give
one program (--tolva) or two (--before as well): two run side by side, in
the same rounds.

  memory_limits.py limits   the lowest RLIMIT_AS (MB = 10^6 bytes) under which
                            (a) the steady state runs: the first cycle
                            re-points a record of a small listing, the next
                            two ticks find the address unchanged (about 70 s
                            a round); (b) a 3,000-record listing is updated:
                            the first cycle re-points one of its records (a
                            few seconds a round). Searched in rounds of
                            PROBES runs at once between LOW and HIGH MB, each
                            round narrowing the range PROBES + 1 times, down
                            to STEP MB; at most ROUNDS rounds.
  memory_limits.py overlap  1,000 record sections in one domain, a 3,000-record
                            listing answered after 1 s, every update failing:
                            each walk takes about 1,000 s, so a new cycle
                            overlaps the others every tick. VmRSS every 30 s,
                            and after SECONDS (150).
  memory_limits.py config   100,000 record sections, and an echo service that
                            fails: VmRSS (RssAnon, RssFile) and VmHWM 5 s
                            after start.
  memory_limits.py stacks   --depth-shim SO (bench/stack_depth.c, built): the
                            deepest stack of each kind of thread over SECONDS
                            with 40 record sections of a 3,000-record listing
                            answered after 1 s (overlapping cycles), the first
                            cycle updating the record; then over 40 s with a
                            proxy name that only DNS could resolve, so that the
                            lookups go on to the C library's DNS client (and
                            fail at once on 127.0.0.1).

  memory_limits.py limits|overlap|config|stacks --tolva BIN [--before BIN]
      --echo-url URL --api-base URL [--json OUT] [...]

Bounded: every run has a deadline, every search a number of rounds.
"""

import collections
import json
import os
import threading
import time

import harness
from harness import SUCCEEDED, UNCHANGED, Bench, TolvaProcess, status

A1, OLD = "203.0.113.7", "192.0.2.1"
MB = 1000 * 1000
PROXY_NAME = "fakenet-proxy.test"  # in the run's own /etc/hosts


class Run:
    """One program against a fake network of its own."""

    def __init__(self, args, bench, name, program, listing, sections=1, delay=0,
                 failUpdates=False, echoFails=False, limit=None, env=None, proxyName=None):
        self.dir = bench.folder(name)
        self.net = bench.net(args, self.dir, [("example.com", "r%d" % i, "198.51.100.%d" %
                                               (i % 250 + 1)) for i in range(listing - 1)] +
                             [("example.com", "home", OLD)], echo=A1)
        if failUpdates:
            self.net.Dnspod.fail("example.com", "code", "Record.Ddns")
        if echoFails:
            self.net.Echo.fail("close")
        if delay:
            handle = self.net.Dnspod.handle

            def slow(operation, body):
                if operation == "Record.List":
                    time.sleep(delay)
                return handle(operation, body)
            self.net.Dnspod.handle = slow
        self.config = harness.write_config(os.path.join(self.dir, "tolva.ini"),
                                           [("example.com", "home")] * sections)
        self.net.start()
        command = [program]
        if limit is not None:
            command = ["prlimit", "--as=%d" % limit, "--"] + command
        proxy = self.net.ProxyUrl
        if os.geteuid() == 0:
            hosts, resolv = os.path.join(self.dir, "hosts"), os.path.join(self.dir, "resolv.conf")
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % PROXY_NAME)
            with open(resolv, "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
            # unshare, sh and prlimit each exec the next: the program keeps the PID.
            command = ["unshare", "--mount", "--", "/bin/sh", "-c",
                       'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf'
                       ' && shift 2 && exec "$@"', "names", hosts, resolv] + command
            proxy = proxy.replace("127.0.0.1", proxyName or PROXY_NAME)
        environment = bench.environment(self.net)
        environment.update(HTTPS_PROXY=proxy, HTTP_PROXY=proxy, **(env or {}))
        self.program = TolvaProcess(command, self.config, environment)
        self.Pid = self.program.Pid

    def texts(self):
        return [line.Text[20:] for line in self.program.lines()]

    def stop(self):
        self.program.stop()
        self.net.stop()


def probe(args, bench, name, program, kind, limit):
    """True when `program` does `kind` ("steady" or "listing") under `limit` bytes."""
    listing = 3000 if kind == "listing" else 3
    run = Run(args, bench, name, program, listing, limit=limit)
    try:
        if kind == "listing":
            run.program.wait_lines(1, 30)
            lines = run.texts()
            return bool(lines) and lines[0].endswith(SUCCEEDED)
        run.program.wait_lines(3, 75)
        lines = run.texts()
        return (len(lines) >= 3 and lines[0].endswith(SUCCEEDED)
                and all(line.endswith(UNCHANGED) for line in lines[1:3]))
    finally:
        run.stop()


def limits(args, bench, programs):
    """{program name: {kind: lowest MB that works}} by rounds of probes at once."""
    out = {}
    for kind in ("steady", "listing"):
        ranges = {name: [args.low, args.high] for name in programs}  # [fails, works] in MB
        for rnd in range(args.rounds):
            jobs = []
            for name, (lo, hi) in ranges.items():
                if hi - lo <= args.step:
                    continue
                points = sorted({round(lo + (hi - lo) * (i + 1) / (args.probes + 1), 2)
                                 for i in range(args.probes)})
                jobs += [(name, mb) for mb in points]
            if not jobs:
                break
            results = {}

            def one(name, mb):
                tag = "%s-%s-%d-%s" % (kind, name, rnd, mb)
                results[(name, mb)] = probe(args, bench, tag, programs[name], kind, int(mb * MB))
            threads = [threading.Thread(target=one, args=job) for job in jobs]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for name in ranges:
                lo, hi = ranges[name]
                for mb in sorted(mb for n, mb in results if n == name):
                    if results[(name, mb)]:
                        hi = min(hi, mb)
                    else:
                        lo = max(lo, mb)
                ranges[name] = [lo, hi] if lo < hi else [hi - args.step, hi]
            print("%s round %d: %s" % (kind, rnd + 1, ranges), flush=True)
        for name, (lo, hi) in ranges.items():
            out.setdefault(name, {})[kind] = {"fails_mb": lo, "works_mb": hi}
    return out


def overlap(args, bench, programs):
    runs = {name: Run(args, bench, "overlap-" + name, program, 3000, sections=1000, delay=1,
                      failUpdates=True) for name, program in programs.items()}
    samples = collections.defaultdict(list)
    start = time.monotonic()
    try:
        for t in range(30, args.seconds + 1, 30):
            time.sleep(max(0, start + t - time.monotonic()))
            for name, run in runs.items():
                samples[name].append((t, status(run.Pid, "VmRSS") / MB,
                                      len(os.listdir("/proc/%d/task" % run.Pid))))
            print("%3d s: %s" % (t, {n: s[-1][1:] for n, s in samples.items()}), flush=True)
        lists = {n: sum(r.Operation == "Record.List" for r in run.net.requests("dnspod"))
                 for n, run in runs.items()}
    finally:
        for run in runs.values():
            run.stop()
    return {n: {"samples": s, "lists": lists[n]} for n, s in samples.items()}


def config(args, bench, programs):
    runs = {name: Run(args, bench, "config-" + name, program, 3, sections=100000,
                      echoFails=True) for name, program in programs.items()}
    try:
        time.sleep(5)
        out = {n: {key: status(r.Pid, key) / MB for key in ("VmRSS", "RssAnon", "RssFile", "VmHWM")}
               for n, r in runs.items()}
    finally:
        for run in runs.values():
            run.stop()
    print(out)
    return out


def stacks(args, bench, programs):
    out = {}
    runs = {}
    for name, program in programs.items():
        for way, seconds, proxyName in (("hosts", args.seconds, None),
                                        ("dns", 40, "fakenet-proxy.invalid")):
            depths = os.path.join(bench.Dir, "depths-%s-%s" % (name, way))
            runs[(name, way)] = (depths, seconds, Run(
                args, bench, "stacks-%s-%s" % (name, way), program, 3000, sections=40,
                delay=1, proxyName=proxyName,
                env={"LD_PRELOAD": os.path.abspath(args.depth_shim), "STACK_DEPTH_OUT": depths}))
    start = time.monotonic()
    for (name, way), (depths, seconds, run) in sorted(runs.items(), key=lambda kv: kv[1][1]):
        time.sleep(max(0, start + seconds - time.monotonic()))
        lines = run.texts()
        run.stop()  # SIGTERM: the shim reads the stacks of the threads still running
        deepest = {}
        with open(depths) as f:
            for line in f:
                routine, depth = line.rsplit(" ", 1)
                deepest[routine] = max(deepest.get(routine, 0), int(depth))
        out["%s %s" % (name, way)] = {
            "deepest": deepest, "lines": len(lines),
            "succeeded": sum(line.endswith(SUCCEEDED) for line in lines)}
    return out


def main():
    parser = harness.arguments(__doc__, roots=False)
    parser.add_argument("what", choices=("limits", "overlap", "config", "stacks"))
    parser.add_argument("--low", type=float, default=8)
    parser.add_argument("--high", type=float, default=96)
    parser.add_argument("--step", type=float, default=0.5)
    parser.add_argument("--probes", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=150)
    parser.add_argument("--depth-shim")
    args = parser.parse_args()
    programs = {"tolva": args.tolva}
    if args.before:
        programs["before"] = args.before
    with Bench("tolva-memory-") as bench:
        result = globals()[args.what](args, bench, programs)
        print(json.dumps(result, indent=1))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
