"""A fake address-echo service whose answer a test changes while the program runs.

Thread-safe: the proxy's connection threads call handle() while a test calls
answer() or fail().
"""

import threading

from fake_answer import CLOSE, Answer

# Ways the echo service can fail, each of them one that a real one shows.
_FAILURES = {
    "html": lambda: Answer(200, b"<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
                                b"<body><h1>It works!</h1></body></html>\n",
                           "text/html; charset=utf-8"),
    "garbage500": lambda: Answer(500, b"\x00\xffupstream \x1b[0mexploded\r\n%%%"),
    "close": lambda: CLOSE,
}
FAILURE_MODES = tuple(_FAILURES)

# The address in an answer that no lookup asked for (see FakeNet.unasked).
STRAY_ADDRESS = "192.0.2.66"


def stray_answer():
    return Answer(200, STRAY_ADDRESS.encode())


class FakeEcho:
    def __init__(self, body="203.0.113.7"):
        self._lock = threading.Lock()  # guards _body and _failure
        self._body = body
        self._failure = None

    def answer(self, body):
        """From now on answer every lookup with `body`, sent as given (str or bytes)."""
        with self._lock:
            self._body = body
            self._failure = None

    def fail(self, mode):
        """From now on fail every lookup in `mode`, one of FAILURE_MODES."""
        if mode not in _FAILURES:
            raise ValueError("unknown echo failure mode: " + mode)
        with self._lock:
            self._failure = mode

    def handle(self, method):
        with self._lock:
            body, failure = self._body, self._failure
        if failure is not None:
            return _FAILURES[failure]()
        if method != "GET":
            return Answer(400, b"GET only\n")
        return Answer(200, body.encode() if isinstance(body, str) else body)
