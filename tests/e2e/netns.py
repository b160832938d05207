"""Running a suite in a network namespace that has only loopback, where it can."""

import os
import shutil
import subprocess
import sys


def isolate(script):
    """Re-runs `script` (the suite's own file) in a network namespace with only
    loopback, when this process may make one; otherwise returns and the suite
    runs here.

    The proxy settings already keep the program on the fake network; the
    namespace makes sure that nothing could leave even if they did not.
    """
    if os.environ.get("TOLVA_E2E_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        print("e2e: in a network namespace with only loopback", file=sys.stderr)
        return
    unshare = shutil.which("unshare")
    if os.geteuid() == 0 and unshare and shutil.which("ip"):
        probe = subprocess.run([unshare, "--net", "true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=30)
        if probe.returncode == 0:
            sys.stdout.flush()
            sys.stderr.flush()
            os.execve(unshare, [unshare, "--net", "--", sys.executable,
                                os.path.abspath(script), *sys.argv[1:]],
                      dict(os.environ, TOLVA_E2E_NETNS="1"))
    print("e2e: no network namespace here; the proxy settings alone keep traffic local",
          file=sys.stderr)
