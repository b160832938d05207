#!/usr/bin/python3
"""A steady tick with both families on interfaces, beside the echo configuration,
and how soon a change on an interface reaches DNSPod.

In a network namespace of its own (it makes one and re-runs itself in it;
root needed), with a veth pair holding a public IPv4 and a public IPv6
address, four programs run side by side at the real period, each with a fake
network of its own (tests/e2e) and one A and one AAAA record that already
hold the address: "echo" asks both echo services, "interface" reads both
addresses off the veth (ipv4_interface, ipv6_interface). Each runs once under
strace -f -ttt (system calls that begin within the window, counted by name)
and once plain (the process CPU clock, all threads, at both ends of the
window). The window is TICKS steady ticks, from half a period after cycle
SKIP to half a period after cycle SKIP + TICKS: the SKIP ticks before it let
the fake network close the API connection that the first cycle left idle.

Then, on the plain "interface" program, CHANGES address changes, one at a
time: each replaces the IPv4 address (every other one the IPv6 address) with
`ip -batch`, and the time from just before that command to the update's
arrival at the fake is the change-to-request latency.

  interface_tick.py --tolva BIN --echo-url URL --echo6-url URL --api-base URL
                    [--ticks 4] [--skip 4] [--changes 10] [--json OUT]

Bounded: about SKIP + TICKS + 1.5 periods, then CHANGES times 4 s at most.
Prints Markdown tables.
"""

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

import harness
from harness import Bench, TolvaProcess
from netns import isolate

PERIOD = 30
V4, V6 = "100.128.4.5", "2400:cb00:20::5"
_WAIT = PERIOD + 25


def ip(*commands):
    started = time.time()
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                   check=True, timeout=30)
    return started


class Program:
    def __init__(self, args, bench, name, interface, traced):
        self.Name, self.Traced = name, traced
        directory = bench.folder(name + ("-strace" if traced else ""))
        self.Net = bench.net(args, directory, [("example.com", "home", V4, "A"),
                                               ("example.com", "home", V6, "AAAA")],
                             echo=V4, echo6=V6)
        self.Net.start()
        common = ("ipv4_interface = %s\nipv6_interface = %s\n" % (interface, interface)
                  if interface else "")
        config = harness.write_config(os.path.join(directory, "tolva.ini"),
                                      [("example.com", "home"), ("example.com", "home", "AAAA")],
                                      common)
        self.Trace = os.path.join(directory, "strace.txt")
        command = (["strace", "-f", "-ttt", "-o", self.Trace] if traced else []) + [args.tolva]
        self.Started = time.time()
        self.Process = TolvaProcess(command, config, bench.environment(self.Net, "UTC0"))

    def pid(self):
        """tolva's own PID (under strace, the tracer's child)."""
        return harness.traced_pid(self.Process.Pid) if self.Traced else self.Process.Pid

    def stop(self):
        # strace, when ended, lets its tracee run on: the program goes first.
        if self.Traced and self.Process.returncode() is None:
            try:
                os.kill(self.pid(), signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.Process.stop()
        self.Net.stop()


def measure(args):
    with Bench("tolva-iface-bench-") as bench:
        interface = "tb%da" % (os.getpid() % 100000)
        ip("link add %s type veth peer name %sb" % (interface, interface[:-1]))
        with open("/proc/sys/net/ipv6/conf/%s/accept_dad" % interface, "w") as f:
            f.write("0")
        ip("link set %s up" % interface, "link set %sb up" % interface[:-1],
           "addr add %s/24 dev %s" % (V4, interface),
           "addr add %s/64 dev %s nodad" % (V6, interface))
        programs = [Program(args, bench, name, iface, traced)
                    for traced in (True, False) for name, iface in (("echo", None),
                                                                      ("interface", interface))]
        try:
            return measure_programs(args, programs, interface)
        finally:
            for p in programs:
                p.stop()


def measure_programs(args, programs, interface):
    figures = {"ticks": args.ticks}
    start = max(p.Started for p in programs) + (args.skip + 0.5) * PERIOD
    end = start + args.ticks * PERIOD
    harness.sleep_until(start, time.time)
    cpu = {p.Name: harness.cpu_clock_seconds(p.pid()) for p in programs if not p.Traced}
    harness.sleep_until(end, time.time)
    for p in programs:
        if not p.Traced:
            figures.setdefault(p.Name, {})["cpu_ms_per_tick"] = (
                (harness.cpu_clock_seconds(p.pid()) - cpu[p.Name]) * 1000 / args.ticks)
    for p in programs:
        if p.Traced:
            counts = harness.count_calls(p.Trace, start, end)
            figures.setdefault(p.Name, {})["calls_per_tick"] = sum(counts.values()) / args.ticks
            figures[p.Name]["calls"] = {k: v / args.ticks for k, v in
                                        sorted(counts.items(), key=lambda kv: -kv[1])}
    for p in programs:
        figures[p.Name].setdefault("api_requests", len(p.Net.requests("dnspod")))
        figures[p.Name].setdefault("echo_requests", len(p.Net.requests("echo")))
    # Changes on the interface, one at a time, at the plain program.
    plain = next(p for p in programs if p.Name == "interface" and not p.Traced)
    latencies = []
    for i in range(args.changes):
        family = 6 if i % 2 else 4
        new = "2400:cb00:20::%x" % (0x100 + i) if family == 6 else "100.128.5.%d" % (10 + i)
        length, extra = (64, " nodad") if family == 6 else (24, "")
        since = ip(*["addr del %s/%d dev %s" % (a, length, interface)
                     for a in addresses(interface, family)],
                   "addr add %s/%d dev %s%s" % (new, length, interface, extra))

        def arrived(net, new=new):
            return any(r.Service == "dnspod" and r.form().get("value") == new
                       and r.Outcome is not None for r in net.requests())
        if not plain.Net.wait_for(arrived, _WAIT):
            raise TimeoutError("no update to %s" % new)
        r = next(r for r in plain.Net.requests("dnspod") if r.form().get("value") == new)
        latencies.append(r.Time - since)
        time.sleep(2)  # spaces the changes past the quiet window
    figures["latency_s"] = latencies
    return figures


def addresses(interface, family):
    shown = subprocess.run(["ip", "-%d" % family, "-o", "addr", "show", "dev", interface,
                            "scope", "global"], capture_output=True, text=True, check=True,
                           timeout=30).stdout
    return re.findall(r"inet6? (\S+)/", shown)


def main():
    parser = harness.arguments(__doc__, before=False, roots=False)
    parser.add_argument("--echo6-url", required=True)
    parser.add_argument("--ticks", type=int, default=4)
    parser.add_argument("--skip", type=int, default=4)
    parser.add_argument("--changes", type=int, default=10)
    args = parser.parse_args()
    args.tolva = os.path.abspath(args.tolva)
    why = isolate(__file__, required=True) or (None if shutil.which("strace") else "no strace")
    if why:
        print("interface_tick: cannot run: %s" % why, file=sys.stderr)
        return 2
    figures = measure(args)
    print("| per steady tick (%d ticks) | echo | interface |" % args.ticks)
    print("|---|---|---|")
    print("| system calls | %.1f | %.1f |" % (figures["echo"]["calls_per_tick"],
                                             figures["interface"]["calls_per_tick"]))
    print("| CPU, ms | %.2f | %.2f |" % (figures["echo"]["cpu_ms_per_tick"],
                                         figures["interface"]["cpu_ms_per_tick"]))
    for name in ("echo", "interface"):
        top = ", ".join("%s %.1f" % (k, v) for k, v in list(figures[name]["calls"].items())[:12])
        print("\n%s: %s" % (name, top))
    lat = figures["latency_s"]
    print("\nchange to request (%d changes): min %.3f s, median %.3f s, max %.3f s"
          % (len(lat), min(lat), statistics.median(lat), max(lat)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
