#!/usr/bin/python3
"""What a listing costs the built program in memory, answer shape by answer shape.

For each shape the real program runs against its own fake network
(tests/e2e/fakenet.py) with one record. Its first cycle walks with an
ordinary answer; then the peak of its resident memory is reset
(/proc/PID/clear_refs, "5"), the address changes and the fake DNSPod answers
the listing with the shape under test. Figures, in MB (10^6 bytes):

- before: resident memory (VmRSS) just before that listing;
- peak: the highest resident memory (VmHWM) from the reset to the listing's
  log line;
- after: resident memory ten seconds after that line, when the cycle has long
  ended.

The shapes run one after another (each needs about 45 s: the program's period
is 30 s and is not changed), so that they do not share the machine's memory
bandwidth or disturb each other's figures.

  listing_memory.py --tolva PATH --echo-url URL --api-base URL [--json FILE]
                    [--shape NAME ...]
"""

import json
import os
import time

import harness
from harness import Bench, TolvaProcess, status
from fake_answer import Answer

A1, A2 = "203.0.113.7", "198.51.100.23"
MiB = 1024 * 1024
CAP = 8 * MiB  # the API answer cap the program is built with
STATUS = '{"status":{"code":"1","message":"ok"},"records":['


def _fill(item, budget, head=STATUS, tail="]}"):
    """`head`, as many `item`s as fit in `budget` bytes in all (comma-separated),
    then `tail`."""
    count = (budget - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + ",".join([item] * count) + tail


def shapes():
    """name -> (what it is, the answer body)."""
    full = ('{"id":"16894439","ttl":"600","value":"198.51.100.23","enabled":"1",'
            '"status":"enable","updated_on":"2026-12-16 08:00:00","name":"host",'
            '"line":"\\u9ed8\\u8ba4","line_id":"0","type":"A","monitor_status":"",'
            '"remark":"","use_aqb":"no","mx":"0"}')
    return {
        "empty-records-10M": ("10,000,000 {} records, 28.6 MiB: past the cap",
                              _fill("{}", 10_000_000 * 3 + len(STATUS) + 1)),
        "empty-records-1M": ("1,000,000 {} records, 2.9 MB: past the record limit",
                             _fill("{}", 1_000_000 * 3 + len(STATUS) + 1)),
        "empty-records-cap": ("{} records up to the cap (2.8 M of them)",
                              _fill("{}", CAP - 1)),
        "numbers-cap": ("an array of 0 up to the cap, the parser's worst",
                        _fill("0", CAP - 1, head='{"status":{"code":"1"},"x":[')),
        "full-records-limit": ("100,000 records of all fourteen fields (25 MB): past the cap",
                               _fill(full, 100_000 * (len(full) + 1) + len(STATUS) + 1)),
        "full-records-cap": ("records of all fourteen fields up to the cap (32,000 of them)",
                             _fill(full, CAP - 1)),
        "a-records-limit": ("100,000 small A records, each kept",
                            _fill('{"id":"1","name":"n","type":"A","value":"%s"}' % ("v" * 40),
                                  100_000 * 73 + len(STATUS) + 1)),
    }


def measure(args, bench, name, body):
    directory = bench.folder(name)
    net = bench.net(args, directory, [("example.com", "home", A1)], echo=A1)
    net.start()
    config = harness.write_config(os.path.join(directory, "tolva.ini"), [("example.com", "home")])
    program = TolvaProcess([args.tolva], config, bench.environment(net, None))
    try:
        if not program.wait_lines(1, 30):
            raise RuntimeError("%s: no first line" % name)
        net.Dnspod.script("example.com", "Record.List", Answer(200, body.encode()))
        before = status(program.Pid, "VmRSS")
        with open("/proc/%d/clear_refs" % program.Pid, "w") as f:
            f.write("5")  # VmHWM starts again from VmRSS
        net.Echo.answer(A2)
        if not program.wait_lines(2, 60):
            raise RuntimeError("%s: no line for the listing" % name)
        peak = status(program.Pid, "VmHWM")
        line = program.lines()[1].Text[20:]
        time.sleep(10)
        after = status(program.Pid, "VmRSS")
        alive = program.returncode() is None
    finally:
        program.stop()
        net.stop()
    return {"before_mb": before / 1e6, "peak_mb": peak / 1e6, "after_mb": after / 1e6,
            "line": line, "alive": alive, "body_bytes": len(body)}


def main():
    parser = harness.arguments(__doc__, before=False, roots=False)
    parser.add_argument("--shape", action="append", help="only these shapes")
    args = parser.parse_args()
    with Bench("tolva-listing-") as bench:
        results = {}
        print("%-20s %9s %8s %8s %8s  %s" % ("shape", "body MB", "before", "peak", "after",
                                             "log line"))
        for name, (what, body) in shapes().items():
            if args.shape and name not in args.shape:
                continue
            r = measure(args, bench, name, body)
            r["what"] = what
            results[name] = r
            print("%-20s %9.1f %8.1f %8.1f %8.1f  %s%s" % (
                name, r["body_bytes"] / 1e6, r["before_mb"], r["peak_mb"], r["after_mb"],
                r["line"][-4:], "" if r["alive"] else "  (died)"), flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=2, ensure_ascii=False)


if __name__ == "__main__":
    main()
