"""Which IPv6 address the built program publishes, on a network set up as a
home network is: two network namespaces joined by a veth pair, the machine's
addresses set as a router and the kernel set them, and in the far namespace
an echo service that answers with the source address it sees. There is no
route out: the far namespace has the veth end alone.

The program runs unmodified, with its built-in IPv6 echo service: its name
is mapped to the far echo in an /etc/hosts of this run's own mount namespace,
and reached directly (NO_PROXY); the DNSPod API is the fake one behind the
loopback proxy.

  ipv6_source_test.py --binary PATH --echo6-url URL --api-base URL

Skips (exit status 77, with the reason) where namespaces cannot be made.
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_ca import FakeCa  # noqa: E402
from fakenet import FakeNet  # noqa: E402
from tolva_process import TolvaProcess, proxy_environment  # noqa: E402

SKIP = 77
ARGS = None
TOKEN = ("10001", "e2e0ipv6token")
PREFIX = "2400:cb00:2048:1"
STABLE, NEW = PREFIX + "::100", PREFIX + "::200"
ECHO_ADDRESS = "2400:cb00:2048:ffff::1"
FIRST_CYCLE = 10  # seconds: a cycle starts at once and runs in well under this
PERIOD = 30  # the program's own


def run(*command, ns=None):
    if ns is not None:
        command = ("nsenter", "--net=/proc/%d/ns/net" % ns, *command)
    subprocess.run(command, check=True, timeout=30, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def sysctl(name, value, ns=None):
    run("sysctl", "-q", "-w", "%s=%s" % (name, value), ns=ns)


def addresses(device):
    out = subprocess.run(["ip", "-6", "-o", "addr", "show", "dev", device, "scope", "global"],
                         check=True, timeout=30, capture_output=True, text=True).stdout
    return [line.split()[3].split("/")[0] + (" temporary" if "temporary" in line else "")
            + (" deprecated" if "deprecated" in line else "") for line in out.splitlines()]


class HomeNetwork:
    """The machine's side is this namespace; the far side a child's."""

    def __init__(self, directory):
        self.directory = directory
        self.near = "tn%d" % os.getpid()
        self.far = "tf%d" % os.getpid()
        # The far namespace lives as long as this sleeper, ended by its PID.
        self.sleeper = subprocess.Popen(["unshare", "--net", "sleep", "900"])
        self.echo = None
        self.seen = queue.Queue()
        try:
            self._wire()
        except BaseException:
            self.close()
            raise

    def _wire(self):
        far = self.sleeper.pid
        deadline = time.monotonic() + 10
        # unshare has made the namespace once the sleeper's differs from ours.
        while os.readlink("/proc/%d/ns/net" % far) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise RuntimeError("the far namespace was not made")
            time.sleep(0.01)
        for ns in (None, far):
            sysctl("net.ipv6.conf.all.accept_dad", 0, ns)
            sysctl("net.ipv6.conf.default.accept_dad", 0, ns)
            sysctl("net.ipv6.conf.default.accept_ra", 0, ns)
        run("ip", "link", "add", self.near, "type", "veth", "peer", "name", self.far)
        run("ip", "link", "set", self.far, "netns", str(far))
        for ns, dev in ((None, self.near), (far, self.far)):
            sysctl("net.ipv6.conf.%s.accept_dad" % dev, 0, ns)
            run("ip", "link", "set", "lo", "up", ns=ns)
            run("ip", "link", "set", dev, "up", ns=ns)
        run("ip", "-6", "addr", "add", ECHO_ADDRESS + "/128", "dev", self.far, "nodad", ns=far)
        run("ip", "-6", "route", "add", PREFIX + "::/64", "dev", self.far, ns=far)
        run("ip", "-6", "route", "add", ECHO_ADDRESS + "/128", "dev", self.near)

    def add(self, address, *flags):
        run("ip", "-6", "addr", "add", address + "/64", "dev", self.near, "nodad", *flags)

    def deprecate(self, address):
        run("ip", "-6", "addr", "change", address + "/64", "dev", self.near, "preferred_lft", "0")

    def start_echo(self, host, port, ca):
        self.echo = subprocess.Popen(
            ["nsenter", "--net=/proc/%d/ns/net" % self.sleeper.pid, sys.executable, "-B",
             os.path.join(os.path.dirname(os.path.abspath(__file__)), "far_echo.py"),
             "--address", ECHO_ADDRESS, "--port", str(port), "--cert", ca.certificate(host),
             "--key", ca.LeafKey], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.echo.stdout.readline().strip() != "ready":
            raise RuntimeError("the far echo did not start")

        def read():
            for line in self.echo.stdout:
                number, peer = line.split()
                self.seen.put((int(number), peer))
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def close(self):
        if self.echo is not None:
            self.echo.stdin.close()
            try:
                self.echo.wait(10)
            except subprocess.TimeoutExpired:
                self.echo.kill()
                self.echo.wait(10)
            self.reader.join(10)
            self.echo.stdout.close()
        self.sleeper.kill()
        self.sleeper.wait(10)
        subprocess.run(["ip", "link", "del", self.near], timeout=30, stderr=subprocess.DEVNULL)


def published(addressLine):
    """The address of a success line's "公网IP：...，域名记录"."""
    text = addressLine[20:]
    return text[len("公网IP："):text.index("，")]


class StableSource(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tolva-v6src-")
        parts = urllib.parse.urlsplit(ARGS.echo6_url)
        self.host = parts.hostname
        self.port = parts.port or (443 if parts.scheme == "https" else 80)
        self.ca = FakeCa(os.path.join(self.directory, "ca"))
        self.home = HomeNetwork(self.directory)
        self.addCleanup(self.home.close)
        hosts = os.path.join(self.directory, "hosts")
        with open(hosts, "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (ECHO_ADDRESS, self.host))
        run("mount", "--bind", hosts, "/etc/hosts")
        self.addCleanup(run, "umount", "/etc/hosts")
        self.home.start_echo(self.host, self.port, self.ca)

    def run_program(self, cycles, between=None):
        """Runs the program for `cycles` cycles, calling between() after the
        first; returns the address each cycle's AAAA walk logged, and the echo's
        (connection, peer) of each request."""
        login = ",".join(TOKEN)
        with FakeNet("https://4.echo.test/", ARGS.api_base, self.directory, loginToken=login,
                     ca=self.ca) as net:
            net.Dnspod.add_record("example.com", "home", "2400:cb00:2048:1::1", "AAAA")
            config = os.path.join(self.directory, "tolva.ini")
            with open(config, "w", encoding="utf-8") as f:
                f.write("[common]\nid = %s\ntoken = %s\n[domain<v6>]\ndomain = example.com\n"
                        "prefix = home\ntype = AAAA\n" % TOKEN)
            env = dict(proxy_environment(net.ProxyUrl, self.ca.CaFile, None), NO_PROXY=self.host)
            program = TolvaProcess(ARGS.command, config, env)
            try:
                for cycle in range(cycles):
                    if cycle == 1 and between:
                        between()
                    wait = FIRST_CYCLE + (PERIOD if cycle else 0)
                    self.assertTrue(program.wait_lines(cycle + 1, wait),
                                    "cycle %d logged nothing: %s" % (cycle + 1, program.lines()))
            finally:
                program.stop()
        seen = []
        while not self.home.seen.empty():
            seen.append(self.home.seen.get())
        return [published(line.Text) for line in program.lines()], seen

    def test_a_stable_and_a_temporary_address_publish_the_stable_one(self):
        sysctl("net.ipv6.conf.%s.use_tempaddr" % self.home.near, 2)
        self.home.add(STABLE, "mngtmpaddr")
        temporary = [a for a in addresses(self.home.near) if a.endswith(" temporary")]
        if not temporary:
            self.skipTest("the kernel made no temporary address: %s" % addresses(self.home.near))
        got, seen = self.run_program(1)
        self.assertEqual(got, [STABLE], addresses(self.home.near))
        self.assertEqual([peer for _, peer in seen], [STABLE])

    def test_renumbering_between_cycles_publishes_the_new_address_at_the_next(self):
        self.home.add(STABLE)

        def renumber():
            self.home.add(NEW)
            self.home.deprecate(STABLE)
        got, seen = self.run_program(2, renumber)
        self.assertEqual(got, [STABLE, NEW], addresses(self.home.near))
        # The echo kept the first connection open; the second cycle came on
        # another one, from the new address.
        self.assertEqual(seen, [(1, STABLE), (2, NEW)])

    def test_a_deprecated_address_beside_a_preferred_one_publishes_the_preferred(self):
        self.home.add(STABLE)
        self.home.add(NEW)
        self.home.deprecate(NEW)  # the later one, which the kernel would otherwise pick
        got, _ = self.run_program(1)
        self.assertEqual(got, [STABLE], addresses(self.home.near))


def isolate(script):
    """Re-runs `script` (the running suite or benchmark) in network and mount
    namespaces of its own, or exits with SKIP saying why it cannot."""
    if os.environ.get("TOLVA_V6SRC_NS") == "1":
        return
    missing = [tool for tool in ("unshare", "nsenter", "ip", "sysctl", "mount", "openssl")
               if not shutil.which(tool)]
    if os.geteuid() != 0 or missing:
        print("skipped: needs root and %s to make network namespaces"
              % (", ".join(missing) or "root"), file=sys.stderr)
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        print("skipped: no network namespace here: %s" % probe.stderr.decode(errors="replace"),
              file=sys.stderr)
        sys.exit(SKIP)
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--", sys.executable, "-B",
                           os.path.abspath(script), *sys.argv[1:]],
               dict(os.environ, TOLVA_V6SRC_NS="1"))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the built tolva program")
    parser.add_argument("--echo6-url", required=True, help="its PublicIpv6EchoUrl")
    parser.add_argument("--api-base", required=True, help="its DnspodApiBase")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word of the command that runs the program (repeat for more)")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    ARGS.command = ARGS.launcher + [ARGS.binary]
    isolate(__file__)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
