#!/usr/bin/python3
"""The built program as a hostile network and a careless user meet it.

Each scenario runs the real, unmodified program against a fake network of its
own (see fakenet.py), the scenarios side by side; the whole suite takes about
as long as the longest one (six cycles at the real 30-second period, about
three and a half minutes):

- started with its standard descriptors closed, it sends nothing but HTTP;
- with standard error a full pipe that nobody reads, cycles go on: one update
  in all, a handful of threads, and lines again once the pipe drains;
- an answer that memory cannot hold fails that record, and the next cycle
  succeeds; a configuration file that memory cannot hold ends it quietly;
  under no memory limit does it die of a signal;
- a redirect from the https API to plain http never carries the token;
- it leaves no core dump.

Memory limits are address-space limits (RLIMIT_AS), which mean nothing under
the address sanitizer: the suite is registered only for builds without it.

  hardening_test.py --binary PATH --echo-url URL --api-base URL [unittest options]
"""

import argparse
import fcntl
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scenarios import A1, A2, TOKEN_ID, TOKEN_TEXT, failed, ok, same  # noqa: E402
from fake_answer import Answer  # noqa: E402
from fake_ca import FakeCa  # noqa: E402
from fakenet import FakeNet  # noqa: E402
from netns import isolate  # noqa: E402
from scenario_run import PERIOD  # noqa: E402
from tolva_process import TolvaProcess, proxy_environment  # noqa: E402

ARGS = None
RESULTS = {}  # scenario name -> what it saw, or the traceback that ended it
_WORKDIR = None
_CA = None
_WAIT = PERIOD + 25  # a cycle's effect comes well within this after the one before
MiB = 1024 * 1024


def _config(path, entries, token=True, filler=0):
    """A configuration with the test token and `entries` (domain, prefix); a
    comment of `filler` bytes makes it large without changing what it says."""
    with open(path, "w", encoding="utf-8") as f:
        if token:
            f.write("[common]\nid = %s\ntoken = %s\n" % (TOKEN_ID, TOKEN_TEXT))
        for i, (domain, prefix) in enumerate(entries):
            f.write("\n[domain<r%d>]\ndomain = %s\nprefix = %s\n" % (i, domain, prefix))
        if filler:
            f.write("# ")
            chunk = "x" * MiB
            for _ in range(filler // MiB):
                f.write(chunk)
            f.write("\n")
    return path


def _net(name, records, echo=A1):
    directory = os.path.join(_WORKDIR, name)
    os.makedirs(directory)
    net = FakeNet(ARGS.echo_url, ARGS.api_base, directory,
                  loginToken=TOKEN_ID + "," + TOKEN_TEXT, ca=_CA)
    for domain, prefix, value in records:
        net.Dnspod.add_record(domain, prefix, value)
    net.Echo.answer(echo)
    net.start()
    config = _config(os.path.join(directory, "tolva.ini"), [(d, p) for d, p, _ in records])
    return net, directory, config, proxy_environment(net.ProxyUrl, net.CaFile, "UTC0")


def _lookups_answered(count):
    def check(net):
        echo = net.requests("echo")
        return len(echo) >= count and all(r.Outcome is not None for r in echo)
    return check


def _services(net):
    return [(r.Service, r.Operation) for r in net.requests()]


def _threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return None


def _vm_size(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return None


def _stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    return proc.returncode


def _wait_process_lines(program, count):
    if not program.wait_lines(count, _WAIT):
        raise TimeoutError("waited for %d log lines, got %r" % (count, _texts(program)))


def _texts(program):
    return [line.Text[20:] for line in program.lines()]


# The scenarios. Each returns a dict of what it saw.

def closed_streams():
    """All three standard descriptors closed: a walk, then a lookup."""
    net, _, config, env = _net("closed", [("example.com", "home", "192.0.2.1")])
    proc = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" -c "$1" <&- >&- 2>&-', ARGS.binary,
                             config], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not net.wait_for(_lookups_answered(2), 2 * _WAIT):
            raise TimeoutError("two lookups did not come: %r" % _services(net))
        time.sleep(2)  # anything the second cycle would write goes out now
        alive = proc.poll() is None
        standard = [os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)) for fd in range(3)]
    finally:
        _stop(proc)
        net.stop()
    return {"services": _services(net), "errors": net.protocol_errors(),
            "tls": [t.TlsError for t in net.tunnels() if t.TlsError], "alive": alive,
            "standard": standard,
            "value": net.Dnspod.records("example.com")[0]["value"]}


def _full_pipe():
    readEnd, writeEnd = os.pipe()
    fcntl.fcntl(writeEnd, fcntl.F_SETFL, os.O_NONBLOCK)
    try:
        while True:
            os.write(writeEnd, b"f" * 65536)
    except BlockingIOError:
        pass
    try:
        while True:  # what is left is smaller than a block
            os.write(writeEnd, b"f")
    except BlockingIOError:
        pass
    fcntl.fcntl(writeEnd, fcntl.F_SETFL, 0)  # the program meets a blocking pipe, as in life
    return readEnd, writeEnd


def _read_until(fd, wanted, timeout):
    """Reads `fd` until `wanted` (bytes) has come or `timeout` passes; all read."""
    seen, deadline = b"", time.monotonic() + timeout
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
    return seen


def stuck_stderr():
    """Standard error a full pipe for six cycles, the address unchanged."""
    net, _, config, env = _net("stuck", [("example.com", "home", "192.0.2.1")])
    readEnd, writeEnd = _full_pipe()
    proc = subprocess.Popen([ARGS.binary, "-c", config], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=writeEnd)
    os.close(writeEnd)
    try:
        if not net.wait_for(_lookups_answered(6), 7 * _WAIT):
            raise TimeoutError("six lookups did not come: %r" % _services(net))
        time.sleep(2)
        threads = _threads(proc.pid)
        updates = sum(op == "Record.Ddns" for _, op in _services(net))
        # Drained, the pipe carries lines again: the next cycle's at the latest.
        os.set_blocking(readEnd, False)
        try:
            while os.read(readEnd, 65536):
                pass
        except BlockingIOError:
            pass
        os.set_blocking(readEnd, True)
        later = _read_until(readEnd, same(A1).encode(), _WAIT)
    finally:
        _stop(proc)
        net.stop()
        os.close(readEnd)
    return {"threads": threads, "updates": updates, "later": later.decode("utf-8", "replace")}


def _huge_listing(domain):
    """A Record.List answer just under the 8 MiB cap, of records that match nothing."""
    record = '{"id":"1","name":"n","type":"MX","value":"%s"},' % ("v" * 60)
    count = (7 * MiB + MiB // 2) // len(record)
    body = ('{"status":{"code":"1","message":"ok"},"records":[' + record * count
            + '{"id":"2","name":"x","type":"A"}]}')
    return Answer(200, body.encode())


def answer_beyond_memory():
    """A listing that the memory left cannot hold fails that record only."""
    net, _, config, env = _net("memory", [("example.com", "home", A1)])
    program = TolvaProcess([ARGS.binary], config, env)
    try:
        _wait_process_lines(program, 1)  # the record held A1 already
        # Room for what a cycle needs, not for an answer of megabytes.
        limit = _vm_size(program.Pid) + 4 * MiB
        resource.prlimit(program.Pid, resource.RLIMIT_AS, (limit, limit))
        net.Dnspod.script("example.com", "Record.List", _huge_listing("example.com"))
        net.Echo.answer(A2)
        _wait_process_lines(program, 2)
        net.Dnspod.heal("example.com")
        _wait_process_lines(program, 3)
        alive = program.returncode() is None
    finally:
        status = program.stop()
        net.stop()
    return {"lines": _texts(program), "alive": alive, "status": status,
            "value": net.Dnspod.records("example.com")[0]["value"]}


def _run_limited(config, limit, timeout=30):
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    proc = subprocess.run([ARGS.binary, "-c", config], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, preexec_fn=limited)
    return proc.returncode, proc.stdout, proc.stderr


def config_beyond_memory():
    """A 64 MiB configuration file under limits from too small to start to ample."""
    directory = os.path.join(_WORKDIR, "bigconfig")
    os.makedirs(directory)
    usable = _config(os.path.join(directory, "usable.ini"), [("example.com", "home")],
                     filler=64 * MiB)
    unusable = _config(os.path.join(directory, "unusable.ini"), [], token=False,
                       filler=64 * MiB)
    banner = subprocess.run([ARGS.binary, "-c", os.path.join(directory, "missing.ini")],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30).stdout
    small = _run_limited(usable, 48 * MiB)  # room to start, not to read the file
    sweep = {mib: _run_limited(unusable, mib * MiB)
             for mib in (8, 16, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256)}
    return {"banner": banner, "small": small, "sweep": sweep}


def downgrade_redirect():
    """The API answers the listing with a 307 to plain http."""
    net, _, config, env = _net("downgrade", [("example.com", "home", "192.0.2.1")])
    host = urllib.parse.urlsplit(ARGS.api_base).hostname
    plain = "http://%s%sRecord.List" % (host, urllib.parse.urlsplit(ARGS.api_base).path)
    net.Dnspod.script("example.com", "Record.List",
                      Answer(307, b"", Headers=[("Location", plain)]))
    program = TolvaProcess([ARGS.binary], config, env)
    try:
        _wait_process_lines(program, 1)
    finally:
        program.stop()
        net.stop()
    return {"lines": _texts(program),
            "plain": [(r.Via, r.Url) for r in net.requests() if r.Via != "tunnel"],
            "token": [r.Url for r in net.requests()
                      if r.Via != "tunnel" and TOKEN_TEXT.encode() in r.Body]}


def _allow_cores():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def _exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def _cores(directory):
    return sorted(f for f in os.listdir(directory) if f.startswith("core"))


def core_dump():
    """SIGQUIT, which dumps core by default, to the running program and to a
    program that may dump, each in a folder of its own, core files allowed."""
    net, directory, config, env = _net("core", [("example.com", "home", A1)])
    mine, other = os.path.join(directory, "tolva"), os.path.join(directory, "sleep")
    os.makedirs(mine)
    os.makedirs(other)
    program = TolvaProcess([ARGS.binary], config, env, cwd=mine, preexec_fn=_allow_cores)
    try:
        _wait_process_lines(program, 1)  # running, the token in its memory
        os.kill(program.Pid, signal.SIGQUIT)
        deadline = time.monotonic() + 30
        while program.returncode() is None and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        status = program.stop()
        net.stop()
    sleep = os.path.realpath(shutil.which("sleep"))
    control = subprocess.Popen([sleep, "60"], cwd=other,
                               preexec_fn=_allow_cores, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The signal must find sleep itself, not the child on its way there (on a
    # loaded machine that may take a while): a child that has not yet changed
    # folder would dump its core elsewhere.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and _exe(control.pid) != sleep:
        time.sleep(0.01)
    control.send_signal(signal.SIGQUIT)
    control.wait(30)
    return {"status": status, "cores": _cores(mine), "control": _cores(other)}


SCENARIOS = [closed_streams, stuck_stderr, answer_beyond_memory, config_beyond_memory,
             downgrade_redirect, core_dump]


def setUpModule():
    global _WORKDIR, _CA
    _WORKDIR = tempfile.mkdtemp(prefix="tolva-hardening-")
    _CA = FakeCa(os.path.join(_WORKDIR, "ca"))

    def run(scenario):
        try:
            RESULTS[scenario.__name__] = scenario()
        except Exception:  # reported by the scenario's test
            RESULTS[scenario.__name__] = traceback.format_exc()

    threads = [threading.Thread(target=run, args=(s,), name=s.__name__) for s in SCENARIOS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()  # every wait in a scenario has a deadline


def tearDownModule():
    if _WORKDIR:
        shutil.rmtree(_WORKDIR, ignore_errors=True)


class Hardening(unittest.TestCase):
    maxDiff = None

    def result(self, name):
        r = RESULTS[name]
        if isinstance(r, str):
            self.fail(r)
        return r

    def test_closed_standard_streams_carry_nothing_into_a_connection(self):
        r = self.result("closed_streams")
        self.assertTrue(r["alive"])
        self.assertEqual(r["services"], [("echo", None), ("dnspod", "Record.List"),
                                         ("dnspod", "Record.Ddns"), ("echo", None)])
        self.assertEqual((r["errors"], r["tls"]), ([], []))
        self.assertEqual(r["value"], A1)
        # Which of its sockets would take the numbers depends on libcurl's
        # order of opening them; none does.
        self.assertEqual(r["standard"], ["/dev/null"] * 3)

    def test_a_stuck_standard_error_holds_no_cycle(self):
        r = self.result("stuck_stderr")
        self.assertLessEqual(r["threads"], 4)
        self.assertEqual(r["updates"], 1)  # published once, never walked again
        self.assertIn(same(A1), r["later"])

    def test_an_answer_beyond_memory_fails_its_record_and_the_next_cycle_succeeds(self):
        r = self.result("answer_beyond_memory")
        self.assertEqual(r["lines"], [ok(A1, "home", "example.com"),
                                      failed(A2, "home", "example.com"),
                                      ok(A2, "home", "example.com")])
        self.assertTrue(r["alive"], "exit status %r" % r["status"])
        self.assertEqual(r["value"], A2)

    def test_a_configuration_beyond_memory_is_an_unusable_one(self):
        r = self.result("config_beyond_memory")
        status, out, err = r["small"]
        # As for a missing file: the banner, nothing else, status 0.
        self.assertEqual((status, out, err), (0, r["banner"], b""))
        for mib, (status, out, err) in r["sweep"].items():
            with self.subTest(limit_mib=mib):
                # Too little to load the program's libraries (127), out of
                # memory during start-up (1), or a quiet end: never a signal.
                self.assertIn(status, (0, 1, 127), err[-300:])
                if status == 0:
                    self.assertEqual(err, b"")
        self.assertEqual(r["sweep"][256][0], 0)

    def test_a_redirect_to_plain_http_never_carries_the_token(self):
        r = self.result("downgrade_redirect")
        self.assertEqual(r["lines"], [failed(A1, "home", "example.com")])
        self.assertEqual((r["plain"], r["token"]), ([], []))

    def test_the_running_program_leaves_no_core_dump(self):
        r = self.result("core_dump")
        if r["control"] == []:
            self.skipTest("this machine writes no core files (kernel.core_pattern); "
                          "the check needs a program that dumps to compare with")
        self.assertEqual(r["status"], -signal.SIGQUIT)
        self.assertEqual(r["cores"], [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description="The tolva program under hostile conditions.")
    parser.add_argument("--binary", required=True, help="the built tolva program")
    parser.add_argument("--echo-url", required=True, help="its PublicIpEchoUrl")
    parser.add_argument("--api-base", required=True, help="its DnspodApiBase")
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    if not os.access(ARGS.binary, os.X_OK):
        parser.error("not an executable program: " + ARGS.binary)
    isolate(__file__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
