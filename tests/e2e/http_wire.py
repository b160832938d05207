"""HTTP/1.1 on one connection, server side: read requests, write answers.

Just what a proxy and the fakes behind it need: request heads, Content-Length
and chunked bodies, persistent connections, and gzip for clients that ask.
Every read has the socket's own time-out; sizes are bounded.
"""

import gzip
import select
import socket
import ssl

from fake_answer import REASONS

_HEAD_LIMIT = 64 * 1024
_BODY_LIMIT = 4 * 1024 * 1024


class WireError(Exception):
    """The peer broke HTTP, went silent, or hung up mid-request."""


class Connection:
    """A socket with a read buffer. `sock` may be replaced by its TLS wrapper."""

    def __init__(self, sock):
        self.sock = sock
        self._buffer = b""

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (OSError, socket.timeout) as e:
            raise WireError("read failed: %s" % e) from e
        if not chunk:
            raise WireError("peer closed")
        self._buffer += chunk

    def _read_until(self, marker, limit):
        while marker not in self._buffer:
            if len(self._buffer) > limit:
                raise WireError("too long")
            self._fill()
        index = self._buffer.index(marker) + len(marker)
        data, self._buffer = self._buffer[:index], self._buffer[index:]
        return data

    def _read_exact(self, count):
        while len(self._buffer) < count:
            self._fill()
        data, self._buffer = self._buffer[:count], self._buffer[count:]
        return data

    def pending(self):
        """Bytes read from the socket and not yet used."""
        return len(self._buffer)

    def quiet_for(self, seconds):
        """True when the peer sends nothing more for `seconds`."""
        if self._buffer or (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
            return False
        readable, _, _ = select.select([self.sock], [], [], seconds)
        return not readable

    def read_request(self):
        """(method, target, version, headers) or None when the peer closed between requests.

        headers is a list of (name, value) in the order sent.
        """
        try:
            while self._buffer.startswith(b"\r\n"):  # tolerated before a request line
                self._buffer = self._buffer[2:]
            head = self._read_until(b"\r\n\r\n", _HEAD_LIMIT)
        except WireError:
            if not self._buffer:
                return None
            raise
        lines = head[:-4].decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            raise WireError("bad request line: %r" % lines[0])
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep or not name or name != name.strip():
                raise WireError("bad header line: %r" % line)
            headers.append((name, value.strip()))
        return parts[0], parts[1], parts[2], headers

    def read_body(self, headers):
        """The body that the request's headers announce, de-chunked."""
        names = {k.lower(): v for k, v in headers}
        if "chunked" in names.get("transfer-encoding", "").lower():
            body = b""
            for _ in range(_BODY_LIMIT):
                sizeLine = self._read_until(b"\r\n", 1024).split(b";")[0].strip()
                try:
                    size = int(sizeLine, 16)
                except ValueError as e:
                    raise WireError("bad chunk size: %r" % sizeLine) from e
                if size == 0:
                    while self._read_until(b"\r\n", _HEAD_LIMIT) != b"\r\n":
                        pass  # trailer fields, not used
                    return body
                if len(body) + size > _BODY_LIMIT:
                    raise WireError("body too long")
                body += self._read_exact(size)
                self._read_exact(2)
            raise WireError("too many chunks")
        length = names.get("content-length", "0")
        if not length.isdigit() or int(length) > _BODY_LIMIT:
            raise WireError("bad Content-Length: %r" % length)
        return self._read_exact(int(length))

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise WireError("write failed: %s" % e) from e

    def send_answer(self, answer, requestHeaders, close=False):
        body = answer.Body
        headers = [("Content-Type", answer.ContentType), ("Server", "fakenet")] + answer.Headers
        accepted = next((v for k, v in requestHeaders if k.lower() == "accept-encoding"), "")
        if answer.Compressible and "gzip" in accepted.lower():
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        headers.append(("Content-Length", str(len(body))))
        headers.append(("Connection", "close" if close else "keep-alive"))
        head = "HTTP/1.1 %d %s\r\n" % (answer.Status, REASONS.get(answer.Status, "Status"))
        head += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.send(head.encode("utf-8") + body)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
