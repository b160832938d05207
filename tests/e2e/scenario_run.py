"""One run of the real program against its own fake network, driven by a script.

A Scenario owns a FakeNet with the records it was given, a configuration file
and the program's process. run() calls the script, which waits for log lines
or lookups (each wait bounded) and changes the fakes between cycles; then it
stops the program and the fakes, and keeps what was seen for the assertions.
"""

import json
import os
import shutil
import time
import traceback
import urllib.parse

from fakenet import FakeNet
from tolva_process import TolvaProcess, proxy_environment

PERIOD = 30  # the program's, in seconds
PHASE_WAIT = PERIOD + 25  # a cycle's lines come well within this after the last phase
_CYCLE_GAP = 10  # lookups closer together than this belong to one cycle (a retry)

_LIST_KEYS = ["domain", "format", "login_token"]
_UPDATE_KEYS = ["domain", "format", "login_token", "record_id", "record_line", "sub_domain",
                "value"]
_MODIFY_KEYS = ["domain", "format", "login_token", "record_id", "record_line", "record_type",
                "status", "sub_domain", "ttl", "value"]


class Scenario:
    def __init__(self, name, tz, offsetMinutes, records, entries, script, faults=None,
                 onChange=None):
        """records: (domain, name, value, type) for the fake DNSPod, in listing order;
        entries: (domain, prefix) of the configuration, in file order, or
          (domain, prefix, type) for a section with a "type" line;
        script(scenario): drives the run; it raises when a wait runs out;
        faults(net): called before the program starts, to break the fakes;
        onChange: the HOOK_MODE of change_hook.py as the on_change program ("" for
          one that ends at once), or None for no on_change.
        """
        self.Name, self.Tz, self.OffsetMinutes = name, tz, offsetMinutes
        self.records, self.Entries, self.script = records, entries, script
        self.faults = faults
        self.OnChange = onChange
        self.HookPath = self.HookReport = None
        self.Ids = {}  # "prefix.domain" of each A record -> its id
        self.Ids6 = {}  # the same for each AAAA record
        self.Error = None
        self.AliveAtEnd = None
        self.ExitStatus = None

    def start(self, args, workdir, ca, login):
        self.args, self.Login = args, login
        directory = os.path.join(workdir, self.Name)
        os.makedirs(directory)
        self.Net = FakeNet(args.echo_url, args.api_base, directory, loginToken=login, ca=ca,
                           echo6Url=args.echo6_url)
        for domain, name, value, type_ in self.records:
            recordId = self.Net.Dnspod.add_record(domain, name, value, type_)
            ids = {"A": self.Ids, "AAAA": self.Ids6}.get(type_)
            if ids is not None:
                ids.setdefault(name + "." + domain, recordId)
        if self.faults:
            self.faults(self.Net)
        self.Net.start()
        config = os.path.join(directory, "tolva.ini")
        tokenId, tokenText = login.split(",", 1)
        env = proxy_environment(self.Net.ProxyUrl, self.Net.CaFile, self.Tz)
        if self.OnChange is not None:
            self.HookPath = os.path.join(directory, "on change hook")  # a space: no shell splits it
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "change_hook.py"),
                        self.HookPath)
            os.chmod(self.HookPath, 0o755)
            self.HookReport = os.path.join(directory, "runs.jsonl")
            env.update(HOOK_REPORT=self.HookReport, HOOK_MODE=self.OnChange)
        with open(config, "w", encoding="utf-8") as f:
            f.write("[common]\nid = %s\ntoken = %s\n" % (tokenId, tokenText))
            if self.HookPath:
                f.write("on_change = %s\n" % self.HookPath)
            for i, (domain, prefix, *type_) in enumerate(self.Entries):
                f.write("\n[domain<r%d>]\ndomain = %s\nprefix = %s\n" % (i, domain, prefix))
                f.write("".join("type = %s\n" % t for t in type_))
        self.Program = TolvaProcess(args.command, config, env)

    def run(self):
        try:
            self.script(self)
        except Exception:  # reported by the scenario's test, with what was seen
            self.Error = traceback.format_exc()
        finally:
            self.AliveAtEnd = self.Program.returncode() is None
            self.ExitStatus = self.Program.stop()
            self.Net.stop()

    # What a script waits for.
    def wait_lines(self, count):
        if not self.Program.wait_lines(count, PHASE_WAIT):
            raise TimeoutError("waited for %d log lines, got: %r" % (count, self.messages()))

    def wait_lookups(self, count):
        """Until `count` cycles have asked the echo service and been answered."""
        def answered(net):
            starts = _cycle_starts(net.requests())
            return len(starts) >= count and net.requests("echo")[-1].Outcome is not None
        if not self.Net.wait_for(answered, PHASE_WAIT):
            raise TimeoutError("waited for %d lookups, cycles seen: %r" % (count, self.cycles()))

    def wait_runs(self, count):
        """Until the on_change program has started `count` times."""
        if not _wait_until(lambda: len(self.runs()) >= count, PHASE_WAIT):
            raise TimeoutError("waited for %d on_change runs, got: %r" % (count, self.runs()))

    def wait_no_children(self):
        """Until the program has no child process, zombies included (a run may be ending)."""
        if not _wait_until(lambda: not self.children(), 10):
            raise TimeoutError("children left: %r" % self.children())

    def children(self):
        """The program's child processes, zombies included."""
        found = []
        taskDir = "/proc/%d/task" % self.Program.Pid
        for task in os.listdir(taskDir):
            with open(os.path.join(taskDir, task, "children")) as f:
                found += f.read().split()
        return found

    # What the assertions read.
    def runs(self):
        """What each run of the on_change program reported, in order."""
        if not self.HookReport or not os.path.exists(self.HookReport):
            return []
        with open(self.HookReport, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def messages(self):
        """The log lines without their time stamps (a line without one is kept whole)."""
        return [line.Text[20:] if _stamped(line.Text) else "UNSTAMPED " + line.Text
                for line in self.Program.lines()]

    def cycles(self):
        """The requests of each cycle, described; a retry after a hang-up is left out."""
        requests = self.Net.requests()
        starts = set(_cycle_starts(requests))
        cycles, previous = [], None
        for r in requests:
            start = r.Seq in starts or not cycles
            if start:
                cycles.append([])
            retry = (not start and previous.Outcome == "close"
                     and (previous.Service, previous.Operation, previous.Body)
                     == (r.Service, r.Operation, r.Body))
            if not retry:
                cycles[-1].append(self.describe(r))
            previous = r
        return cycles

    def describe(self, r):
        """("lookup",), ("lookup6",), ("list", domain), ("update", domain, id, prefix,
        value) or ("modify", domain, id, prefix, value, status, ttl) for a well-formed
        request; anything else says what was wrong with it."""
        if r.Service == "echo":
            if r.Method != "GET" or r.Body:
                return ("bad lookup", r.Body)
            return ("lookup6",) if r.Family == 6 else ("lookup",)
        if r.Service != "dnspod" or r.Method != "POST":
            return ("stray", r.Method, r.Url)
        form = r.form()
        keys = {"Record.List": _LIST_KEYS, "Record.Ddns": _UPDATE_KEYS,
                "Record.Modify": _MODIFY_KEYS}.get(r.Operation)
        canonical = urllib.parse.urlencode(sorted(form.items()),
                                           quote_via=urllib.parse.quote_plus).encode()
        if (sorted(form) != keys or r.Body != canonical or form["format"] != "json"
                or form["login_token"] != self.Login):
            return ("bad form", r.Operation, r.Body)
        if r.Operation == "Record.List":
            return ("list", form["domain"])
        lines = [x["line"] for x in self.Net.Dnspod.records(form["domain"])
                 if x["id"] == form["record_id"]]
        if lines != [form["record_line"]]:
            return ("bad record_line", r.Body)
        if r.Operation == "Record.Modify":
            if form["record_type"] != "AAAA":
                return ("bad record_type", r.Body)
            return ("modify", form["domain"], form["record_id"], form["sub_domain"], form["value"],
                    form["status"], form["ttl"])
        return ("update", form["domain"], form["record_id"], form["sub_domain"], form["value"])


def _wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _stamped(text):
    return (len(text) > 20 and text[4] == "/" and text[7] == "/" and text[10] == " "
            and text[13] == ":" and text[16] == ":" and text[19] == " ")


def _cycle_starts(requests):
    """Seq of each cycle's first lookup."""
    starts, last = [], None
    for r in requests:
        if r.Service == "echo" and (last is None or r.Mono - last >= _CYCLE_GAP):
            starts.append(r.Seq)
            last = r.Mono
    return starts


def cycle_start_times(requests):
    """time.time() of each cycle's first lookup."""
    starts = set(_cycle_starts(requests))
    return [r.Time for r in requests if r.Seq in starts]
