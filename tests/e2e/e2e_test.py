#!/usr/bin/python3
"""End-to-end runs of the built, unmodified tolva program against a fake network.

The program's endpoints are fixed when it is built, so each run reaches them
through what the program honours anyway: HTTPS_PROXY/HTTP_PROXY name a fake
proxy that serves the echo service and the DNSPod API itself, and
SSL_CERT_FILE names the CA that signs its certificates. As root the suite
runs in a network namespace that has only loopback, so that nothing can leave
the machine whatever the program does.

The program's 30-second period is kept, so the scenarios run side by side,
each with its own program and fake network; the whole suite takes about as
long as the longest scenario (four cycles, about 90 s).

  e2e_test.py --binary PATH --echo-url URL --echo6-url URL --api-base URL
              [--launcher WORD ...] [unittest options]

A program built for another architecture runs under an emulator: each
--launcher gives one word of the command that goes before the program's path.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scenarios import A1, A2, TOKEN_ID, TOKEN_TEXT, failed, make_scenarios, ok, same  # noqa
from e2e_scenarios import V6A, V6B  # noqa: E402

from fake_ca import FakeCa  # noqa: E402
from netns import isolate  # noqa: E402
from fakenet import FakeNet  # noqa: E402
from tolva_process import TolvaProcess, proxy_environment  # noqa: E402
from scenario_run import PERIOD, cycle_start_times  # noqa: E402

# How far behind its tick a cycle's first lookup may come on a loaded machine.
LOOKUP_DELAY = 6
ARGS = None
RUNS = {}
_WORKDIR = None


def setUpModule():
    global _WORKDIR
    _WORKDIR = tempfile.mkdtemp(prefix="tolva-e2e-")
    ca = FakeCa(os.path.join(_WORKDIR, "ca"))
    scenarios = make_scenarios()
    for s in scenarios:
        s.start(ARGS, _WORKDIR, ca, TOKEN_ID + "," + TOKEN_TEXT)
        RUNS[s.Name] = s
    threads = [threading.Thread(target=s.run, name=s.Name) for s in scenarios]
    for t in threads:
        t.start()
    for t in threads:
        t.join()  # each script's waits have deadlines, and run() always stops its program


def tearDownModule():
    if _WORKDIR:
        shutil.rmtree(_WORKDIR, ignore_errors=True)


def lookup():
    return ("lookup",)


def listing(domain):
    return ("list", domain)


def lookup6():
    return ("lookup6",)


class Scenarios(unittest.TestCase):
    """What each run logged, and what it asked of the fakes cycle by cycle."""

    maxDiff = None

    def ran(self, name):
        s = RUNS[name]
        if s.Error:
            self.fail("%s\nlog lines: %r\ncycles: %r" % (s.Error, s.messages(), s.cycles()))
        self.assertTrue(s.AliveAtEnd, "the program ended by itself, status %r" % s.ExitStatus)
        return s

    def test_first_cycle_walks_all_in_order_and_each_change_walks_again(self):
        s = self.ran("walk")
        home, nas, www = (s.Ids[k] for k in ("home.example.com", "nas.example.com",
                                             "www.example.org"))

        def walkLines(a):
            return [ok(a, "home", "example.com"), ok(a, "nas", "example.com"),
                    ok(a, "www", "example.org")]

        def walk(a, updateWww=True):
            return ([lookup(), listing("example.com"), ("update", "example.com", home, "home", a),
                     listing("example.com"), ("update", "example.com", nas, "nas", a),
                     listing("example.org")]
                    + ([("update", "example.org", www, "www", a)] if updateWww else []))

        # www already holds A1 at first: a success line, and no update request.
        # Back to A1 after A2 is a change like any other.
        self.assertEqual(s.messages(),
                         walkLines(A1) + [same(A1)] + walkLines(A2) + walkLines(A1))
        self.assertEqual(s.cycles(), [walk(A1, updateWww=False), [lookup()], walk(A2), walk(A1)])
        self.assertEqual([(r["name"], r["type"], r["value"])
                          for r in s.Net.Dnspod.records("example.com")],
                         [("home", "AAAA", "2001:db8::10"), ("home", "A", A1), ("nas", "A", A1),
                          ("@", "MX", "mx.example.com")])
        self.assertEqual(s.Net.Dnspod.value("example.org", www), A1)

    def test_failed_record_is_not_tried_again_while_the_address_holds(self):
        s = self.ran("partial")
        good = s.Ids["good.example.com"]
        self.assertEqual(s.messages(), [failed(A1, "bad", "broken.example.net"),
                                        ok(A1, "good", "example.com"),
                                        failed(A1, "ghost", "example.com"), same(A1)])
        self.assertEqual(s.cycles(), [
            [lookup(), listing("broken.example.net"), listing("example.com"),
             ("update", "example.com", good, "good", A1), listing("example.com")],
            [lookup()]])

    def test_all_failing_records_are_tried_again_next_cycle(self):
        s = self.ran("allfail")
        one, two = s.Ids["one.example.com"], s.Ids["two.gone.example.net"]
        failing = [lookup(), listing("example.com"), ("update", "example.com", one, "one", A1),
                   listing("gone.example.net")]
        bothFail = [failed(A1, "one", "example.com"), failed(A1, "two", "gone.example.net")]
        self.assertEqual(s.messages(), bothFail * 2 + [
            ok(A1, "one", "example.com"), ok(A1, "two", "gone.example.net"), same(A1)])
        self.assertEqual(s.cycles(), [failing, failing,
                                      failing + [("update", "gone.example.net", two, "two", A1)],
                                      [lookup()]])

    def test_failed_lookups_log_nothing(self):
        s = self.ran("lookups")
        # Cycles whose echo answer hung up, was a 500 with garbage, or an HTML page.
        self.assertEqual(s.messages(), [ok(A1, "solo", "example.com")])
        self.assertEqual(s.cycles(), [[lookup()], [lookup()], [lookup()],
                                      [lookup(), listing("example.com"),
                                       ("update", "example.com", s.Ids["solo.example.com"],
                                        "solo", A1)]])

    def test_bytes_on_an_idle_connection_never_answer_the_next_request(self):
        s = self.ran("unasked")
        home = s.Ids["home.example.com"]
        self.assertEqual(s.messages(), [ok(a, "home", "example.com") for a in (A1, A2, A1)])
        self.assertEqual(s.cycles(), [[lookup(), listing("example.com"),
                                       ("update", "example.com", home, "home", a)]
                                      for a in (A1, A2, A1)])
        # What the fakes sent unasked in cycles 0 and 1.
        self.assertCountEqual(s.Net.unasked_sent()[:4], [
            ("echo", "answer"), ("dnspod", "408"), ("echo", "408"), ("dnspod", "answer")])


    def test_a_and_aaaa_records_of_one_name_walk_a_first_each_on_its_own_address(self):
        s = self.ran("dual")
        a, aaaa = s.Ids["home.example.com"], s.Ids6["home.example.com"]
        self.assertEqual(s.messages(), [ok(A1, "home", "example.com"),
                                        ok(V6A, "home", "example.com"), same(A1), same(V6A),
                                        same(A1), ok(V6B, "home", "example.com")])
        self.assertEqual(s.cycles(), [
            [lookup(), listing("example.com"), ("update", "example.com", a, "home", A1),
             lookup6(), listing("example.com"),
             ("modify", "example.com", aaaa, "home", V6A, "enable", "600")],
            [lookup(), lookup6()],
            [lookup(), lookup6(), listing("example.com"),
             ("modify", "example.com", aaaa, "home", V6B, "enable", "600")]])
        self.assertEqual([(r["name"], r["type"], r["value"], r["enabled"], r["ttl"])
                          for r in s.Net.Dnspod.records("example.com")],
                         [("home", "A", A1, "1", "600"), ("home", "AAAA", V6B, "1", "600"),
                          ("@", "MX", "mx.example.com", "1", "600")])

    def test_aaaa_only_configuration_never_asks_the_ipv4_echo(self):
        s = self.ran("v6only")
        # The record holds the address in another spelling: listed, not updated.
        self.assertEqual(s.messages(), [ok(V6A, "box", "example.net"), same(V6A)])
        self.assertEqual(s.cycles(), [[lookup6(), listing("example.net")], [lookup6()]])


def _hook_env(run):
    env = run["env"]
    return (env.get("TOLVA_TYPE"), env.get("TOLVA_ADDRESS"), env.get("TOLVA_UPDATED"),
            env.get("TOLVA_FAILED"))


def _first_listing(s):
    """When cycle 0's first DNSPod request arrived, before its walk ended."""
    return next(r.Time for r in s.Net.requests() if r.Service == "dnspod")


def _ended(pid, timeout):
    """True once `pid` is gone or a zombie (not ours to reap), within `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rpartition(") ")[2].startswith("Z"):
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


class OnChange(unittest.TestCase):
    """The on_change program, run by the program after walks that tried records."""

    maxDiff = None

    def ran(self, name):
        return Scenarios.ran(self, name)

    def test_runs_after_each_walk_that_tried_records_with_what_it_did(self):
        s = self.ran("hooked")
        updated, failedNames = "good.example.com www.example.org", "bad.broken.example.net"
        runs = s.runs()
        # None after cycle 1 (no IPv4 change, no IPv6 address) nor after
        # cycle 2's unchanged IPv6 walk.
        self.assertEqual([_hook_env(r) for r in runs], [
            ("A", A1, updated, failedNames), ("AAAA", V6A, "home.example.com", ""),
            ("A", A2, updated, failedNames)])
        for r in runs:
            self.assertEqual(r["argv"], [s.HookPath])
            self.assertEqual(r["fds"], [0, 1, 2])
            self.assertEqual(r["links"], {"0": "/dev/null", "1": s.StderrLink,
                                          "2": s.StderrLink})
            self.assertEqual((r["pgid"], r["ppid"]), (r["pid"], s.Program.Pid))
            self.assertNotEqual(r["pgid"], s.Pgid)
            # The program's environment, and never the token.
            self.assertEqual((r["env"]["TZ"], r["env"]["HOOK_REPORT"]), ("UTC0", s.HookReport))
            for value in r["env"].values():
                self.assertNotIn(TOKEN_TEXT, value)
                self.assertNotIn(TOKEN_ID, value)
        # A run that succeeds logs nothing.
        self.assertEqual(s.messages(), [
            failed(A1, "bad", "broken.example.net"), ok(A1, "good", "example.com"),
            ok(A1, "www", "example.org"), ok(V6A, "home", "example.com"), same(A1),
            failed(A2, "bad", "broken.example.net"), ok(A2, "good", "example.com"),
            ok(A2, "www", "example.org"), same(V6A)])

    def test_a_run_past_the_limit_is_ended_with_its_group_and_the_ticks_go_on(self):
        s = self.ran("slowhook")
        runs = s.runs()
        self.assertEqual(len(runs), 3, runs)
        timeout = "on_change：%s，超时（30秒）已终止：信号 SIGTERM" % s.HookPath
        self.assertEqual(sorted(s.messages()),
                         sorted([failed(A1, "home", "example.com")] * 3 + [timeout]))
        # The first run started after cycle 0's listing and was ended 30 s
        # after it started, well before its own 60 s were up.
        listed = _first_listing(s)
        ended = next(line.Read for line in s.Program.lines() if line.Text.endswith(timeout))
        self.assertGreaterEqual(ended - listed, 30)
        self.assertLess(ended - runs[0]["time"], 40)
        self.assertGreaterEqual(runs[1]["time"] - listed, 30)
        # The child it left in its process group went with it.
        self.assertTrue(_ended(runs[0]["child"], 5))

    def test_while_a_run_lasts_the_queue_keeps_the_latest_walk_of_each_family(self):
        s = self.ran("queuedhook")
        runs = s.runs()
        # Cycle 0's A run lasts until SIGKILL, 35 s; cycle 0's AAAA run gives
        # way to cycle 1's, which follows cycle 1's A run.
        self.assertEqual([r["env"]["TOLVA_TYPE"] for r in runs], ["A", "A", "AAAA", "A", "AAAA"])
        starts = cycle_start_times(s.Net.requests())
        self.assertGreaterEqual(len(starts), 3)
        # SIGKILL comes 35 s after the first run started, after cycle 0's listing.
        self.assertGreaterEqual(runs[1]["time"] - _first_listing(s), 35)
        self.assertTrue(all(r["time"] < starts[2] for r in runs[:3]), (runs, starts))
        self.assertTrue(all(r["time"] >= starts[2] for r in runs[3:]), (runs, starts))
        timeout = "on_change：%s，超时（30秒）已终止：信号 SIGKILL" % s.HookPath
        self.assertEqual(s.messages().count(timeout), 1, s.messages())
        self.assertEqual(len(s.messages()), 7, s.messages())
        self.assertTrue(_ended(runs[0]["child"], 5))

    def test_a_program_that_cannot_start_is_logged_once_per_run(self):
        if ARGS.launcher:
            self.skipTest("under a user-mode emulator a failed exec ends the child with "
                          "status 127 instead of failing the spawn")
        directory = os.path.join(_WORKDIR, "badhook")
        os.makedirs(directory)
        plain = os.path.join(directory, "not executable")
        with open(plain, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(plain, 0o644)
        for path, reason in ((os.path.join(directory, "missing"), "No such file or directory"),
                             (plain, "Permission denied")):
            with self.subTest(path=path):
                status, lines = _run_briefly(directory, "on_change = %s\n" % path, 2)
                self.assertIsNone(status)
                self.assertEqual(lines, [ok(A1, "cgi", "example.com"),
                                         "on_change：%s，无法启动：%s" % (path, reason)])

    def test_a_relative_path_stops_the_program_at_start(self):
        directory = os.path.join(_WORKDIR, "relativehook")
        os.makedirs(directory)
        status, lines = _run_briefly(directory, "on_change = hooks/changed\n", 1, expectEnd=True)
        self.assertEqual(status, 2)
        self.assertEqual(lines, ['UNSTAMPED tolva: on_change must be an absolute path, not '
                                 '"hooks/changed"; fix the configuration, tolva does not start '
                                 'without it'])


def _run_briefly(directory, common, count, expectEnd=False):
    """Runs the program with `common` added to [common] until `count` lines have
    come (five seconds at most) and, with `expectEnd`, until it ends; its exit
    status (None: it still ran) and lines."""
    login = TOKEN_ID + "," + TOKEN_TEXT
    with FakeNet(ARGS.echo_url, ARGS.api_base, directory, loginToken=login) as net:
        net.Dnspod.add_record("example.com", "cgi", "192.0.2.1", "A")
        net.Echo.answer(A1)
        config = os.path.join(directory, "tolva.ini")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[common]\nid = %s\ntoken = %s\n%s[domain<a>]\ndomain = example.com\n"
                    "prefix = cgi\n" % (TOKEN_ID, TOKEN_TEXT, common))
        program = TolvaProcess(ARGS.command, config,
                               proxy_environment(net.ProxyUrl, net.CaFile, None))
        try:
            program.wait_lines(count, 5)
            status = program.wait(5) if expectEnd else program.returncode()
        finally:
            program.stop()
        return status, [line.Text[20:] if line.Text[:4].isdigit() else "UNSTAMPED " + line.Text
                        for line in program.lines()]


class EveryRun(unittest.TestCase):
    """What holds for every run, whatever its scenario."""

    def each_run(self, check):
        for name, s in RUNS.items():
            with self.subTest(run=name):
                check(s)

    def test_log_lines_are_stamped_with_local_time_of_the_tz(self):
        def check(s):
            zone = datetime.timezone(datetime.timedelta(minutes=s.OffsetMinutes))
            lines = s.Program.lines()
            self.assertTrue(lines)
            for line in lines:
                m = re.fullmatch(rb"(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) [^\r\n]+\n",
                                 line.Raw)
                self.assertIsNotNone(m, line.Raw)
                stamp = datetime.datetime(*map(int, m.groups()), tzinfo=zone).timestamp()
                # Written within the second of the stamp, and read soon after.
                self.assertTrue(-1 <= line.Read - stamp < 3, "%s read at %s" % (
                    line.Text, datetime.datetime.fromtimestamp(line.Read, zone)))
        self.each_run(check)

    def test_banner_alone_on_standard_output_and_no_token_anywhere(self):
        def check(s):
            out = s.Program.stdout()
            err = b"".join(line.Raw for line in s.Program.lines())
            self.assertEqual(out.count(b"\n"), 5, out)
            for secret in (TOKEN_ID, TOKEN_TEXT):
                self.assertNotIn(secret.encode(), out)
                self.assertNotIn(secret.encode(), err)
        self.each_run(check)

    def test_all_traffic_came_through_proxy_tunnels_to_the_built_endpoints(self):
        def check(s):
            tunnels = {t.Id: t for t in s.Net.tunnels()}
            requests = s.Net.requests()
            self.assertTrue(requests)
            for t in tunnels.values():
                self.assertIsNone(t.TlsError, t)
                self.assertEqual(t.Sni, None if _is_ip(t.Host) else t.Host, t)
            for r in requests:
                self.assertIn(r.Service, ("echo", "dnspod"), r)
                url = urllib.parse.urlsplit(r.Url)
                if url.scheme == "https":
                    self.assertEqual(r.Via, "tunnel", r)
                    t = tunnels[r.Tunnel]
                    self.assertEqual((t.Host, t.Port), (url.hostname, url.port or 443), r)
                else:
                    self.assertEqual(r.Via, "absolute", r)
                self.assertEqual(r.header("Host"), url.netloc, r)
                self.assertIsNone(r.header("Cookie"), r)
                if r.Service == "dnspod":
                    self.assertEqual(r.header("Content-Type"),
                                     "application/x-www-form-urlencoded", r)
                    self.assertEqual(r.header("Content-Length"), str(len(r.Body)), r)
                else:
                    self.assertEqual((r.Method, r.Body, r.header("Content-Type")),
                                     ("GET", b"", None), r)
        self.each_run(check)

    def test_cycles_start_at_once_and_every_30_seconds(self):
        def check(s):
            starts = cycle_start_times(s.Net.requests())
            self.assertTrue(starts)
            # At once, from when the program began to run: a first cycle that
            # waited for a tick would come a whole period after its banner,
            # and half of one tells the two apart however slow the start.
            begun = s.Program.first_output()
            self.assertIsNotNone(begun)
            self.assertLess(starts[0] - begun, PERIOD / 2)
            # Every period, counted from the start: the n-th cycle's lookup
            # comes at its tick or after it, never before, and the lookup
            # least delayed after its tick gives the ticks' phase best. A
            # loaded machine delays a lookup behind its tick by a second or
            # three (seen: 3 s under the address sanitizer at load 30); a
            # period of its own, or ticks counted from the end of the work,
            # moves the lookups by more than that within a few cycles.
            phase = min(start - n * PERIOD for n, start in enumerate(starts))
            for n, start in enumerate(starts):
                self.assertLess(start - n * PERIOD - phase, LOOKUP_DELAY,
                                "cycle %d of %s" % (n, starts))
        self.each_run(check)

    def test_termination_signal_has_its_default_effect(self):
        self.each_run(lambda s: self.assertEqual(s.ExitStatus, -signal.SIGTERM))


class RequestMethod(unittest.TestCase):
    """Under CGI (REQUEST_METHOD set) a proxy from HTTP_PROXY is refused, since a
    web server would fill HTTP_PROXY from a request's Proxy header."""

    def run_with(self, name, env, wantLines):
        directory = os.path.join(_WORKDIR, name)
        os.makedirs(directory)
        login = TOKEN_ID + "," + TOKEN_TEXT
        with FakeNet(ARGS.echo_url, ARGS.api_base, directory, loginToken=login) as net:
            net.Dnspod.add_record("example.com", "cgi", A1, "A")
            net.Echo.answer(A1)
            config = os.path.join(directory, "tolva.ini")
            with open(config, "w", encoding="utf-8") as f:
                f.write("[common]\nid = %s\ntoken = %s\n[domain<a>]\ndomain = example.com\n"
                        "prefix = cgi\n" % (TOKEN_ID, TOKEN_TEXT))
            program = TolvaProcess(ARGS.command, config, env(net))
            try:
                # The first cycle starts at once; a refused one is over in far less.
                got = program.wait_lines(1, 5)
            finally:
                program.stop()
            self.assertEqual(got, wantLines, program.lines())
            return net.requests(), program.lines()

    def test_http_proxy_is_refused_and_https_proxy_is_not(self):
        def httpProxyOnly(net):
            env = proxy_environment(net.ProxyUrl, net.CaFile, None)
            del env["HTTPS_PROXY"]  # the https echo service falls back to HTTP_PROXY
            env["REQUEST_METHOD"] = "GET"
            return env

        def httpsProxy(net):
            return dict(proxy_environment(net.ProxyUrl, net.CaFile, None), REQUEST_METHOD="GET")

        requests, lines = self.run_with("cgi-refused", httpProxyOnly, False)
        self.assertEqual((requests, lines), ([], []))
        requests, lines = self.run_with("cgi-https", httpsProxy, True)
        self.assertTrue(requests)
        self.assertEqual([line.Text[20:] for line in lines], [ok(A1, "cgi", "example.com")])


def _is_ip(host):
    return bool(re.fullmatch(r"[0-9.]+|.*:.*", host))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description="End-to-end runs of the tolva program.")
    parser.add_argument("--binary", required=True, help="the built tolva program")
    parser.add_argument("--echo-url", required=True, help="its PublicIpEchoUrl")
    parser.add_argument("--echo6-url", required=True, help="its PublicIpv6EchoUrl")
    parser.add_argument("--api-base", required=True, help="its DnspodApiBase")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word of the command that runs the program (repeat for more)")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    if not os.access(ARGS.binary, os.X_OK):
        parser.error("not an executable program: " + ARGS.binary)
    ARGS.command = ARGS.launcher + [ARGS.binary]
    isolate(__file__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
