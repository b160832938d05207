"""Running a suite in a network namespace that has only loopback, where it can."""

import os
import shutil
import subprocess
import sys

_INSIDE = "TOLVA_E2E_NETNS"


def refusal():
    """Why this process cannot make a network namespace; None when it can."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0:
        return "not root"
    if not unshare or not shutil.which("ip"):
        return "no unshare or ip command"
    probe = subprocess.run([unshare, "--net", "true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    if probe.returncode != 0:
        return "no network namespace can be made"
    return None


def isolate(script, required=False):
    """Re-runs `script` (the suite's own file) in a network namespace with only
    loopback, when this process may make one; otherwise returns why not, and
    the suite runs here (or, `required`, skips with the reason). Returns None
    once inside, with loopback up.

    The proxy settings already keep the program on the fake network; the
    namespace makes sure that nothing could leave even if they did not.
    """
    if os.environ.get(_INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        print("e2e: in a network namespace with only loopback", file=sys.stderr)
        return None
    why = refusal()
    if why is None:
        sys.stdout.flush()
        sys.stderr.flush()
        unshare = shutil.which("unshare")
        os.execve(unshare, [unshare, "--net", "--", sys.executable,
                            os.path.abspath(script), *sys.argv[1:]],
                  dict(os.environ, **{_INSIDE: "1"}))
    if not required:
        print("e2e: no network namespace here (%s); the proxy settings alone keep traffic "
              "local" % why, file=sys.stderr)
    return why
