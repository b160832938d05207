"""A stateful fake of the DNSPod API: Record.List, Record.Ddns and Record.Modify.

It holds records per domain, answers in the JSON shape of the real service
(with the members the program ignores, numbers and arrays among them), and an
update really changes the stored value, so the next listing shows it. A test
can make one domain fail: a status code other than "1", a body that is not
JSON, or a hang-up. Thread-safe: one lock guards all state.

The answers that the unit tests and the fuzz seeds share come from
tests/data/dnspod: the listing's envelope (its records and the domain's name
and counts filled in), the update answers and the fixed failures, each stamped
with the time of the answer. Checks of a request and their codes are here.
"""

import copy
import ipaddress
import json
import os
import threading
import time
import urllib.parse

from fake_answer import CLOSE, Answer

FAILURE_MODES = ("code", "json", "close")
OPERATIONS = ("Record.List", "Record.Ddns", "Record.Modify")


def _read_shared():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "dnspod")
    shared = {}
    for name in os.listdir(folder):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), "rb") as f:
                shared[name[:-len(".json")]] = f.read()
    return shared


_SHARED = _read_shared()  # name without ".json" -> the file's bytes


def _shared(name):
    """The shared answer `name` as a document, stamped now."""
    document = json.loads(_SHARED[name])
    document["status"]["created_at"] = _now()
    return document


def _now():
    return time.strftime("%Y-%m-%d %H:%M:%S")


def _status(code, message):
    return {"code": code, "message": message, "created_at": _now()}


def _json(document):
    return Answer(200, json.dumps(document, ensure_ascii=False).encode(),
                  "application/json; charset=utf-8", Compressible=True)


def stray_answer():
    """An answer that no request asked for (see FakeNet.unasked): a failed login."""
    return _json(_shared("bad_login"))


class FakeDnspod:
    """`login_token` is the only "<id>,<token>" accepted; None accepts any."""

    def __init__(self, login_token=None):
        self._lock = threading.Lock()  # guards everything below
        self._token = login_token
        self._domains = {}  # domain -> list of record dicts, in listing order
        self._failures = {}  # (domain, operation) -> mode
        self._scripted = {}  # (domain, operation) -> the Answer to give instead
        self._nextId = 16894439
        self._updates = []  # (domain, name, value) of every update made

    def add_record(self, domain, name, value, type_="A", line="默认"):
        """Adds a record and returns its id (a text, as the API gives ids)."""
        with self._lock:
            recordId = str(self._nextId)
            self._nextId += 1
            self._domains.setdefault(domain, []).append({
                "id": recordId, "ttl": "600", "value": value, "enabled": "1",
                "status": "enable", "updated_on": _now(), "name": name, "line": line,
                "line_id": "0", "type": type_, "weight": None, "monitor_status": "",
                "remark": "", "use_aqb": "no", "mx": "10" if type_ == "MX" else "0"})
            return recordId

    def records(self, domain):
        """A copy of the domain's records as they stand now."""
        with self._lock:
            return copy.deepcopy(self._domains.get(domain, []))

    def value(self, domain, recordId):
        for record in self.records(domain):
            if record["id"] == recordId:
                return record["value"]
        return None

    def updates(self):
        """(domain, name, value) of every update made, oldest first."""
        with self._lock:
            return list(self._updates)

    def fail(self, domain, mode, operation=None):
        """Fails requests about `domain` in `mode`: both operations, or only `operation`."""
        if mode not in FAILURE_MODES:
            raise ValueError("unknown DNSPod failure mode: " + mode)
        with self._lock:
            for op in (operation,) if operation else OPERATIONS:
                self._failures[(domain, op)] = mode

    def heal(self, domain):
        with self._lock:
            for op in OPERATIONS:
                self._failures.pop((domain, op), None)
                self._scripted.pop((domain, op), None)

    def script(self, domain, operation, answer):
        """Answers `operation` about `domain` with `answer` until heal(domain)."""
        with self._lock:
            self._scripted[(domain, operation)] = answer

    def handle(self, operation, body):
        """The answer to a form POST of `body` (bytes) to `operation`."""
        try:
            pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True,
                                           strict_parsing=bool(body))
        except (UnicodeDecodeError, ValueError):
            return _json({"status": _status("-99", "参数格式错误")})
        form = dict(pairs)
        if len(form) != len(pairs):
            return _json({"status": _status("-99", "参数重复")})
        with self._lock:
            scripted = self._scripted.get((form.get("domain", ""), operation))
            if scripted is not None:
                return scripted
            mode = self._failures.get((form.get("domain", ""), operation))
            if mode == "close":
                return CLOSE
            if mode == "json":
                return Answer(200, _SHARED["truncated"], "application/json; charset=utf-8")
            if mode == "code":
                return _json(_shared("banned"))
            if self._token is not None and form.get("login_token") != self._token:
                return _json(_shared("bad_login"))
            if form.get("format") != "json":
                return Answer(200, b"<?xml version=\"1.0\"?><dnspod><status><code>-99</code>"
                                   b"</status></dnspod>", "text/xml")
            if operation == "Record.List":
                return self._list(form)
            if operation == "Record.Ddns":
                return self._ddns(form)
            if operation == "Record.Modify":
                return self._modify(form)
        return Answer(404, b"<html><body>404 Not Found</body></html>", "text/html")

    def _list(self, form):
        domain = form.get("domain", "")
        if domain not in self._domains:
            return _json(_shared("domain_missing"))
        records = self._domains[domain]
        if not records:
            return _json(_shared("list_empty"))
        count = str(len(records))
        listing = _shared("list_ok")
        listing["domain"].update(name=domain, punycode=domain)
        listing["info"] = {"sub_domains": count, "record_total": count, "records_num": count}
        listing["records"] = copy.deepcopy(records)
        return _json(listing)

    def _target(self, form, more):
        """The record an update names, or the service's refusal: a field missing
        (the update's own and `more`), no record of that id, or another line."""
        wanted = ("domain", "record_id", "sub_domain", "record_line", "value") + more
        if any(not form.get(key) for key in wanted):
            return None, _json({"status": _status("-99", "缺少参数")})
        record = next((r for r in self._domains.get(form["domain"], [])
                       if r["id"] == form["record_id"]), None)
        if record is None:
            return None, _json(_shared("record_missing"))
        if form["record_line"] != record["line"]:
            return None, _json({"status": _status("17", "记录线路错误")})
        return record, None

    def _ddns(self, form):
        record, refusal = self._target(form, ())
        if refusal:
            return refusal
        try:
            ipaddress.IPv4Address(form["value"])
        except ValueError:
            return _json({"status": _status("7", "记录值不是有效的IP")})
        record.update(value=form["value"], name=form["sub_domain"], updated_on=_now())
        self._updates.append((form["domain"], record["name"], record["value"]))
        answer = _shared("ddns_ok")
        answer["record"].update(id=int(record["id"]), name=record["name"], value=record["value"])
        return _json(answer)

    def _modify(self, form):
        """Record.Modify as documented: the record's whole state, "status" defaulting
        to "enable" when left out, the value checked against the record's type."""
        record, refusal = self._target(form, ("record_type",))
        if refusal:
            return refusal
        if form["record_type"] != record["type"]:
            return _json({"status": _status("27", "记录类型错误")})
        status = form.get("status", "enable")
        ttl = form.get("ttl", record["ttl"])
        if status not in ("enable", "disable"):
            return _json({"status": _status("-99", "状态错误")})
        if not ttl.isdigit() or not 1 <= int(ttl) <= 604800:
            return _json({"status": _status("32", "TTL超出范围")})
        try:
            parsed = ipaddress.ip_address(form["value"])
        except ValueError:
            parsed = None
        if parsed is None or parsed.version != (6 if record["type"] == "AAAA" else 4):
            return _json({"status": _status("34", "记录值不正确")})
        record.update(value=form["value"], name=form["sub_domain"], ttl=ttl,
                      enabled="1" if status == "enable" else "0", status=status,
                      updated_on=_now())
        self._updates.append((form["domain"], record["name"], record["value"]))
        answer = _shared("modify_ok")
        answer["record"].update(id=int(record["id"]), name=record["name"], value=record["value"],
                                status=status)
        return _json(answer)
