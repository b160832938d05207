"""The end-to-end scenarios: what each run of the program is given and how it is driven.

Each scenario gets its own fake network and program; they run side by side.
A script waits for the program (log lines, lookups) before it changes the
fakes, so every change falls between two cycles.
"""

import os

from scenario_run import PHASE_WAIT, Scenario

TOKEN_ID, TOKEN_TEXT = "734519", "e2eS3cretT0kenText4d1"
A1, A2 = "203.0.113.7", "198.51.100.23"
V6A, V6B = "2400:cb00:2048::7", "2400:cb00:2048::8"
SHANGHAI = "Asia/Shanghai" if os.path.exists("/usr/share/zoneinfo/Asia/Shanghai") else "CST-8"


def ok(address, prefix, domain):
    return "公网IP：%s，域名记录：%s.%s，刷新成功" % (address, prefix, domain)


def failed(address, prefix, domain):
    return "公网IP：%s，域名记录：%s.%s，刷新失败" % (address, prefix, domain)


def same(address):
    return "公网IP：%s，没有变化" % address


# Cycle 0 walks three records, cycle 1 sees no change, cycle 2 a new address,
# cycle 3 the first address again.
def _walk(s):
    s.wait_lines(3)
    s.wait_lines(4)
    s.Net.Echo.answer(A2 + "\n")
    s.wait_lines(7)
    s.Net.Echo.answer(A1)
    s.wait_lines(10)


# The first record's domain fails to list, the second succeeds, the third has
# no A record of its name; cycle 1 sees the same address.
def _partial(s):
    s.wait_lines(3)
    s.wait_lines(4)


def _break_partial(net):
    net.Dnspod.fail("broken.example.net", "code")


# Cycles 0 and 1: the first record's update answer is no JSON, the second
# domain's listing hangs up. Repaired before cycle 2; cycle 3 sees no change.
def _allfail(s):
    s.wait_lines(4)
    s.Net.Dnspod.heal("example.com")
    s.Net.Dnspod.heal("gone.example.net")
    s.wait_lines(6)
    s.wait_lines(7)


def _break_allfail(net):
    net.Dnspod.fail("example.com", "json", "Record.Ddns")
    net.Dnspod.fail("gone.example.net", "close", "Record.List")


# The echo service hangs up in cycle 0, answers 500 with garbage in cycle 1
# and an HTML page in cycle 2; cycle 3 gets an address.
def _lookups(s):
    s.wait_lookups(1)
    s.Net.Echo.fail("garbage500")
    s.wait_lookups(2)
    s.Net.Echo.fail("html")
    s.wait_lookups(3)
    s.Net.Echo.answer(A1 + "\r\n")
    s.wait_lines(1)


def _break_lookups(net):
    net.Echo.fail("close")


# One name with an A and an AAAA record, the AAAA section first in the file.
# Cycle 0 walks both families, A first; cycle 1 sees no change in either;
# cycle 2 a new IPv6 address alone.
def _dual(s):
    s.wait_lines(2)
    s.wait_lines(4)
    s.Net.Echo6.answer(V6B + "\n")
    s.wait_lines(6)


# Only an AAAA record, which holds the address already in another spelling:
# cycle 0 lists it and leaves it, cycle 1 sees no change. The IPv4 echo
# service is never asked.
def _v6only(s):
    s.wait_lines(1)
    s.wait_lines(2)


# Unasked bytes on the connections that wait between cycles: after the lookup
# another answer (cycle 0) and a 408 with the close (cycle 1), after the last
# API answer of a walk the other way round. A new address in every cycle keeps
# both connections busy.
def _unasked(s):
    s.wait_lines(1)
    s.Net.unasked("echo", "408")
    s.Net.unasked("dnspod", "answer")
    s.Net.Echo.answer(A2)
    s.wait_lines(2)
    s.Net.Echo.answer(A1)
    s.wait_lines(3)


def _break_unasked(net):
    net.unasked("echo", "answer")
    net.unasked("dnspod", "408")


# on_change after walks that tried records, and after no other: cycle 0
# re-points two A records, fails a third and re-points the AAAA record;
# cycle 1 sees no IPv4 change and gets no IPv6 address; cycle 2 a new IPv4
# address and the same IPv6 one.
def _hooked(s):
    s.wait_lines(4)
    s.Net.Echo6.fail("html")  # one that the program does not try again at once
    s.wait_lines(5)

    def lookups6(net):
        done = [r for r in net.requests("echo") if r.Family == 6 and r.Outcome is not None]
        return len(done) >= 2
    if not s.Net.wait_for(lookups6, PHASE_WAIT):
        raise TimeoutError("no IPv6 lookup in cycle 1")
    s.Net.Echo6.answer(V6A)
    s.Net.Echo.answer(A2)
    s.wait_lines(9)
    s.wait_runs(3)
    s.wait_no_children()
    s.StderrLink = os.readlink("/proc/%d/fd/2" % s.Program.Pid)
    s.Pgid = os.getpgid(s.Program.Pid)


# A first run that outlasts the limit and leaves a child in its group; the
# record fails on every tick, so every walk runs the program.
def _slow_hook(s):
    s.wait_lines(1)
    s.wait_lines(3)  # cycle 1's failure and the time-out, in an order the tick decides
    s.wait_lines(4)
    s.wait_runs(3)
    s.wait_no_children()


def _break_slow_hook(net):
    net.Dnspod.fail("example.com", "code")


# A first run that ignores SIGTERM, while both families fail on every tick:
# cycle 1's walks end while it runs, and cycle 0's AAAA run still waits.
def _queued_hook(s):
    s.wait_lines(4)
    s.wait_lines(5)  # the time-out, 35 s after the first run started
    s.wait_lines(7)
    s.wait_runs(5)
    s.wait_no_children()


def _break_queued_hook(net):
    net.Dnspod.fail("example.com", "code")
    net.Dnspod.fail("example.net", "code")


def make_scenarios():
    """Each runs in its own time zone: the log's local time is checked in all of them."""
    walk = Scenario(
        "walk", SHANGHAI, 8 * 60,
        [("example.com", "home", "2001:db8::10", "AAAA"), ("example.com", "home", "192.0.2.1", "A"),
         ("example.com", "nas", "192.0.2.1", "A"), ("example.com", "@", "mx.example.com", "MX"),
         ("example.org", "www", A1, "A")],
        [("example.com", "home"), ("example.com", "nas"), ("example.org", "www")], _walk)
    partial = Scenario(
        "partial", "<+0530>-5:30", 5 * 60 + 30,
        [("broken.example.net", "bad", "192.0.2.9", "A"), ("example.com", "good", "192.0.2.9", "A"),
         ("example.com", "ghost", "2001:db8::9", "AAAA")],
        [("broken.example.net", "bad"), ("example.com", "good"), ("example.com", "ghost")],
        _partial, _break_partial)
    allfail = Scenario(
        "allfail", "EST5", -5 * 60,
        [("example.com", "one", "192.0.2.5", "A"), ("gone.example.net", "two", "192.0.2.5", "A")],
        [("example.com", "one"), ("gone.example.net", "two")], _allfail, _break_allfail)
    lookups = Scenario("lookups", "<-03>3", -3 * 60, [("example.com", "solo", "192.0.2.3", "A")],
                       [("example.com", "solo")], _lookups, _break_lookups)
    dual = Scenario(
        "dual", "UTC0", 0,
        [("example.com", "home", "192.0.2.1", "A"), ("example.com", "home", "2400:cb00:2048::1",
                                                      "AAAA"),
         ("example.com", "@", "mx.example.com", "MX")],
        [("example.com", "home", "AAAA"), ("example.com", "home")], _dual)
    v6only = Scenario(
        "v6only", "<+0545>-5:45", 5 * 60 + 45,
        [("example.net", "box", "2400:CB00:2048:0:0::7", "AAAA"), ("example.net", "box", A2, "A")],
        [("example.net", "box", "aaaa")], _v6only)
    unasked = Scenario("unasked", "UTC0", 0, [("example.com", "home", "192.0.2.1", "A")],
                       [("example.com", "home")], _unasked, _break_unasked)
    hooked = Scenario(
        "hooked", "UTC0", 0,
        [("broken.example.net", "bad", "192.0.2.9", "A"), ("example.com", "good", "192.0.2.9", "A"),
         ("example.org", "www", "192.0.2.9", "A"),
         ("example.com", "home", "2400:cb00:2048::1", "AAAA")],
        [("broken.example.net", "bad"), ("example.com", "home", "AAAA"), ("example.com", "good"),
         ("example.org", "www")], _hooked, _break_partial, onChange="")
    slowHook = Scenario("slowhook", "UTC0", 0, [("example.com", "home", "192.0.2.1", "A")],
                        [("example.com", "home")], _slow_hook, _break_slow_hook, onChange="slow")
    queuedHook = Scenario(
        "queuedhook", "UTC0", 0,
        [("example.com", "home", "192.0.2.1", "A"),
         ("example.net", "home", "2400:cb00:2048::1", "AAAA")],
        [("example.com", "home"), ("example.net", "home", "AAAA")], _queued_hook,
        _break_queued_hook, onChange="stubborn")
    return [walk, partial, allfail, lookups, dual, v6only, unasked, hooked, slowHook, queuedHook]
