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


def main():
    # Another container, as far as ptys go: a mount namespace with a devpts
    # instance of its own, where the first pty is /dev/pts/0 again.
    other = subprocess.Popen(
        ["unshare", "--mount", "--fork", "sh", "-c",
         "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
         "mount --bind /dev/pts/ptmx /dev/ptmx && "
         "exec python3 -c 'import os, sys, time; m, s = os.openpty(); "
         "print(os.ttyname(s), flush=True); time.sleep(60)'"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        name = other.stdout.readline().strip()
        if not name:
            print("skipped: no devpts of another here:", other.stderr.read().strip())
            return SKIP
        # Here, a pty of that very name (open ptys until there is one).
        held = []
        try:
            while not os.path.exists(name) and len(held) < 64:
                held.append(os.openpty())
            if not os.path.exists(name):
                print("skipped: no pty named", name, "here")
                return SKIP
            holders = soak.pts_holders([name])
            pids = {int(p) for p in os.listdir("/proc") if p.isdigit()}
            foreign = [pid for pid in holders if pid != os.getpid() and pid in pids
                       and os.readlink("/proc/%d/ns/mnt" % pid) != os.readlink("/proc/self/ns/mnt")]
            if foreign:
                print("FAIL: another container's %s taken for this one's: %s" % (name, foreign))
                return 1
            # And one of this namespace that holds it is found.
            fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
            try:
                if os.getpid() not in soak.pts_holders([name]):
                    print("FAIL: this process holds %s and is not found" % name)
                    return 1
            finally:
                os.close(fd)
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
