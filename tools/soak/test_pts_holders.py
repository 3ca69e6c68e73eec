#!/usr/bin/env python3
"""The campaign's leftover check takes a pty by the device itself: a process
in another container (its own devpts) holding a pty of the same name is not
one of hexvane's. Exit 77: this system cannot make a devpts of another."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402

SKIP = 77


# Both sides get a devpts of their own, so the pty numbers are theirs alone:
# the suite's other tests open and close ptys all the while.
DEVPTS = ("mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
          "mount --bind /dev/pts/ptmx /dev/ptmx && ")
OWN = "HEXVANE_PTS_OWN_DEVPTS"


def main():
    if os.environ.get(OWN) != "1":
        probe = subprocess.run(["unshare", "--mount", "--fork", "sh", "-c", DEVPTS + "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if probe.returncode != 0:
            print("skipped: no devpts of this test's own:", probe.stderr.strip())
            return SKIP
        return subprocess.run(["unshare", "--mount", "--fork", "sh", "-c",
                               DEVPTS + 'exec "$0" "$@"', sys.executable,
                               os.path.abspath(__file__)],
                              env=dict(os.environ, **{OWN: "1"})).returncode
    # Another container, as far as ptys go: a mount namespace with a devpts
    # instance of its own, where the first pty is /dev/pts/0 again.
    other = subprocess.Popen(
        ["unshare", "--mount", "--fork", "sh", "-c",
         DEVPTS + "exec python3 -c 'import os, sys, time; m, s = os.openpty(); "
         "print(os.ttyname(s), flush=True); time.sleep(60)'"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        name = other.stdout.readline().strip()
        if not name:
            print("skipped: no devpts of another here:", other.stderr.read().strip())
            return SKIP
        # Here, a pty of that very name, of this test's own: another
        # process's pty is neither waited on nor touched.
        number = int(name.rsplit("/", 1)[1])
        held = []
        try:
            mine = None
            while mine is None and len(held) < 256:
                m, s = os.openpty()
                held.append((m, s))
                got = os.ttyname(s)
                if got == name:
                    mine = got
                elif int(got.rsplit("/", 1)[1]) > number:
                    break  # the lowest free number is past it: another holds it
            if mine is None:
                print("skipped: %s is another process's here" % name)
                return SKIP
            holders = soak.pts_holders([name])
            pids = {int(p) for p in os.listdir("/proc") if p.isdigit()}
            foreign = [pid for pid in holders if pid != os.getpid() and pid in pids
                       and os.readlink("/proc/%d/ns/mnt" % pid) != os.readlink("/proc/self/ns/mnt")]
            if foreign:
                print("FAIL: another container's %s taken for this one's: %s" % (name, foreign))
                return 1
            # And the one of this namespace that holds it is found.
            if os.getpid() not in holders:
                print("FAIL: this process holds %s and is not found" % name)
                return 1
        finally:
            for m, s in held:
                os.close(m)
                os.close(s)
        print("ok:", name)
        return 0
    finally:
        other.kill()
        other.wait()


if __name__ == "__main__":
    sys.exit(main())
