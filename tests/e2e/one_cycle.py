#!/usr/bin/python3
"""One cycle of a built tolva program against the fake network: its banner, and
one record of a new address re-pointed, as a user's first run goes.

A quick check of a program built for another machine (run under an emulator
with --launcher) where the whole suite (e2e_test.py) would take too long.

  one_cycle.py --binary PATH --echo-url URL --echo6-url URL --api-base URL
               --website URL [--launcher WORD ...]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scenarios import A1, TOKEN_ID, TOKEN_TEXT, ok  # noqa: E402
from fake_ca import FakeCa  # noqa: E402
from netns import isolate  # noqa: E402
from scenario_run import Scenario  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description="One cycle of the tolva program.")
    parser.add_argument("--binary", required=True, help="the built tolva program")
    parser.add_argument("--echo-url", required=True, help="its PublicIpEchoUrl")
    parser.add_argument("--echo6-url", required=True, help="its PublicIpv6EchoUrl")
    parser.add_argument("--api-base", required=True, help="its DnspodApiBase")
    parser.add_argument("--website", required=True, help="its BannerWebsite")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word of the command that runs the program (repeat for more)")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.command = args.launcher + [args.binary]
    isolate(__file__)

    with tempfile.TemporaryDirectory(prefix="tolva-cycle-") as workdir:
        s = Scenario("cycle", "UTC0", 0, [("example.com", "home", "192.0.2.1", "A")],
                     [("example.com", "home")], lambda s: s.wait_lines(1))
        s.start(args, workdir, FakeCa(os.path.join(workdir, "ca")), TOKEN_ID + "," + TOKEN_TEXT)
        s.run()
        problems = []
        if s.Error:
            problems.append(s.Error)
        if not s.AliveAtEnd:
            problems.append("the program ended by itself, status %r" % s.ExitStatus)
        banner = s.Program.stdout().decode("utf-8", "replace").split("\n")
        if len(banner) < 5 or args.website not in banner[0] or banner[1] != "-" * 40:
            problems.append("no banner on standard output: %r" % banner[:6])
        if s.messages() != [ok(A1, "home", "example.com")]:
            problems.append("log lines: %r" % s.messages())
        value = s.Net.Dnspod.value("example.com", s.Ids["home.example.com"])
        if value != A1:
            problems.append("the record holds %r, not %s" % (value, A1))
    if problems:
        print("one cycle: FAILED\n" + "\n".join(problems), file=sys.stderr)
        sys.exit(1)
    print("one cycle: banner, then home.example.com re-pointed to %s" % A1)


if __name__ == "__main__":
    main()
