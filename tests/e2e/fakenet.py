"""A fake network for running the real tolva program without the internet.

FakeNet is an HTTP proxy on 127.0.0.1 (a free port) that serves everything
itself. It answers CONNECT for any host and port, then terminates TLS with a
certificate for that host from a CA made at test time (the program trusts it
through SSL_CERT_FILE); it also serves absolute-form http requests. It never
opens a connection of its own: whatever the target, the answer comes from a
FakeEcho (one for the IPv4 echo service, one for the IPv6 one) or a
FakeDnspod, chosen by the URLs that the program was built with. Started with
echo6Direct, it serves the IPv6 echo service itself, without the proxy, on
[::1] (Echo6Url), for a program built with that address.

Every request is recorded (method, URL, headers, body, the tunnel it came
through) for a test to inspect while the program runs; wait_for() blocks
until a condition on the records holds or a deadline passes. All public calls
are thread-safe. Run as a script, it serves until it is stopped (see main()).
"""

import dataclasses
import socket
import ssl
import threading
import time
import urllib.parse

from fake_answer import CLOSE, Answer
from fake_ca import FakeCa
import fake_dnspod
import fake_echo
from fake_dnspod import FakeDnspod
from fake_echo import FakeEcho
from http_wire import Connection, WireError

_IDLE_TIMEOUT = 120  # seconds a connection may sit silent; the program's period is 30
_MAX_REQUESTS_PER_CONNECTION = 10000
# How long a connection waits silent after an answer before unasked bytes go out
# on it (see FakeNet.unasked): the program sends the next request of a walk at
# once, so these reach only connections that wait for a later cycle.
_QUIET_BEFORE_UNASKED = 1.0
_TIMED_OUT = b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
UNASKED_MODES = ("answer", "408")


@dataclasses.dataclass
class Tunnel:
    Id: int
    Target: str  # as the CONNECT line named it, "host:port"
    Host: str
    Port: int
    Time: float
    Sni: str = None  # the name the client asked for in its TLS hello
    TlsError: str = None


@dataclasses.dataclass
class Request:
    Seq: int
    Time: float  # time.time() when the request had arrived whole
    Mono: float  # time.monotonic() of the same moment
    Via: str  # "tunnel", "absolute" (plain http through the proxy), "direct" or "direct6"
    Tunnel: int  # Tunnel.Id, or None
    Method: str
    Url: str
    Headers: list
    Body: bytes
    Service: str  # "echo" (either echo service; see Family), "dnspod" or "unknown"
    Operation: str = None  # for "dnspod": "Record.List", "Record.Ddns", ...
    Outcome: object = None  # the status sent, "close", or None while unanswered
    Family: int = None  # for "echo": 4 for the IPv4 echo service, 6 for the IPv6 one

    def header(self, name):
        """The first value of header `name` (any letter case), or None."""
        return next((v for k, v in self.Headers if k.lower() == name.lower()), None)

    def form(self):
        return dict(urllib.parse.parse_qsl(self.Body.decode("latin-1"), keep_blank_values=True))


def _split_url(url):
    parts = urllib.parse.urlsplit(url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    return parts.scheme, (parts.hostname or "").lower(), port, path


def _split_authority(authority):
    """("host", port) from "host:port" or "[v6]:port"; port 0 when unusable."""
    host, _, port = authority.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host.lower(), int(port) if port.isdigit() else 0


class FakeNet:
    def __init__(self, echoUrl, apiBase, directory, loginToken=None, ca=None, echo6Url=None):
        self.Echo = FakeEcho()
        self.Echo6 = FakeEcho("2400:cb00:2048::7")
        self._echo6 = _split_url(echo6Url) if echo6Url else None
        self.Dnspod = FakeDnspod(loginToken)
        self._ca = ca or FakeCa(directory)
        self._echo = _split_url(echoUrl)
        self._api = _split_url(apiBase)
        self._cond = threading.Condition()  # guards the lists below and _stopped
        self._requests = []
        self._tunnels = []
        self._connections = set()
        self._protocolErrors = []  # what broke a connection before stop()
        self._unasked = {}  # service -> mode, for the answers sent from now on
        self._unaskedSent = []  # (service, mode) of what went out, in order
        self._stopped = False
        self._listener = None
        self._listener6 = None
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(self._ca.certificate("localhost"), self._ca.LeafKey)
        self._context.set_alpn_protocols(["http/1.1"])
        self._context.sni_callback = self._on_sni
        self.Port = 0
        self.Port6 = 0

    @property
    def CaFile(self):
        return self._ca.CaFile

    @property
    def ProxyUrl(self):
        return "http://127.0.0.1:%d" % self.Port

    @property
    def Echo6Url(self):
        """Where the IPv6 echo service answers without the proxy, or None."""
        return "http://[::1]:%d/" % self.Port6 if self._listener6 else None

    def start(self, echo6Direct=False):
        """echo6Direct: serve the IPv6 echo service on [::1] (raises OSError where
        there is no IPv6 loopback) instead of at the echo6Url given."""
        hosts = [self._echo[1], self._api[1]] + ([self._echo6[1]] if self._echo6 else [])
        for host in hosts:  # issued now, not during the first cycle
            self._ca.server_context(host)
        if echo6Direct:
            self._listener6 = socket.create_server(("::1", 0), family=socket.AF_INET6)
            self.Port6 = self._listener6.getsockname()[1]
            self._echo6 = ("http", "::1", self.Port6, "/")
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.Port = self._listener.getsockname()[1]
        for listener, direct6 in ((self._listener, False), (self._listener6, True)):
            if listener is not None:
                threading.Thread(target=self._accept, args=(listener, direct6),
                                 name="fakenet-accept", daemon=True).start()
        return self

    def stop(self):
        with self._cond:
            self._stopped = True
            connections = list(self._connections)
        for listener in (self._listener, self._listener6):
            if listener is not None:
                listener.close()
        for conn in connections:
            conn.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def requests(self, service=None):
        with self._cond:
            return [dataclasses.replace(r) for r in self._requests
                    if service is None or r.Service == service]

    def tunnels(self):
        with self._cond:
            return [dataclasses.replace(t) for t in self._tunnels]

    def protocol_errors(self):
        """What broke connections while the net ran: bytes that were no HTTP or no
        TLS, a failed write, a reset."""
        with self._cond:
            return list(self._protocolErrors)

    def unasked(self, service, mode):
        """After each answer of `service` ("echo" or "dnspod") from now on, once the
        connection has been quiet for a second, send what no request asked for, as
        servers and load balancers do on connections kept alive: in mode "answer"
        another answer of that service, in mode "408" a 408 and then the close.
        None stops it."""
        if mode is not None and mode not in UNASKED_MODES:
            raise ValueError("unknown unasked mode: " + mode)
        with self._cond:
            self._unasked[service] = mode

    def unasked_sent(self):
        """(service, mode) of every unasked answer sent, in order."""
        with self._cond:
            return list(self._unaskedSent)

    def wait_for(self, predicate, timeout):
        """True once predicate(self) holds; False when `timeout` seconds pass first."""
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self), timeout)

    def _accept(self, listener, direct6):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return  # the listener was closed by stop()
            sock.settimeout(_IDLE_TIMEOUT)
            conn = Connection(sock)
            with self._cond:
                if self._stopped:
                    conn.close()
                    return
                self._connections.add(conn)
            threading.Thread(target=self._serve, args=(conn, direct6), daemon=True).start()

    def _serve(self, conn, direct6):
        tunnel = None
        try:
            for _ in range(_MAX_REQUESTS_PER_CONNECTION):
                head = conn.read_request()
                if head is None:
                    return
                method, target, _, headers = head
                if method == "CONNECT" and tunnel is None:
                    tunnel = self._open_tunnel(conn, target)
                    if tunnel is None:
                        return
                    continue
                if self._exchange(conn, tunnel, method, target, head[2], headers,
                                  direct6) is CLOSE:
                    return
        except (WireError, ssl.SSLError, OSError) as e:
            with self._cond:
                if not self._stopped:
                    self._protocolErrors.append("%s: %s" % (type(e).__name__, e))
            return
        finally:
            with self._cond:
                self._connections.discard(conn)
            conn.close()

    def _open_tunnel(self, conn, target):
        host, port = _split_authority(target)
        with self._cond:
            tunnel = Tunnel(len(self._tunnels) + 1, target, host, port, time.time())
            self._tunnels.append(tunnel)
            self._cond.notify_all()
        if not host or not port or conn.pending():
            conn.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return None
        conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tls = self._context.wrap_socket(conn.sock, server_side=True,
                                        do_handshake_on_connect=False)
        tls.fakenetTunnel = tunnel
        conn.sock = tls
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            with self._cond:
                tunnel.TlsError = str(e)
                self._cond.notify_all()
            return None
        return tunnel

    def _on_sni(self, tls, serverName, _context):
        tunnel = tls.fakenetTunnel
        with self._cond:
            tunnel.Sni = serverName
        tls.context = self._ca.server_context(serverName or tunnel.Host)

    def _exchange(self, conn, tunnel, method, target, version, headers, direct6):
        """Reads one request's body, answers it; CLOSE when the connection must end."""
        if tunnel is not None:
            via, scheme, host, port, path = "tunnel", "https", tunnel.Host, tunnel.Port, target
        elif direct6:
            via, scheme, host, port, path = "direct6", "http", "::1", self.Port6, target
        elif target.startswith(("http://", "https://")):
            via = "absolute"
            scheme, host, port, path = _split_url(target)
        else:
            via, scheme, port, path = "direct", "http", self.Port, target
            host = "127.0.0.1"
        if (next((v for k, v in headers if k.lower() == "expect"), "").lower()
                == "100-continue"):
            conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = conn.read_body(headers)
        if via == "direct" and path.startswith("/_fakenet/"):
            answer = self._control(method, path, body)
            conn.send_answer(answer, headers)
            return answer
        default = 443 if scheme == "https" else 80
        url = "%s://%s%s%s" % (scheme, "[%s]" % host if ":" in host else host,
                               "" if port == default else ":%d" % port, path)
        service, operation, answer = "unknown", None, Answer(404, b"no such service\n")
        family = None
        if via == "direct":
            answer = Answer(400, b"this is a proxy\n")
        elif (scheme, host, port, path) == self._echo6:
            service, family, answer = "echo", 6, self.Echo6.handle(method)
        elif (scheme, host, port, path) == self._echo:
            service, family, answer = "echo", 4, self.Echo.handle(method)
        elif (scheme, host, port) == self._api[:3] and path.startswith(self._api[3]):
            service, operation = "dnspod", path[len(self._api[3]):]
            answer = (self.Dnspod.handle(operation, body) if method == "POST"
                      else Answer(404, b"POST only\n"))
        with self._cond:
            record = Request(len(self._requests) + 1, time.time(), time.monotonic(), via,
                             tunnel.Id if tunnel else None, method, url, headers, body,
                             service, operation, Family=family)
            self._requests.append(record)
            unasked = self._unasked.get(service)
        close = answer is CLOSE or version == "HTTP/1.0" or (
            next((v for k, v in headers if k.lower() == "connection"), "").lower() == "close")
        try:
            if answer is not CLOSE:
                conn.send_answer(answer, headers, close=close)
        finally:
            with self._cond:
                record.Outcome = "close" if answer is CLOSE else answer.Status
                self._cond.notify_all()
        if close:
            return CLOSE
        if unasked is not None and conn.quiet_for(_QUIET_BEFORE_UNASKED):
            if unasked == "408":
                conn.send(_TIMED_OUT)
            else:
                stray = {"echo": fake_echo, "dnspod": fake_dnspod}[service].stray_answer()
                conn.send_answer(stray, headers)
            with self._cond:
                self._unaskedSent.append((service, unasked))
                self._cond.notify_all()
            if unasked == "408":
                return CLOSE
        return answer

    def _control(self, method, path, body):
        """Lets a script drive a fake network that runs as its own process."""
        if method == "POST" and path == "/_fakenet/echo":
            self.Echo.answer(body)
        elif method == "POST" and path == "/_fakenet/echo6":
            self.Echo6.answer(body)
        elif method == "POST" and path == "/_fakenet/echo-fail":
            try:
                self.Echo.fail(body.decode("ascii", "replace").strip())
            except ValueError as e:
                return Answer(400, str(e).encode())
        elif method == "GET" and path == "/_fakenet/summary":
            return Answer(200, (self.summary() + "\n").encode())
        else:
            return Answer(404, b"unknown control\n")
        return Answer(200, b"ok\n")

    def summary(self):
        """One line on what the fakes received."""
        requests = self.requests()
        api = [r for r in requests if r.Service == "dnspod"]
        updates = {}
        for domain, name, value in self.Dnspod.updates():
            updates.setdefault(name + "." + domain, []).append(value)
        changes = "; ".join("%s -> %s" % (name, ", ".join(values))
                            for name, values in updates.items())
        stray = sum(r.Via == "direct" or r.Service == "unknown" for r in requests)
        lookups = [sum(r.Family == f for r in requests) for f in (4, 6)]
        direct6 = sum(r.Via == "direct6" for r in requests)
        tunnels = len(self.tunnels())
        return ("fake DNSPod received %d requests (%d Record.List, %d Record.Ddns, %d Record.Modify%s); "
                "the echo services answered %d IPv4 and %d IPv6 lookups; through the proxy "
                "(%d tunnel%s)%s%s"
                % (len(api), sum(r.Operation == "Record.List" for r in api),
                   sum(r.Operation == "Record.Ddns" for r in api),
                   sum(r.Operation == "Record.Modify" for r in api),
                   ": " + changes if changes else "", lookups[0], lookups[1],
                   tunnels, "" if tunnels == 1 else "s",
                   ", except %d lookup%s on [::1] without it" % (direct6, "" if direct6 == 1 else "s")
                   if direct6 else "",
                   "; %d stray requests" % stray if stray else ""))

def main(argv=None):
    """Serves a fake network until SIGTERM, SIGINT or --lifetime seconds.

    Once listening it writes a JSON object {"proxy": URL, "ca": PATH} to
    --ready-file, with "echo6": URL as well under --echo6-direct. A script
    changes the echo answer with a POST of the new body to <proxy>/_fakenet/echo
    (<proxy>/_fakenet/echo6 for the IPv6 one) and reads summary() from
    <proxy>/_fakenet/summary.
    """
    import argparse
    import json
    import os
    import signal
    import sys

    parser = argparse.ArgumentParser(description=main.__doc__.splitlines()[0])
    parser.add_argument("--echo-url", required=True)
    parser.add_argument("--api-base", required=True)
    parser.add_argument("--dir", required=True, help="where the test CA goes")
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--login-token", help='the only "<id>,<token>" accepted')
    parser.add_argument("--echo6-url", help="the IPv6 echo service, served through the proxy")
    parser.add_argument("--echo6-direct", action="store_true",
                        help="serve the IPv6 echo service on [::1] instead, without the proxy")
    parser.add_argument("--address", default="203.0.113.7", help="first echo answer")
    parser.add_argument("--address6", default="2400:cb00:2048::7",
                        help="first IPv6 echo answer")
    parser.add_argument("--record", action="append", default=[], metavar="DOMAIN,NAME,VALUE",
                        help="an A record of the fake DNSPod; may be repeated")
    parser.add_argument("--record6", action="append", default=[], metavar="DOMAIN,NAME,VALUE",
                        help="an AAAA record of the fake DNSPod; may be repeated")
    parser.add_argument("--lifetime", type=float, default=900, help="seconds, then exit")
    args = parser.parse_args(argv)

    net = FakeNet(args.echo_url, args.api_base, args.dir, args.login_token,
                  echo6Url=args.echo6_url)
    net.Echo.answer(args.address)
    net.Echo6.answer(args.address6)
    for type_, entries in (("A", args.record), ("AAAA", args.record6)):
        for entry in entries:
            domain, name, value = entry.split(",", 2)
            net.Dnspod.add_record(domain, name, value, type_)
    # Blocked before any thread starts, so that only the wait below takes them.
    # A blocked signal is delivered even when ignored, so SIGINT counts only if
    # it was not ignored already (as for a background job of a script).
    stops = {signal.SIGTERM}
    if signal.getsignal(signal.SIGINT) != signal.SIG_IGN:
        stops.add(signal.SIGINT)
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    try:
        net.start(echo6Direct=args.echo6_direct)
    except OSError as e:  # no IPv6 loopback: the proxy serves the IPv6 echo service too
        if not args.echo6_direct:
            raise
        print("fakenet: cannot listen on [::1] (%s); the IPv6 echo service is served through "
              "the proxy" % e, file=sys.stderr)
        net.start()
    ready = {"proxy": net.ProxyUrl, "ca": net.CaFile}
    if net.Echo6Url:
        ready["echo6"] = net.Echo6Url
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ready, f)
    os.replace(tmp, args.ready_file)
    signal.sigtimedwait(stops, args.lifetime)
    net.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
