"""The real tolva program as a child process, its output collected as it comes.

The program never ends by itself, so stop() ends it (SIGTERM, then SIGKILL)
by its own PID. Standard error is split into lines, each stamped with the time
it was read, so a test can compare the program's timestamps with the clock.
wait_lines() blocks with a deadline; the reader threads end with the child.
"""

import dataclasses
import os
import signal
import subprocess
import threading
import time

_STOP_GRACE = 5  # seconds between SIGTERM and SIGKILL


@dataclasses.dataclass
class Line:
    Text: str  # decoded as UTF-8 (undecodable bytes replaced), without the line end
    Raw: bytes  # as written, line end included
    Read: float  # time.time() when the test read it


def proxy_environment(proxyUrl, caFile, tz):
    """The environment for a run that may reach nothing but the fake network.

    Everything that could send the program around the proxy is removed.
    """
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                "request_method", "ssl_cert_dir", "tz")}
    env.update(HTTPS_PROXY=proxyUrl, HTTP_PROXY=proxyUrl, SSL_CERT_FILE=caFile,
               NO_PROXY="", no_proxy="")
    if tz is not None:
        env["TZ"] = tz
    return env


class TolvaProcess:
    def __init__(self, command, configPath, env, **popen):
        """command: the program, after the words of its launcher if it has one
        (the emulator that runs a cross-built program); `popen`: more arguments
        for subprocess.Popen (cwd, preexec_fn, stderr...)."""
        self._cond = threading.Condition()  # guards the fields below
        self._stdout = b""
        self._firstOutput = None
        self._lines = []
        self._partial = b""
        streams = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        streams.update(popen)
        self._proc = subprocess.Popen([*command, "-c", configPath], env=env, **streams)
        self.Pid = self._proc.pid
        self._readers = [threading.Thread(target=self._read, args=(stream, stream is self._proc.stderr),
                                          daemon=True)
                         for stream in (self._proc.stdout, self._proc.stderr) if stream]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, isStderr):
        while True:
            chunk = stream.read1(65536)
            now = time.time()
            with self._cond:
                if not chunk:
                    if isStderr and self._partial:
                        self._lines.append(Line(self._partial.decode("utf-8", "replace"),
                                                self._partial, now))
                        self._partial = b""
                    self._cond.notify_all()
                    return
                if self._firstOutput is None:
                    self._firstOutput = now
                if not isStderr:
                    self._stdout += chunk
                    continue
                self._partial += chunk
                while b"\n" in self._partial:
                    raw, _, self._partial = self._partial.partition(b"\n")
                    self._lines.append(Line(raw.decode("utf-8", "replace"), raw + b"\n", now))
                self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def stdout(self):
        with self._cond:
            return self._stdout

    def first_output(self):
        """time.time() when its first bytes were read, on either stream; None before.

        The program writes its banner first thing, so this is when it began to
        run, past the start-up of the process (and of an emulator) that the
        machine's load may stretch."""
        with self._cond:
            return self._firstOutput

    def wait_lines(self, count, timeout):
        """True once `count` lines have come on standard error; False at the deadline."""
        with self._cond:
            return self._cond.wait_for(lambda: len(self._lines) >= count, timeout)

    def returncode(self):
        return self._proc.poll()

    def wait(self, timeout):
        """Its exit status once it has ended, within `timeout` seconds; None if it runs on."""
        try:
            return self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the program and returns its exit status (negative: the signal)."""
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(_STOP_GRACE)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(_STOP_GRACE)
        for reader in self._readers:
            reader.join(_STOP_GRACE)
        for stream in (self._proc.stdout, self._proc.stderr):
            if stream and not any(r.is_alive() for r in self._readers):
                stream.close()
        return self._proc.returncode
