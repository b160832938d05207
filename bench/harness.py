"""What every bench harness sets up: a folder, the test CA and the roots the
programs trust, a fake network and a configuration for each program, and the
readings of /proc and of strace's traces that the figures come from.

The fakes are the end-to-end suite's (tests/e2e: FakeNet, FakeCa,
TolvaProcess); importing this module puts that folder on the path. A Bench
owns its folder and removes it on leaving; everything else here is a plain
function. Nothing here starts a thread of its own; a Subject's fake network
serves from its own threads, as FakeNet does.
"""

import argparse
import collections
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))
from fake_ca import FakeCa  # noqa: E402
from fakenet import FakeNet  # noqa: E402
from tolva_process import TolvaProcess, proxy_environment  # noqa: E402,F401

TOKEN_ID, TOKEN_TEXT = "10001", "bench0token0not0a0secret"
LOGIN = TOKEN_ID + "," + TOKEN_TEXT
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
SUCCEEDED, UNCHANGED = "刷新成功", "没有变化"  # the ends of a walk's log lines
RECORDS = [("example.com", "home"), ("example.com", "nas")]  # a Subject's, unless given
_STOP_GRACE = 5  # seconds between SIGTERM and SIGKILL
_libc = ctypes.CDLL(None, use_errno=True)


def arguments(doc, before=True, roots=True):
    """A parser with what every harness takes: the program (--tolva, and
    --before, another build of it), the URLs it was built with, what it
    trusts (--roots) and where the figures go (--json)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--tolva", required=True)
    if before:
        parser.add_argument("--before")
    parser.add_argument("--echo-url", required=True)
    parser.add_argument("--api-base", required=True)
    if roots:
        parser.add_argument("--roots", choices=("test", "system"), default="system")
    parser.add_argument("--json")
    return parser


class Bench:
    """A folder of its own (removed on leaving), the test CA in it, and CaFile,
    what the programs trust: the CA alone ("test"), or the system's roots with
    it ("system"), so that every new TLS connection pays for reading them as
    on a deployed machine."""

    def __init__(self, prefix, roots="test"):
        self.Dir = tempfile.mkdtemp(prefix=prefix)
        self.Ca = FakeCa(os.path.join(self.Dir, "ca"))
        self.CaFile = self.Ca.CaFile
        if roots == "system":
            self.CaFile = os.path.join(self.Dir, "roots.pem")
            with open(SYSTEM_ROOTS, encoding="ascii") as system, open(self.Ca.CaFile) as test, \
                    open(self.CaFile, "w", encoding="ascii") as bundle:
                bundle.write(system.read() + test.read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def remove(self):
        shutil.rmtree(self.Dir, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.Dir, name)
        os.makedirs(path)
        return path

    def net(self, args, directory, records=(), echo="203.0.113.7", echo6=None):
        """A fake network (not started) holding `records`, each (domain, prefix,
        value[, type]), whose echo services answer `echo` and `echo6`."""
        net = FakeNet(args.echo_url, args.api_base, directory, loginToken=LOGIN, ca=self.Ca,
                      echo6Url=getattr(args, "echo6_url", None))
        for record in records:
            net.Dnspod.add_record(*record)
        net.Echo.answer(echo)
        if echo6 is not None:
            net.Echo6.answer(echo6)
        return net

    def environment(self, net, tz="UTC"):
        """The environment of a program that may reach nothing but `net`."""
        env = proxy_environment(net.ProxyUrl, self.CaFile, tz)
        env.pop("CURL_CA_BUNDLE", None)  # the curl tool would prefer it to SSL_CERT_FILE
        return env


def write_config(path, records, common=""):
    """A configuration at `path` with the token, the `common` lines, and one
    section per record, each (domain, prefix[, type])."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("[common]\nid = %s\ntoken = %s\n%s" % (TOKEN_ID, TOKEN_TEXT, common))
        for i, (domain, prefix, *type_) in enumerate(records):
            f.write("\n[domain<r%d>]\ndomain = %s\nprefix = %s\n" % (i, domain, prefix))
            f.write("".join("type = %s\n" % t for t in type_))
    return path


class Subject:
    """One program under measurement with a fake network of its own, its
    output in files of its folder. The fake DNSPod holds `records` (domain,
    prefix), each at an old address, and an MX record; the echo answers
    203.0.113.7, so the first cycle re-points every record."""

    def __init__(self, bench, args, name, argv, records=RECORDS, extraEnv=None):
        self.Name, self.argv = name, argv
        self.dir = bench.folder(name)
        self.Net = bench.net(args, self.dir, [(d, p, "192.0.2.1") for d, p in records] +
                             [("example.com", "@", "mx.example.com", "MX")])
        self.bench, self.extraEnv = bench, extraEnv or {}
        self.Samples, self.Final = {}, {}

    def start(self):
        self.Net.start()
        env = self.bench.environment(self.Net)  # the proxy's port is known once it listens
        env.update(self.extraEnv)
        self.stdout = os.path.join(self.dir, "stdout")
        self.stderr = os.path.join(self.dir, "stderr")
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(self.argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True)
        self.Started = time.monotonic()

    def lookups(self):
        return len(self.Net.requests("echo"))

    def stop(self):
        """Ends the program's process group; its rusage (children included) is kept."""
        if self.proc.returncode is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + _STOP_GRACE
            waited = (0, 0, None)
            while time.monotonic() < deadline:
                waited = os.wait4(self.proc.pid, os.WNOHANG)
                if waited[0] != 0:
                    break
                time.sleep(0.05)
            if waited[0] == 0:
                os.killpg(self.proc.pid, signal.SIGKILL)
                waited = os.wait4(self.proc.pid, 0)
            self.proc.returncode = waited[1]
            usage = waited[2]
            self.Final = {"CpuSecondsAtExit": usage.ru_utime + usage.ru_stime}
        self.Net.stop()
        with open(self.stderr, encoding="utf-8", errors="replace") as f:
            self.LogLines = f.read().splitlines()


def start_staggered(subjects, period):
    """Starts `subjects` a fraction of a period apart, so that no two programs
    tick at the same moment: on two cores, simultaneous ticks contend for the
    kernel's locks, and the spinning shows up as CPU time of whichever waits."""
    for i, s in enumerate(subjects):
        if i > 0:
            time.sleep(period / len(subjects))
        s.start()


def sleep_until(when, clock=time.monotonic):
    while True:
        left = when - clock()
        if left <= 0:
            return
        time.sleep(min(left, 5))


def cpu_clock_seconds(pid):
    """The process CPU clock of `pid` (all its threads, ended ones included)."""
    clock = ctypes.c_int()
    if _libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        return None
    try:
        return time.clock_gettime(clock.value)
    except OSError:
        return None


def status(pid, key):
    """A field of /proc/PID/status in bytes (kB fields) or as counted; None when gone."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                if line.startswith(key + ":"):
                    value = line.split()
                    return int(value[1]) * (1024 if value[-1] == "kB" else 1)
    except (OSError, ValueError):
        pass
    return None


def proc_status(pid):
    """{VmRSSKb, VmHWMKb, RssAnonKb, RssFileKb, RssShmemKb, Threads, Fds,
    MinorFaults, MajorFaults, VoluntarySwitches, InvoluntarySwitches} now;
    what could not be read is left out."""
    figures = {}
    switches = task_switches(pid)
    if switches is not None:
        figures["VoluntarySwitches"], figures["InvoluntarySwitches"] = switches
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                    figures[key + "Kb"] = int(value.split()[0])
                elif key == "Threads":
                    figures["Threads"] = int(value)
        figures["Fds"] = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            fields = f.read().rpartition(")")[2].split()
        # Page faults so far, the ended threads' included: a tick that has to
        # fault pages back in (after the kernel reclaimed them while the
        # program slept) costs more CPU than one that finds them resident.
        figures["MinorFaults"], figures["MajorFaults"] = int(fields[7]), int(fields[9])
    except (OSError, ValueError, IndexError):
        pass
    return figures


def task_ids(pid):
    """The thread IDs `pid` has now, as /proc names them; None when it is gone."""
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None


def task_switches(pid):
    """Context switches of every thread `pid` has now (voluntary, involuntary),
    from /proc/PID/task/*/status; threads that have ended are not counted."""
    voluntary = involuntary = 0
    tids = task_ids(pid)
    if tids is None:
        return None
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid), encoding="ascii") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
        except (OSError, ValueError):
            pass  # the thread ended meanwhile
    return voluntary, involuntary


def traced_pid(tracer, deadline=10):
    """The program a tracer (strace, valgrind) started: the child that has
    become another program (strace forks children of its own first, to probe
    the kernel), within `deadline` seconds; the tracer itself when none has."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with open("/proc/%d/task/%d/children" % (tracer, tracer), encoding="ascii") as f:
                children = [int(c) for c in f.read().split()]
            own = os.readlink("/proc/%d/exe" % tracer)
            for child in children:
                try:
                    if os.readlink("/proc/%d/exe" % child) != own:
                        return child
                except OSError:
                    pass  # gone meanwhile
        except OSError:
            pass
        time.sleep(0.05)
    return tracer


# "PID TIME name(" of a call that begins on the line (whole or <unfinished
# ...>); a resumed call, a signal or an exit does not match.
_STRACE_CALL = re.compile(r"^\d+\s+(\d+\.\d+) (\w+)\(")


def strace_calls(path):
    """(time since the epoch, name, line) of each call that begins in the trace
    at `path`, made with strace -f -ttt."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = _STRACE_CALL.match(line)
            if m:
                yield float(m.group(1)), m.group(2), line


def count_calls(path, start, end):
    """{name: count} of the calls that begin within [start, end)."""
    return dict(collections.Counter(name for at, name, _ in strace_calls(path)
                                    if start <= at < end))


def steady_cpu_ms(samples):
    """CPU per steady tick, ms: from the "first" sample to the "last", over the
    ticks between them; None when a figure is missing."""
    first, last = samples.get("first", {}), samples.get("last", {})
    a, b, cycles = first.get("CpuSeconds"), last.get("CpuSeconds"), last.get("ExpectedCycles")
    if a is None or b is None or not cycles or cycles < 2:
        return None
    return (b - a) / (cycles - 1) * 1000
