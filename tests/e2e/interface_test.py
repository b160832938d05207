#!/usr/bin/python3
"""The built program reading its addresses off interfaces, in a network namespace.

Each run gets a veth pair of its own (both ends in this namespace, since the
kernel here has no dummy driver), set up as the case needs, a fake network
(fakenet.py, through the proxy variables, as in e2e_test.py) and the program
with ipv4_interface or ipv6_interface naming the pair's first end. The runs
go side by side; the longest waits for the program's second tick (about
35 s). Changes between ticks are timed from the `ip` command that makes them
to the DNSPod request at the fake. Beside them, tolva-check reads an
interface of its own and says which address it would publish.

Needs root and a network namespace of its own (it makes one and re-runs
itself in it); elsewhere it skips, saying why, with status 77.

  interface_test.py --binary PATH --check-binary PATH --echo-url URL --echo6-url URL --api-base URL
                    [--launcher WORD ...] [unittest options]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_ca import FakeCa  # noqa: E402
from fakenet import FakeNet  # noqa: E402
from netns import isolate  # noqa: E402
from tolva_process import TolvaProcess, proxy_environment  # noqa: E402

SKIP = 77
TOKEN = "734519,ifaceS3cretT0ken"
PERIOD = 30  # the program's, in seconds
WAIT = PERIOD + 25  # anything a tick brings comes within this
# A change on an interface opens a quiet window of one second before the
# cycle; the cycle's exchanges with the local fakes take milliseconds. The
# bound proves the change did not wait for a tick (which is 28 s away or
# more when the change is made) and leaves the load room; the figure itself
# is printed, and bench/README.md has it measured.
CHANGE_BOUND = 8.0
ECHO4, ECHO6 = "203.0.113.7", "2400:cb00:2048::7"
ARGS = None
RUNS = {}
LATENCIES = []  # (run, seconds) of each change timed
CHECKS = {}  # what tolva-check said: "public", "missing" -> CompletedProcess; "net", "ids", "if"


def ip(*commands):
    """Runs the `ip` commands in one process (so that they come within
    microseconds of each other); returns the time just before."""
    started = time.time()
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                   check=True, timeout=30)
    return started


def sysctl(path, value):
    with open("/proc/sys/net/" + path, "w") as f:
        f.write(value)


def reason(family, interface, text):
    return "IPv%d网卡：%s，%s" % (family, interface, text)


def ok(address, prefix="home", domain="example.com"):
    return "公网IP：%s，域名记录：%s.%s，刷新成功" % (address, prefix, domain)


def same(address):
    return "公网IP：%s，没有变化" % address


class Run:
    """One program with its interface pair, fake network and script."""

    def __init__(self, name, index, common, records, entries, prepare, script):
        """common(interface): lines for [common]; records: (name, value, type)
        of example.com at the fake; entries: (prefix, type) of the
        configuration; prepare(run) sets the interfaces up before the start;
        script(run) drives the run and raises when a wait runs out."""
        self.Name = name
        self.If = "tv%d%02da" % (os.getpid() % 100000, index)  # at most 15 bytes
        self.Peer = self.If[:-1] + "b"
        self.common, self.records, self.entries = common, records, entries
        self.prepare, self.script = prepare, script
        self.Error = None
        self.Ids = {}
        self.Marks = {}  # what a script notes for the assertions

    def make_pair(self, up=True, peerUp=True):
        ip("link add %s type veth peer name %s" % (self.If, self.Peer))
        sysctl("ipv6/conf/%s/accept_dad" % self.If, "0")
        ip(*(["link set %s up" % self.If] if up else [])
           + (["link set %s up" % self.Peer] if peerUp else []))

    def start(self, workdir, ca):
        directory = os.path.join(workdir, self.Name)
        os.makedirs(directory)
        self.Net = FakeNet(ARGS.echo_url, ARGS.api_base, directory, loginToken=TOKEN, ca=ca,
                           echo6Url=ARGS.echo6_url)
        self.Net.Echo.answer(ECHO4)
        self.Net.Echo6.answer(ECHO6)
        for name, value, type_ in self.records:
            self.Ids[(name, type_)] = self.Net.Dnspod.add_record("example.com", name, value, type_)
        self.Net.start()
        if self.prepare:
            self.prepare(self)
        config = os.path.join(directory, "tolva.ini")
        tokenId, tokenText = TOKEN.split(",")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[common]\nid = %s\ntoken = %s\n%s" % (tokenId, tokenText,
                                                          self.common(self.If)))
            for i, (prefix, type_) in enumerate(self.entries):
                f.write("\n[domain<r%d>]\ndomain = example.com\nprefix = %s\ntype = %s\n"
                        % (i, prefix, type_))
        self.Program = TolvaProcess(ARGS.command, config,
                                    proxy_environment(self.Net.ProxyUrl, self.Net.CaFile, "UTC0"))

    def run(self):
        try:
            self.script(self)
        except Exception as e:  # reported by the run's test, with what was seen
            self.Error = "%s: %s" % (type(e).__name__, e)
        finally:
            self.AliveAtEnd = self.Program.returncode() is None
            self.ExitStatus = self.Program.stop()
            self.Net.stop()

    # What a script waits for.
    def wait_lines(self, count):
        if not self.Program.wait_lines(count, WAIT):
            raise TimeoutError("waited for %d log lines, got %r" % (count, self.messages()))

    def wait_request(self, predicate, what, timeout=WAIT):
        """The first DNSPod request that `predicate` takes, once answered."""
        def found(net):
            return any(predicate(r) and r.Outcome is not None for r in net.requests("dnspod"))
        if not self.Net.wait_for(found, timeout):
            raise TimeoutError("waited for %s; DNSPod saw %r" % (what, self.api()))
        return next(r for r in self.Net.requests("dnspod") if predicate(r))

    def wait_echo(self, family, count):
        def enough(net):
            asked = [r for r in net.requests("echo") if r.Family == family]
            return len(asked) >= count and asked[-1].Outcome is not None
        if not self.Net.wait_for(enough, WAIT):
            raise TimeoutError("waited for IPv%d lookup %d" % (family, count))

    def timed_update(self, value, since):
        """Waits for the update to `value` and notes how long it took after `since`."""
        r = self.wait_request(lambda r: r.Operation in ("Record.Ddns", "Record.Modify")
                              and r.form().get("value") == value, "the update to " + value)
        LATENCIES.append((self.Name, r.Time - since))
        return r.Time - since

    # What the assertions read.
    def messages(self):
        return [line.Text[20:] for line in self.Program.lines()]

    def api(self, since=0):
        """(operation, value) of each DNSPod request that came after `since`."""
        return [(r.Operation, r.form().get("value", r.form().get("domain")))
                for r in self.Net.requests("dnspod") if r.Time >= since]

    def lookups(self, family):
        return sum(r.Family == family for r in self.Net.requests("echo"))


# Addresses in every block that an A record may not hold, as `ip` takes them.
BLOCKS = {"0.0.0.5/8": "0.0.0.0/8", "10.0.0.1/8": "10.0.0.0/8",
          "100.64.0.1/10": "100.64.0.0/10", "127.0.0.2/8": "127.0.0.0/8",
          "169.254.0.1/16": "169.254.0.0/16", "172.16.0.1/12": "172.16.0.0/12",
          "192.0.0.1/24": "192.0.0.0/24", "192.0.2.1/24": "192.0.2.0/24",
          "192.88.99.1/24": "192.88.99.0/24", "192.168.0.1/16": "192.168.0.0/16",
          "198.18.0.1/15": "198.18.0.0/15", "198.51.100.1/24": "198.51.100.0/24",
          "203.0.113.1/24": "203.0.113.0/24", "224.0.0.1/4": "224.0.0.0/4",
          "240.0.0.1/4": "240.0.0.0/4"}


def v4(interface):
    return "ipv4_interface = %s\n" % interface


def v6(interface):
    return "ipv6_interface = %s\n" % interface


BOTH = [("home", "A"), ("home", "AAAA")]
RECORDS = [("home", "192.0.2.1", "A"), ("home", "2400:cb00:2048::1", "AAAA")]
A_ONLY, A_RECORD = [("home", "A")], [("home", "192.0.2.1", "A")]
AAAA_ONLY, AAAA_RECORD = [("home", "AAAA")], [("home", "2400:cb00:2048::1", "AAAA")]


# IPv4 off the interface, IPv6 from its echo. The first cycle publishes the
# public address beside a private one; a replacement between ticks is
# published at once; then three changes in one burst make one cycle, which
# the second tick finds unchanged.
def _v4_public(r):
    r.wait_lines(2)
    since = ip("addr del 100.128.4.5/24 dev %s" % r.If, "addr add 100.128.9.9/24 dev %s" % r.If)
    r.timed_update("100.128.9.9", since)
    r.wait_lines(3)
    r.Marks["burst"] = ip("addr add 100.129.0.1/24 dev %s" % r.If,
                          "addr del 100.128.9.9/24 dev %s" % r.If,
                          "addr del 100.129.0.1/24 dev %s" % r.If,
                          "addr add 100.130.0.1/24 dev %s" % r.If)
    r.timed_update("100.130.0.1", r.Marks["burst"])
    r.wait_echo(6, 2)  # the second tick
    r.wait_lines(6)


def _v4_public_prepare(r):
    r.make_pair()
    ip("addr add 192.168.1.5/24 dev %s" % r.If, "addr add 100.128.4.5/24 dev %s" % r.If)


# Only addresses that may not be published: the reason once, also at the
# second tick; then a public address added is published at once.
def _v4_blocks(r):
    r.wait_echo(6, 2)
    r.wait_lines(3)  # the reason, then the AAAA walk's lines of both ticks
    since = ip("addr add 100.128.0.1/24 dev %s" % r.If)
    r.timed_update("100.128.0.1", since)
    r.wait_lines(4)


def _v4_blocks_prepare(r):
    r.make_pair()
    ip(*("addr add %s dev %s" % (a, r.If) for a in BLOCKS))


def _published(*values):
    """A script that waits for the updates to `values`, and a line for each."""
    def script(r):
        for value in values:
            r.wait_request(lambda q: q.Operation in ("Record.Ddns", "Record.Modify")
                           and q.form().get("value") == value, "the update to " + value)
        r.wait_lines(len(values))
    return script


def _pair_with(*addresses, **pair):
    def prepare(r):
        r.make_pair(**pair)
        ip(*("addr add %s dev %s" % (a, r.If) for a in addresses))
    return prepare


# No such interface at first: the reason, and nothing asked; the interface
# made with a public address is published at once.
def _v4_missing(r):
    r.wait_lines(1)
    since = r.Marks["change"] = ip("link add %s type veth peer name %s" % (r.If, r.Peer),
               "link set %s up" % r.If, "link set %s up" % r.Peer,
               "addr add 100.128.0.7/24 dev %s" % r.If)
    r.timed_update("100.128.0.7", since)
    r.wait_lines(2)


def _reason_only(r):
    r.wait_lines(1)


# Only a deprecated IPv6 address: the reason; a stable one added is published.
def _v6_deprecated(r):
    r.wait_lines(1)
    since = ip("addr add 2400:cb00:11::9/64 dev %s nodad" % r.If)
    r.timed_update("2400:cb00:11::9", since)
    r.wait_lines(2)


# Only a tentative address (no carrier, so its duplicate-address detection
# waits); once the far end is up, the detection ends and it is published.
def _v6_tentative(r):
    r.wait_lines(1)
    since = ip("link set %s up" % r.Peer)
    r.timed_update("2400:cb00:13::1", since)
    r.wait_lines(2)


def _v6_tentative_prepare(r):
    ip("link add %s type veth peer name %s" % (r.If, r.Peer))
    ip("link set %s up" % r.If)  # the detection itself is left on
    ip("addr add 2400:cb00:13::1/64 dev %s" % r.If)


# A stable address beside the temporary one the kernel made from it.
def _v6_stable_prepare(r):
    r.make_pair()
    sysctl("ipv6/conf/%s/use_tempaddr" % r.If, "2")
    ip("addr add 2400:cb00:10::ffff:ffff:ffff:fff0/64 dev %s mngtmpaddr nodad "
       "valid_lft 7200 preferred_lft 3600" % r.If)
    shown = subprocess.run(["ip", "-6", "addr", "show", "dev", r.If, "temporary"],
                           capture_output=True, text=True, check=True, timeout=30).stdout
    r.Marks["temporary"] = re.findall(r"inet6 (\S+)/64", shown)


# A permanent address before two dynamic ones; once it goes, the dynamic one
# that stays preferred longest.
def _v6_lifetimes(r):
    _published("2400:cb00:12::9")(r)
    since = ip("addr del 2400:cb00:12::9/64 dev %s" % r.If)
    r.timed_update("2400:cb00:12::3", since)
    r.wait_lines(2)


def make_runs():
    cases = [
        ("v4-public", v4, BOTH, RECORDS, _v4_public_prepare, _v4_public),
        ("v4-blocks", v4, BOTH, RECORDS, _v4_blocks_prepare, _v4_blocks),
        ("v4-secondary", v4, A_ONLY, A_RECORD,
         _pair_with("10.0.0.1/1", "100.128.0.5/1"), _published("100.128.0.5")),
        ("v4-primary", v4, A_ONLY, A_RECORD,
         _pair_with("12.0.0.1/1", "11.0.0.1/1"), _published("12.0.0.1")),
        ("v4-missing", v4, A_ONLY, A_RECORD, None, _v4_missing),
        ("v4-down", v4, A_ONLY, A_RECORD, _pair_with("100.128.0.8/24", up=False), _reason_only),
        ("v6-stable", v6, BOTH, RECORDS, _v6_stable_prepare,
         _published(ECHO4, "2400:cb00:10:0:ffff:ffff:ffff:fff0")),
        ("v6-deprecated", v6, AAAA_ONLY, AAAA_RECORD,
         _pair_with("2400:cb00:11::1/64 nodad preferred_lft 0 valid_lft 3600"), _v6_deprecated),
        ("v6-tentative", v6, AAAA_ONLY, AAAA_RECORD, _v6_tentative_prepare, _v6_tentative),
        ("v6-lifetimes", v6, AAAA_ONLY, AAAA_RECORD,
         _pair_with("2400:cb00:12::1/64 nodad preferred_lft 1000 valid_lft 2000",
                    "2400:cb00:12::9/64 nodad",
                    "2400:cb00:12::3/64 nodad preferred_lft 3000 valid_lft 4000",
                    "2400:cb00:12::2/64 nodad preferred_lft 2000 valid_lft 4000"), _v6_lifetimes),
    ]
    return [Run(name, i, common, records, entries, prepare, script)
            for i, (name, common, entries, records, prepare, script) in enumerate(cases)]


def run_checks(workdir, ca):
    """tolva-check on an interface with a private and a public address, and on
    one that does not exist; the A record holds an older address."""
    directory = os.path.join(workdir, "check")
    os.makedirs(directory)
    net = FakeNet(ARGS.echo_url, ARGS.api_base, directory, loginToken=TOKEN, ca=ca,
                  echo6Url=ARGS.echo6_url)
    net.Echo.answer(ECHO4)
    CHECKS["ids"] = net.Dnspod.add_record("example.com", "home", "192.0.2.1", "A")
    net.start()
    CHECKS["net"] = net
    pair = Run("check", 90, None, [], [], None, None)
    CHECKS["if"] = pair.If
    pair.make_pair()
    ip("addr add 192.168.1.5/24 dev %s" % pair.If, "addr add 100.128.4.5/24 dev %s" % pair.If)
    tokenId, tokenText = TOKEN.split(",")
    try:
        for case, interface in (("public", pair.If), ("missing", pair.If[:-1] + "x")):
            config = os.path.join(directory, case + ".ini")
            with open(config, "w", encoding="utf-8") as f:
                f.write("[common]\nid = %s\ntoken = %s\nipv4_interface = %s\n"
                        "[domain<home>]\ndomain = example.com\nprefix = home\n"
                        % (tokenId, tokenText, interface))
            CHECKS[case] = subprocess.run(
                ARGS.launcher + [os.path.abspath(ARGS.check_binary), "-c", config],
                env=proxy_environment(net.ProxyUrl, net.CaFile, "UTC0"), capture_output=True,
                text=True, timeout=120)
    finally:
        net.stop()


def setUpModule():
    global _WORKDIR
    _WORKDIR = tempfile.mkdtemp(prefix="tolva-iface-")
    ca = FakeCa(os.path.join(_WORKDIR, "ca"))
    run_checks(_WORKDIR, ca)
    runs = make_runs()
    for r in runs:
        r.start(_WORKDIR, ca)
        RUNS[r.Name] = r
    threads = [threading.Thread(target=r.run, name=r.Name) for r in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()  # each wait has a deadline, and run() always stops its program
    for name, seconds in LATENCIES:
        print("interface: %s: change to request %.3f s" % (name, seconds), file=sys.stderr)


def tearDownModule():
    shutil.rmtree(_WORKDIR, ignore_errors=True)


class Interfaces(unittest.TestCase):
    maxDiff = None

    def ran(self, name):
        r = RUNS[name]
        if r.Error:
            self.fail("%s\nlog lines: %r\nDNSPod saw: %r" % (r.Error, r.messages(), r.api()))
        self.assertTrue(r.AliveAtEnd, "the program ended by itself, status %r" % r.ExitStatus)
        return r

    def assertFast(self, r):
        for name, seconds in LATENCIES:
            if name == r.Name:
                self.assertLess(seconds, CHANGE_BOUND)

    def test_public_ipv4_address_published_and_changes_between_ticks_at_once(self):
        r = self.ran("v4-public")
        self.assertEqual(r.messages(), [ok("100.128.4.5"), ok(ECHO6), ok("100.128.9.9"),
                                        ok("100.130.0.1"), same("100.130.0.1"), same(ECHO6)])
        # The burst of four changes made one cycle: one listing, one update.
        self.assertEqual(r.api(r.Marks["burst"]),
                         [("Record.List", "example.com"), ("Record.Ddns", "100.130.0.1")])
        self.assertEqual(r.lookups(4), 0)
        self.assertEqual(r.lookups(6), 2)  # the ticks alone: the changes asked no echo
        self.assertFast(r)

    def test_each_refused_ipv4_block_and_the_reason_told_once(self):
        r = self.ran("v4-blocks")
        lines = r.messages()
        self.assertEqual(lines[1:], [ok(ECHO6), same(ECHO6), ok("100.128.0.1")])
        prefix = reason(4, r.If, "没有公网地址：")
        self.assertTrue(lines[0].startswith(prefix) and lines[0].endswith("等15个地址"), lines[0])
        named = re.findall(r"([0-9.]+)（属于([0-9./]+)）", lines[0][len(prefix):])
        given = {a.split("/")[0]: block for a, block in BLOCKS.items()}
        self.assertEqual(len(named), 4, lines[0])
        for address, block in named:
            self.assertEqual(given.get(address), block)
        self.assertEqual(r.lookups(4), 0)
        self.assertFast(r)

    def test_primary_address_first_and_a_secondary_one_only_when_no_primary_will_do(self):
        for name, want in (("v4-secondary", "100.128.0.5"), ("v4-primary", "12.0.0.1")):
            with self.subTest(run=name):
                r = self.ran(name)
                self.assertEqual(r.messages(), [ok(want)])
                self.assertEqual(r.api(), [("Record.List", "example.com"), ("Record.Ddns", want)])

    def test_missing_or_down_interface_says_why_and_asks_nothing(self):
        missing = self.ran("v4-missing")
        self.assertEqual(missing.messages(), [reason(4, missing.If, "不存在"), ok("100.128.0.7")])
        self.assertEqual(missing.api(), missing.api(missing.Marks["change"]))
        self.assertEqual(missing.api(), [("Record.List", "example.com"),
                                         ("Record.Ddns", "100.128.0.7")])
        self.assertFast(missing)
        down = self.ran("v4-down")
        self.assertEqual(down.messages(), [reason(4, down.If, "没有启用")])
        self.assertEqual(down.api(), [])
        for r in (missing, down):
            self.assertEqual(r.lookups(4) + r.lookups(6), 0)

    def test_stable_ipv6_address_beside_a_temporary_one_with_the_ipv4_echo(self):
        r = self.ran("v6-stable")
        self.assertTrue(r.Marks["temporary"], "the kernel made no temporary address")
        stable = "2400:cb00:10:0:ffff:ffff:ffff:fff0"
        self.assertEqual(r.messages(), [ok(ECHO4), ok(stable)])
        self.assertEqual((r.lookups(4), r.lookups(6)), (1, 0))

    def test_deprecated_and_tentative_ipv6_addresses_are_passed_over(self):
        for name, address, why in (("v6-deprecated", "2400:cb00:11::1", "已弃用"),
                                   ("v6-tentative", "2400:cb00:13::1", "重复地址检测未完成")):
            with self.subTest(run=name):
                r = self.ran(name)
                lines = r.messages()
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], "^" + re.escape(reason(6, r.If, "没有公网地址："))
                                 + ".*" + re.escape("%s（%s）" % (address, why)))
                published = "2400:cb00:11::9" if name == "v6-deprecated" else address
                self.assertEqual(lines[1], ok(published))
                self.assertEqual(r.api(), [("Record.List", "example.com"),
                                           ("Record.Modify", published)])
                self.assertFast(r)

    def test_permanent_ipv6_address_first_then_the_longest_preferred(self):
        r = self.ran("v6-lifetimes")
        self.assertEqual(r.messages(), [ok("2400:cb00:12::9"), ok("2400:cb00:12::3")])
        self.assertEqual(r.lookups(6), 0)
        self.assertFast(r)

    def test_check_reads_the_interface_as_tolva_does_and_asks_no_echo(self):
        public, missing, name = CHECKS["public"], CHECKS["missing"], CHECKS["if"]
        self.assertEqual((public.returncode, public.stderr), (0, ""), public.stdout)
        head = "ok: interface \"%s\": " % name
        for line in (head + "IPv4 address 192.168.1.5, primary, not taken (属于192.168.0.0/16)",
                     head + "IPv4 address 100.128.4.5, primary",
                     head + "the A records would follow 100.128.4.5, the only one tolva may "
                     "publish",
                     "ok: home.example.com A: record %s holds \"192.0.2.1\": tolva would point it "
                     "at 100.128.4.5" % CHECKS["ids"]):
            self.assertIn(line + "\n", public.stdout)
        self.assertEqual(missing.returncode, 1, missing.stdout)
        gone = name[:-1] + "x"
        self.assertIn("error: interface \"%s\": no such interface: tolva logs \"%s\"" %
                      (gone, reason(4, gone, "不存在")), missing.stdout)
        self.assertIn("without the public address it would not be updated", missing.stdout)
        net = CHECKS["net"]
        self.assertEqual(net.requests("echo"), [])
        self.assertEqual([r.Operation for r in net.requests("dnspod")], ["Record.List"] * 2)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--check-binary", required=True)
    parser.add_argument("--echo-url", required=True)
    parser.add_argument("--echo6-url", required=True)
    parser.add_argument("--api-base", required=True)
    parser.add_argument("--launcher", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    ARGS.command = ARGS.launcher + [os.path.abspath(ARGS.binary)]
    why = isolate(__file__, required=True)
    if why:
        print("interface: skipped: %s; the interfaces of a namespace of the test's own are "
              "needed" % why, file=sys.stderr)
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
