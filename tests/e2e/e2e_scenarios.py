"""The end-to-end scenarios: what each run of the program is given and how it is driven.

Each scenario gets its own fake network and program; they run side by side.
A script waits for the program (log lines, lookups) before it changes the
fakes, so every change falls between two cycles.
"""

import os

from scenario_run import Scenario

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
    return [walk, partial, allfail, lookups, dual, v6only, unasked]
