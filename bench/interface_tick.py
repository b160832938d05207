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

import argparse
import collections
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_ca import FakeCa  # noqa: E402
from fakenet import FakeNet  # noqa: E402
from netns import isolate  # noqa: E402
from tolva_process import TolvaProcess, proxy_environment  # noqa: E402
from whole_process import cpu_clock_seconds  # noqa: E402

PERIOD = 30
TOKEN_ID, TOKEN_TEXT = "10001", "bench0token0not0a0secret"
V4, V6 = "100.128.4.5", "2400:cb00:20::5"
_CALL = re.compile(r"^\d+\s+(\d+\.\d+) (\w+)\(")
_WAIT = PERIOD + 25


def ip(*commands):
    started = time.time()
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                   check=True, timeout=30)
    return started


class Program:
    def __init__(self, args, workdir, ca, name, interface, traced):
        self.Name, self.Traced = name, traced
        directory = os.path.join(workdir, name + ("-strace" if traced else ""))
        os.makedirs(directory)
        self.Net = FakeNet(args.echo_url, args.api_base, directory,
                           loginToken=TOKEN_ID + "," + TOKEN_TEXT, ca=ca, echo6Url=args.echo6_url)
        self.Net.Echo.answer(V4)
        self.Net.Echo6.answer(V6)
        self.Net.Dnspod.add_record("example.com", "home", V4, "A")
        self.Net.Dnspod.add_record("example.com", "home", V6, "AAAA")
        self.Net.start()
        config = os.path.join(directory, "tolva.ini")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[common]\nid = %s\ntoken = %s\n" % (TOKEN_ID, TOKEN_TEXT))
            if interface:
                f.write("ipv4_interface = %s\nipv6_interface = %s\n" % (interface, interface))
            f.write("[domain<a>]\ndomain = example.com\nprefix = home\n"
                    "[domain<b>]\ndomain = example.com\nprefix = home\ntype = AAAA\n")
        self.Trace = os.path.join(directory, "strace.txt")
        command = (["strace", "-f", "-ttt", "-o", self.Trace] if traced else []) + [args.tolva]
        self.Started = time.time()
        self.Process = TolvaProcess(command, config,
                                    proxy_environment(self.Net.ProxyUrl, self.Net.CaFile, "UTC0"))

    def pid(self):
        """tolva's own PID (under strace, the tracer's child)."""
        if not self.Traced:
            return self.Process.Pid
        with open("/proc/%d/task/%d/children" % (self.Process.Pid, self.Process.Pid)) as f:
            return int(f.read().split()[0])

    def calls(self, start, end):
        counts = collections.Counter()
        with open(self.Trace, errors="replace") as f:
            for line in f:
                m = _CALL.match(line)
                if m and start <= float(m.group(1)) < end:
                    counts[m.group(2)] += 1
        return counts

    def stop(self):
        self.Process.stop()
        self.Net.stop()


def sleep_until(when):
    while True:
        left = when - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 5))


def measure(args):
    workdir = tempfile.mkdtemp(prefix="tolva-iface-bench-")
    ca = FakeCa(os.path.join(workdir, "ca"))
    interface = "tb%da" % (os.getpid() % 100000)
    ip("link add %s type veth peer name %sb" % (interface, interface[:-1]))
    with open("/proc/sys/net/ipv6/conf/%s/accept_dad" % interface, "w") as f:
        f.write("0")
    ip("link set %s up" % interface, "link set %sb up" % interface[:-1],
       "addr add %s/24 dev %s" % (V4, interface), "addr add %s/64 dev %s nodad" % (V6, interface))
    programs = [Program(args, workdir, ca, name, iface, traced)
                for traced in (True, False) for name, iface in (("echo", None),
                                                                  ("interface", interface))]
    figures = {"ticks": args.ticks}
    try:
        start = max(p.Started for p in programs) + (args.skip + 0.5) * PERIOD
        end = start + args.ticks * PERIOD
        sleep_until(start)
        cpu = {p.Name: cpu_clock_seconds(p.pid()) for p in programs if not p.Traced}
        sleep_until(end)
        for p in programs:
            if not p.Traced:
                figures.setdefault(p.Name, {})["cpu_ms_per_tick"] = (
                    (cpu_clock_seconds(p.pid()) - cpu[p.Name]) * 1000 / args.ticks)
        for p in programs:
            if p.Traced:
                counts = p.calls(start, end)
                figures.setdefault(p.Name, {})["calls_per_tick"] = sum(counts.values()) / args.ticks
                figures[p.Name]["calls"] = {k: v / args.ticks for k, v in counts.most_common()}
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
    finally:
        for p in programs:
            p.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return figures


def addresses(interface, family):
    shown = subprocess.run(["ip", "-%d" % family, "-o", "addr", "show", "dev", interface,
                            "scope", "global"], capture_output=True, text=True, check=True,
                           timeout=30).stdout
    return re.findall(r"inet6? (\S+)/", shown)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tolva", required=True)
    parser.add_argument("--echo-url", required=True)
    parser.add_argument("--echo6-url", required=True)
    parser.add_argument("--api-base", required=True)
    parser.add_argument("--ticks", type=int, default=4)
    parser.add_argument("--skip", type=int, default=4)
    parser.add_argument("--changes", type=int, default=10)
    parser.add_argument("--json")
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
