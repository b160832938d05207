#!/usr/bin/python3
"""What keeping the IPv6 echo's connection honest costs per steady tick.

The built program runs as in tests/e2e/ipv6_source_test.py (root, two network
namespaces, the echo in the far one answering with the source it sees, one
AAAA record, the DNSPod fake behind the loopback proxy), under strace -f -ttt
from its start, for 1 + TICKS cycles at the real period with an unchanged
address. Counted over the steady ticks (from half a period after the first
cycle's line to half a period after the last): the system calls that begin in
the window, by name, and the TLS connections the echo accepted (handshakes).

  bench/ipv6_source_cost.py --binary PATH [--ticks 4] [--echo6-url URL] [--api-base URL]
"""

import argparse
import collections
import os
import signal
import sys
import time

import harness
import ipv6_source_test as t


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--ticks", type=int, default=4)
    parser.add_argument("--echo6-url", default="https://6.ipw.cn")
    parser.add_argument("--api-base", default="https://dnsapi.cn/")
    args, _ = parser.parse_known_args()
    trace = os.path.abspath("ipv6-source-cost.%d.trace" % os.getpid())
    t.ARGS = argparse.Namespace(echo6_url=args.echo6_url, api_base=args.api_base,
                                command=["strace", "-f", "-ttt", "-o", trace,
                                         os.path.abspath(args.binary)])
    t.isolate(__file__)
    t.subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    case = t.StableSource()
    case.setUp()
    try:
        case.home.add(t.STABLE)
        got, seen = case.run_program(1 + args.ticks)
    finally:
        end_traced_programs(os.path.join(case.directory, "tolva.ini"))
        case.doCleanups()
    if got != [t.STABLE] + [t.STABLE] * args.ticks:
        sys.exit("unexpected walks: %s" % got)
    # The log lines' times come from the trace: the program's writes of them.
    calls = list(harness.strace_calls(trace))
    writes = [at for at, name, line in calls
              if name in ("write", "writev") and "\\345\\205\\254\\347\\275\\221IP" in line]
    if len(writes) != 1 + args.ticks:
        sys.exit("found %d log writes in the trace" % len(writes))
    start, end = writes[0] + t.PERIOD / 2, writes[-1] + t.PERIOD / 2
    counted = collections.Counter(name for at, name, _ in calls if start <= at < end)
    total = sum(counted.values())
    print("steady ticks: %d; system calls per tick: %.1f; echo connections: %d (%s)"
          % (args.ticks, total / args.ticks, len({n for n, _ in seen}), seen))
    for name, n in counted.most_common():
        print("  %-16s %.1f" % (name, n / args.ticks))
    if not os.environ.get("KEEP_TRACE"):
        os.remove(trace)


def end_traced_programs(config):
    """Ends the programs started with `config`: stopping strace, as the case
    does, lets the program it traces run on."""
    mine = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if config.encode() in words and b"strace" not in os.path.basename(words[0]):
            mine.append(int(pid))
    for pid in mine:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while mine and time.monotonic() < deadline:
        mine = [pid for pid in mine if os.path.exists("/proc/%d" % pid)]
        time.sleep(0.05)


if __name__ == "__main__":
    main()
