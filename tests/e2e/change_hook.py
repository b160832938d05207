#!/usr/bin/python3
"""The on_change program of the end-to-end runs.

It appends one JSON line per run to the file that HOOK_REPORT names: when it
started, its process IDs, the descriptors it was given and what they are, and
its whole environment. HOOK_MODE makes the first run of a scenario slow:
"slow" leaves a child behind in its process group and sleeps 60 s, "stubborn"
does the same with SIGTERM ignored (the child inherits that). Later runs end
at once.
"""

import json
import os
import signal
import sys
import time


def open_descriptors():
    listed = [int(n) for n in os.listdir("/proc/self/fd")]
    # The listing's own descriptor is closed again by now.
    return [fd for fd in sorted(listed) if _is_open(fd)]


def _is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def main():
    report = os.environ["HOOK_REPORT"]
    mode = os.environ.get("HOOK_MODE", "")
    first = not os.path.exists(report)
    entry = {
        "time": time.time(), "pid": os.getpid(), "pgid": os.getpgrp(), "ppid": os.getppid(),
        "fds": open_descriptors(),
        "links": {str(fd): os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)},
        "env": dict(os.environ), "argv": sys.argv,
    }
    slow = first and mode in ("slow", "stubborn")
    if slow and mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if slow:
        child = os.fork()
        if child == 0:
            time.sleep(120)
            os._exit(0)
        entry["child"] = child
    line = (json.dumps(entry) + "\n").encode()
    fd = os.open(report, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    os.write(fd, line)
    os.close(fd)
    if slow:
        time.sleep(60)


if __name__ == "__main__":
    main()
