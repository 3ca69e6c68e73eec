#!/usr/bin/env python3
"""The fault campaign: seeded random flashes through the real command line.

Usage: soak.py [RUNS | DURATION] [--seed S] [--run K] [--jobs N] [--build DIR]
               [--keep DIR] [--quiet]

Each run draws a device fault, a file and a line speed from the seed, starts
hexvane-vboot with that fault on one or more boards, runs
`hexvane flash --json` into it (Ctrl+C at a random moment in some runs) and
checks the invariants against what each device recorded:

  exit-0-image     exit 0 (a board's "completed") only if its image equals the file's
  image-consistent no board holds a byte the file does not give it
  outrun           every line reached the device after the ACK of the one before
  named-cause      every other exit names its cause on stderr, and the line where
                   a line is involved (the line the device got last)
  ending           the ending the fault calls for: a lost ACK, a late one or a
                   silent device end in a timeout at that line, a pulled cable in
                   exit 4 within 0.5 s, a clean device in exit 0 ...
  bounded-time     the run ends within a bound worked out from the file and fault
  no-leftovers     hexvane is gone when it has exited, and nothing but the device
                   holds its pseudo-terminal
  memory           hexvane's peak memory (its VmHWM, read while it runs) stays under a
                   bound (--memory-limit)
  sanitizer        no AddressSanitizer or UndefinedBehaviorSanitizer report (for a
                   --build made with -DHEXVANE_SANITIZE=ON)
  duplicates       on a paced link, a device that answers twice has its spare
                   ACKs counted (the end event's duplicate_acks)
  receipt          (with --receipt) each board's receipt is intact, validates
                   against docs/schema, and matches the device's record: the bytes
                   it received, its lines, their ACKs
  events           (when events carry "schema") every --json event validates

RUNS is a number of runs (default 200), DURATION a time budget such as 60s or
10m. A failing run prints its seed, run number and the one command that
repeats it: scripts/hexvane soak --seed S --run K. Exit 0 when no invariant
was violated, 1 otherwise, 2 on a usage error.
"""

import argparse
import collections
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA_DIR = os.path.join(ROOT, "docs", "schema")

SPEEDS = [600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]
# Mostly fast, few slow: runs stay short.
SPEED_WEIGHTS = [3, 3, 3, 4, 8, 8, 10, 14, 47]
DEADLINE = 2.0  # seconds a line may go without its ACK, after its wire time
# What each line waits, on a paced link, once a device has sent a spare ACK
# (FlashEngine::kSpareAckWait).
SPARE_ACK_WAIT = 0.005
START_PAUSE = 0.5
BANNER = r"\r\nPIC18 bootloader 1.2\r\n"
MEMORY_LIMIT_MIB = 128
# How often hexvane's peak memory is read while it runs.
MEMORY_SAMPLE_S = 0.01
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")

FAULTS = [
    # kind, weight
    ("none", 10),
    ("lost-ack", 8),
    ("late-ack-under", 5),
    ("late-ack-over", 5),
    ("duplicate-ack", 8),
    ("duplicate-ack-xon", 6),
    ("garbage", 6),
    ("nul", 5),
    ("stray-xon-xoff", 5),
    ("noise", 3),
    ("silent", 5),
    ("hang-up", 6),
    ("restart-quiet", 4),
    ("restart-banner", 4),
    ("slow-writes", 4),
]
BOARD_FAULTS = [k for k, _ in FAULTS if k != "none"]


# ---- the file ---------------------------------------------------------------

def record(kind, address, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, kind]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def make_file(rng, size, per_record, base):
    """Intel HEX text (random line ends), its lines and the image it gives."""
    data = bytes(rng.getrandbits(8) for _ in range(size))
    lines = []
    image = {}
    upper = None
    offset = 0
    while offset < size:
        address = base + offset
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(record(4, 0, [upper >> 8, upper & 0xFF]))
        count = min(per_record, size - offset, 0x10000 - (address & 0xFFFF))
        chunk = data[offset:offset + count]
        lines.append(record(0, address & 0xFFFF, chunk))
        for i, b in enumerate(chunk):
            image[address + i] = b
        offset += count
    lines.append(":00000001FF")
    style = rng.choice(["lf", "crlf", "cr", "mixed"])
    ends = {"lf": "\n", "crlf": "\r\n", "cr": "\r"}
    text = ""
    for i, line in enumerate(lines):
        end = ends[style] if style != "mixed" else rng.choice(list(ends.values()))
        if i == len(lines) - 1 and rng.random() < 0.2:
            end = ""  # no line end after the last line
        text += line + end
    return text.encode("ascii"), lines, image, style


def parse_image(path):
    image = {}
    base = 0
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            raw = bytes.fromhex(line[1:])
            kind = raw[3]
            address = (raw[1] << 8) | raw[2]
            if kind == 0:
                for i, b in enumerate(raw[4:-1]):
                    image[base + address + i] = b
            elif kind == 4:
                base = ((raw[4] << 8) | raw[5]) << 16
            elif kind == 2:
                base = ((raw[4] << 8) | raw[5]) << 4
    return image


# ---- a run's plan -----------------------------------------------------------

class Plan:
    """Everything a run does, drawn from (seed, index) alone."""

    def __init__(self, seed, index):
        rng = random.Random("%s:%d" % (seed, index))
        self.seed, self.index = seed, index
        self.boards = 1 if rng.random() < 0.8 else rng.randint(2, 4)
        kinds, weights = zip(*FAULTS)
        self.fault = rng.choices(kinds, weights)[0]
        if self.boards > 1:
            self.fault = rng.choice(BOARD_FAULTS)
            self.faulty = rng.randint(1, self.boards)
        else:
            self.faulty = 1
        self.speed = rng.choices(SPEEDS, SPEED_WEIGHTS)[0]
        duplicate = self.fault.startswith("duplicate")
        self.paced = duplicate or rng.random() < 0.5
        self.write_ms = rng.choice([0, 0, 1, 1, 2, 3])
        if self.fault == "slow-writes":
            self.write_ms = rng.choice([60, 150, 400, 900])
        # Bytes the wire may take in about three seconds, at most; now and
        # then a large file at a high speed, now and then a one-line file.
        budget = max(16, int(self.speed / 10 * 3 / 2.8)) if self.paced else 48 * 1024
        if self.fault in ("late-ack-under", "late-ack-over", "slow-writes"):
            budget = min(budget, 160)
        size_kind = rng.random()
        if size_kind < 0.1:
            size = rng.randint(1, 16)
        elif size_kind < 0.9:
            size = rng.randint(16, max(16, min(budget, 4096)))
        else:
            size = rng.randint(min(budget, 4096), max(min(budget, 4096), min(budget, 64 * 1024)))
        self.per_record = rng.choice([1, 8, 16, 16, 16, 32, 32, 64, 128, 255])
        if self.fault == "slow-writes":
            self.per_record = max(self.per_record, 32)
        self.base = rng.choice([0, 0, 0x1000, 0xFF00, 0x1F800, rng.randrange(0, 0x40000, 16)])
        self.file_bytes, self.lines, self.image, self.style = make_file(
            rng, size, self.per_record, self.base)
        n = len(self.lines)
        # The line the fault hits: anywhere, the last one now and then.
        self.line = n if rng.random() < 0.15 else rng.randint(1, n)
        self.options = self.vboot_fault_options(rng)
        self.ctrl_c = None
        if rng.random() < 0.12:
            self.ctrl_c = rng.uniform(0.0, min(self.expected_seconds(), 4.0))

    def wire(self, line_text):
        return (len(line_text) + 1) * 10.0 / self.speed

    def vboot_fault_options(self, rng):
        k = self.line
        char = 10.0 / self.speed
        f = self.fault
        if f == "lost-ack":
            return ["--lose-ack", str(k)]
        if f in ("late-ack-under", "late-ack-over"):
            wire = self.wire(self.lines[k - 1])
            if f == "late-ack-under":
                late = DEADLINE - 0.25 - self.write_ms / 1000 - 3 * char
            else:  # over the deadline, whether or not the device sees the wire time
                late = DEADLINE + 0.25 - self.write_ms / 1000 + (0 if self.paced else wire)
            self.late_ms = int(late * 1000)
            return ["--late-ack", "%d:%d" % (k, self.late_ms)]
        if f == "duplicate-ack":
            return ["--extra-acks", "1"]
        if f == "duplicate-ack-xon":
            return ["--extra-acks", "1", "--xon-between-acks"]
        if f == "garbage":
            lines = sorted(set(rng.randint(1, len(self.lines)) for _ in range(rng.randint(1, 4))))
            out = []
            for line in lines:
                out += ["--garbage", "%d:%d" % (line, rng.randint(1, 64))]
            return out
        if f in ("nul", "stray-xon-xoff"):
            lines = sorted(set(rng.randint(1, len(self.lines)) for _ in range(rng.randint(1, 4))))
            out = []
            for line in lines:
                if f == "nul":
                    out += ["--stray", "%d:%s" % (line, "00" * rng.randint(1, 3))]
                else:
                    out += ["--stray", "%d:%s" % (line, rng.choice(["13", "11", "1311", "13131111"]))]
            return out
        if f == "noise":
            return ["--junk"]
        if f == "silent":
            return ["--silent-from", str(k)]
        if f == "hang-up":
            return ["--hang-up-after", str(k)]
        if f == "restart-quiet":
            return ["--restart-after", str(k)]
        if f == "restart-banner":
            return ["--restart-after", str(k), "--banner", BANNER]
        return []

    def failing_line(self):
        """The first line the faulty device leaves unanswered, or None."""
        f = self.fault
        if f in ("lost-ack", "late-ack-over", "silent", "hang-up"):
            return self.line
        if f in ("restart-quiet", "restart-banner"):
            return self.line + 1 if self.line < len(self.lines) else None
        return None

    def expected_ending(self):
        """(exit code, line) the faulty board should end with; a failure at the
        last line still completes: completion comes right after it is sent."""
        line = self.failing_line()
        if line is None or line >= len(self.lines):
            return 0, None
        return (4 if self.fault == "hang-up" else 1), line

    def expected_seconds(self):
        char = 10.0 / self.speed
        total = START_PAUSE + 0.05
        for text in self.lines:
            total += (self.wire(text) if self.paced else 0) + self.write_ms / 1000 + 3 * char
        if self.fault in ("late-ack-under", "late-ack-over"):
            total += self.late_ms / 1000
        if self.paced and self.fault.startswith("duplicate-ack"):
            # Once a spare ACK has come, each line waits for the next spare.
            total += len(self.lines) * max(SPARE_ACK_WAIT, 3 * char)
        code, line = self.expected_ending()
        if code:
            total += DEADLINE + self.wire(self.lines[line - 1])
        return total

    def bound(self):
        return 2 * self.expected_seconds() + 5

    def describe(self):
        return ("%s, %d board%s%s, %d bytes in %d lines (%s ends, %d per record), %d bps %s, "
                "write %d ms, fault line %d%s" % (
                    self.fault, self.boards, "s" if self.boards > 1 else "",
                    " (COM%d faulty)" % self.faulty if self.boards > 1 else "",
                    len(self.image), len(self.lines), self.style, self.per_record, self.speed,
                    "paced" if self.paced else "unpaced", self.write_ms, self.line,
                    ", Ctrl+C at %.2f s" % self.ctrl_c if self.ctrl_c is not None else ""))


# ---- the command line's abilities ------------------------------------------

class Cli:
    def __init__(self, hexvane):
        self.hexvane = hexvane
        help_text = subprocess.run([hexvane, "flash", "--help"], capture_output=True,
                                   text=True, timeout=30).stdout
        self.receipt = "--receipt" in help_text
        self.link = "--link" in help_text
        if not self.receipt:
            # A trial that opens no port (the file is not there): a command line
            # without the option calls it unknown.
            with tempfile.TemporaryDirectory() as d:
                probe = subprocess.run(
                    [hexvane, "flash", "--receipt", os.path.join(d, "r.json"), "-p", "COM1",
                     os.path.join(d, "missing.hex")], capture_output=True, text=True, timeout=30,
                    env=dict(os.environ, XDG_CONFIG_HOME=d))
            self.receipt = "unknown option" not in probe.stderr


def load_validators():
    try:
        import jsonschema
    except ImportError:
        return None
    validators = {}
    for name in ("flash-event", "receipt"):
        with open(os.path.join(SCHEMA_DIR, name + ".schema.json"), encoding="utf-8") as f:
            schema = json.load(f)
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        validators[name] = cls(schema)
    return validators


# ---- one run ----------------------------------------------------------------

def per_device(path, com, boards):
    if boards == 1:
        return path
    stem, ext = os.path.splitext(path)
    return "%s-COM%d%s" % (stem, com, ext)


def pts_holders(paths):
    """pid -> pts paths it holds open, for every process that holds one.

    By the device itself (st_dev, st_ino), not by its name: a process in
    another container has ptys of the same names in a devpts of its own."""
    targets = {}
    for p in paths:
        if not p:
            continue
        try:
            st = os.stat(p)
        except OSError:
            continue
        targets[(st.st_dev, st.st_ino)] = p
    names = set(targets.values())
    holders = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        fd_dir = "/proc/%s/fd" % pid
        try:
            for fd in os.listdir(fd_dir):
                path = os.path.join(fd_dir, fd)
                try:
                    if os.readlink(path) not in names:
                        continue
                    st = os.stat(path)
                except OSError:
                    continue
                device = targets.get((st.st_dev, st.st_ino))
                if device:
                    holders.setdefault(int(pid), set()).add(device)
        except OSError:
            continue
    return holders


class Run:
    def __init__(self, plan, tools, cli, validators, workdir):
        self.plan, self.tools, self.cli, self.validators = plan, tools, cli, validators
        self.dir = workdir
        self.violations = []
        self.notes = []
        self.exit_code = None
        self.events = []

    def fail(self, invariant, detail):
        self.violations.append((invariant, detail))

    def vboot_command(self):
        p = self.plan
        cmd = [self.tools["vboot"], "--com", "1", "--count", str(p.boards), "--config-dir", self.dir,
               "--record", os.path.join(self.dir, "record.json"),
               "--received", os.path.join(self.dir, "received.bin"),
               "--image", os.path.join(self.dir, "image.hex"), "--write-ms", str(p.write_ms)]
        if p.paced:
            cmd += ["--baud", str(p.speed)]
        cmd += p.options
        if p.boards > 1 and p.options:
            cmd += ["--fault-com", str(p.faulty)]
        return cmd

    def hexvane_command(self):
        p = self.plan
        ports = ",".join("COM%d" % n for n in range(1, p.boards + 1))
        cmd = [self.tools["hexvane"], "flash", "-p", ports, "-s", str(p.speed), "--json"]
        if self.cli.link:
            cmd += ["--link", "paced" if p.paced else "unpaced"]
        if self.cli.receipt:
            cmd += ["--receipt", os.path.join(self.dir, "receipts") + "/"]
        return cmd + [os.path.join(self.dir, "fw.hex")]

    def execute(self):
        p = self.plan
        with open(os.path.join(self.dir, "fw.hex"), "wb") as f:
            f.write(p.file_bytes)
        if self.cli.receipt:
            os.mkdir(os.path.join(self.dir, "receipts"))
        vboot = subprocess.Popen(self.vboot_command(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            self.devices = self.wait_for_devices(vboot)
            if self.devices is None:
                why = vboot.stderr.read() if vboot.poll() is not None else "no answer"
                self.fail("setup", "hexvane-vboot did not attach its ports: " + why.strip())
                return
            self.flash()
            self.wait_for_device_lines(vboot)
        finally:
            vboot.send_signal(signal.SIGTERM)
            try:
                vboot.wait(timeout=20)
            except subprocess.TimeoutExpired:
                vboot.kill()
                vboot.wait()
                self.fail("setup", "hexvane-vboot did not stop")
        self.check()

    def wait_for_devices(self, vboot):
        devices = []
        ports = 0
        deadline = time.monotonic() + 20
        while ports < self.plan.boards and time.monotonic() < deadline:
            line = vboot.stdout.readline()
            if not line:
                return None
            if line.startswith("device: "):
                devices.append(os.path.realpath(line[8:].strip()))
            elif line.startswith("port: "):
                ports += 1
        self.vboot_progress = {}
        self.progress_changed = threading.Condition()
        threading.Thread(target=self.read_vboot_progress, args=(vboot,), daemon=True).start()
        return devices if ports == self.plan.boards else None

    def read_vboot_progress(self, vboot):
        pattern = re.compile(r"^(?:COM(\d+) )?lines (\d+),")
        for line in vboot.stderr:
            m = pattern.match(line)
            if m:
                with self.progress_changed:
                    self.vboot_progress[int(m.group(1) or 1)] = int(m.group(2))
                    self.progress_changed.notify_all()

    @staticmethod
    def watch_peak_memory(pid):
        """hexvane's own peak resident memory (VmHWM), read until it exits.

        Not the wait's ru_maxrss: a child keeps the high-water mark of the
        process it was forked from across exec, so that would be this
        campaign's own size."""
        peak = 0
        exited = os.pidfd_open(pid)
        try:
            while True:
                try:
                    with open("/proc/%d/status" % pid) as status:
                        for line in status:
                            if line.startswith("VmHWM:"):
                                peak = max(peak, int(line.split()[1]))
                                break
                except OSError:
                    pass
                if select.select([exited], [], [], MEMORY_SAMPLE_S)[0]:
                    return peak
        finally:
            os.close(exited)

    def flash(self):
        p = self.plan
        env = dict(os.environ, XDG_CONFIG_HOME=self.dir)
        env.pop("DISPLAY", None)
        started = time.monotonic()
        self.started_ns = time.monotonic_ns()
        self.reaping = threading.Lock()
        self.reaped = False
        proc = subprocess.Popen(self.hexvane_command(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        out, err = [], []
        readers = [threading.Thread(target=lambda s, b: b.append(s.read()), args=(proc.stdout, out)),
                   threading.Thread(target=lambda s, b: b.append(s.read()), args=(proc.stderr, err))]
        for r in readers:
            r.start()
        timers = []
        if p.ctrl_c is not None:
            timers.append(threading.Timer(p.ctrl_c, lambda: self.signal(proc, signal.SIGINT)))
        hard = p.bound() + 10
        timers.append(threading.Timer(hard, lambda: self.signal(proc, signal.SIGKILL)))
        for t in timers:
            t.start()
        peak_kib = self.watch_peak_memory(proc.pid)
        with self.reaping:
            _, status, _ = os.wait4(proc.pid, 0)
            self.reaped = True
        self.ended_ns = time.monotonic_ns()
        self.elapsed = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        for t in timers:
            t.cancel()
        for r in readers:
            r.join()
        self.exit_code = proc.returncode
        self.max_rss_kib = peak_kib
        self.pid = proc.pid
        self.stdout = out[0].decode("utf-8", "replace")
        self.stderr = err[0].decode("utf-8", "replace")
        if self.elapsed > hard:
            self.fail("bounded-time", "killed after %.1f s" % self.elapsed)
        for line in self.stdout.splitlines():
            try:
                self.events.append(json.loads(line))
            except ValueError:
                self.fail("events", "stdout holds a line that is not JSON: %r" % line[:120])

    def signal(self, proc, sig):
        # Not Popen.send_signal: it polls first, and a poll that reaps the
        # child leaves flash()'s wait4 without one. Until flash() has reaped
        # it, hexvane's pid cannot be another process's.
        with self.reaping:
            if self.reaped:
                return
            try:
                os.kill(proc.pid, sig)
            except OSError:
                pass

    def end_events(self):
        ends = {}
        for e in self.events:
            if e.get("event") == "end":
                ends.setdefault(e.get("port"), []).append(e)
        return ends

    def wait_for_device_lines(self, vboot):
        """Until each device has taken in every line its board sent (from the
        end events), so that its record is complete when it stops."""
        ends = self.end_events()
        targets = {}
        for n in range(1, self.plan.boards + 1):
            e = ends.get("COM%d" % n)
            if e and isinstance(e[0].get("line"), int):
                targets[n] = e[0]["line"]
        deadline = time.monotonic() + 3
        with self.progress_changed:
            while any(self.vboot_progress.get(n, 0) < t for n, t in targets.items() if t > 0):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.progress_changed.wait(left)
        self.holders = pts_holders(self.devices)
        self.vboot_pid = vboot.pid

    # ---- the invariants ----------------------------------------------------

    def board_data(self, com):
        b = self.plan.boards
        with open(per_device(os.path.join(self.dir, "record.json"), com, b), encoding="utf-8") as f:
            record = json.load(f)
        image = parse_image(per_device(os.path.join(self.dir, "image.hex"), com, b))
        with open(per_device(os.path.join(self.dir, "received.bin"), com, b), "rb") as f:
            received = f.read()
        return record, image, received

    def check(self):
        p = self.plan
        if self.exit_code is None:
            return
        ends = self.end_events()
        interrupted = p.ctrl_c is not None
        file_lines = p.lines
        if self.exit_code == -signal.SIGINT and interrupted:
            # Ctrl+C before hexvane had its handler: the system's ending, fine
            # only while nothing at all was sent.
            got = [len(self.board_data(com)[2]) for com in range(1, p.boards + 1)]
            if any(got):
                self.fail("named-cause", "killed by SIGINT after %s bytes were sent" % got)
            self.notes.append("killed by SIGINT before its handler, nothing sent")
            return

        # no leftovers: hexvane is reaped; only the device holds its ptys
        try:
            os.kill(self.pid, 0)
            self.fail("no-leftovers", "hexvane (pid %d) is still there" % self.pid)
        except ProcessLookupError:
            pass
        # A pty the device hung up may already serve another run: only the
        # others are looked at.
        live = set()
        for com, device in enumerate(self.devices, 1):
            if not self.board_data(com)[0]["hung_up"]:
                live.add(device)
        others = {pid: paths & live for pid, paths in self.holders.items()
                  if pid != self.vboot_pid and paths & live}
        if others:
            self.fail("no-leftovers", "after hexvane's exit its ptys are held by %s" % others)
        if self.max_rss_kib > self.tools["memory_limit_mib"] * 1024:
            self.fail("memory", "hexvane peaked at %d KiB" % self.max_rss_kib)
        report = SANITIZER_REPORT.search(self.stderr)
        if report:
            start = self.stderr.rfind("\n", 0, report.start()) + 1
            self.fail("sanitizer", self.stderr[start:start + 300].strip())
        if self.elapsed > p.bound():
            self.fail("bounded-time", "%.2f s, bound %.2f s" % (self.elapsed, p.bound()))

        # the events
        schema_events = [e for e in self.events if "schema" in e]
        if self.validators and schema_events:
            for e in schema_events:
                for error in self.validators["flash-event"].iter_errors(e):
                    self.fail("events", "%s: %s" % (e.get("event"), error.message))
        self.unschemed_events = len(self.events) - len(schema_events)

        errors = [l for l in self.stderr.splitlines() if l.startswith("hexvane: ")]
        first_failure = None
        for com in range(1, p.boards + 1):
            port = "COM%d" % com
            faulty = com == p.faulty
            record, image, received = self.board_data(com)
            board_ends = ends.get(port, [])
            if len(board_ends) != 1:
                self.fail("events", "%s: %d end events" % (port, len(board_ends)))
                end = None
            else:
                end = board_ends[0]
            code = end.get("exit_code") if end else self.exit_code
            if code != 0 and first_failure is None:
                first_failure = code

            # images
            wrong = [a for a, b in image.items() if p.image.get(a) != b]
            if wrong:
                self.fail("image-consistent", "%s holds %d bytes the file does not give it, first "
                          "at 0x%X" % (port, len(wrong), wrong[0]))
            complete = image == p.image
            if code == 0 and not complete:
                missing = len(set(p.image) - set(image))
                self.fail("exit-0-image", "%s reported complete, but its image lacks %d of %d "
                          "bytes (device got %d of %d lines)" % (port, missing, len(p.image),
                                                                 record["line_count"], len(file_lines)))

            # every line after the ACK of the one before
            if record["outrun"]:
                outrun = [l["line"] for l in record["lines"] if l["outrun"]]
                blamed = [j for j in outrun if not self.plausible_ack(record, j)]
                if blamed:
                    self.fail("outrun", "%s: %d lines reached the device before it had answered "
                              "the line before them (first: line %d)" % (port, len(blamed),
                                                                        blamed[0]))
                if len(blamed) < len(outrun):
                    self.notes.append("outrun after a spare ACK the device sent as late as a "
                                      "real one (no host can tell)")

            # the ending and its cause
            expected_code, expected_line = p.expected_ending() if faulty else (0, None)
            device_lines = record["line_count"]
            if code != 0:
                named = [l for l in errors if l.startswith("hexvane: %s" % port)]
                if not named and code != 130:
                    self.fail("named-cause", "%s ended in exit %s with no error naming it" % (port, code))
                if code == 130 and not errors:
                    self.fail("named-cause", "exit 130 with nothing on stderr")
                if code in (1, 4, 130) and named:
                    m = re.search(r"line (\d+)", named[0])
                    if not m:
                        self.fail("named-cause", "%s: no line in %r" % (port, named[0]))
                    elif int(m.group(1)) != device_lines:
                        self.fail("named-cause", "%s: the error names line %s, the device got %d "
                                  "lines: %r" % (port, m.group(1), device_lines, named[0]))
            if not (interrupted and code == 130):
                if code != expected_code:
                    self.fail("ending", "%s: exit %s, expected %d%s (%s); %s" % (
                        port, code, expected_code,
                        " at line %d" % expected_line if expected_line else "",
                        (end or {}).get("error", "no error"), self.last_line(record)))
                elif expected_line and device_lines != expected_line:
                    self.fail("ending", "%s: the device got %d lines, the fault is at line %d; %s" % (
                        port, device_lines, expected_line, self.last_line(record)))
                if code == 4 and p.fault == "hang-up" and faulty:
                    # The board's end, by its end event (the process may go on
                    # with other boards); a little early, as hexvane's clock
                    # starts after the process does.
                    hung = record["lines"][expected_line - 1]["complete_ns"] if expected_line else None
                    ended = self.ended_ns
                    if end and isinstance(end.get("seconds"), (int, float)):
                        ended = min(ended, self.started_ns + int(end["seconds"] * 1e9))
                    if hung and (ended - hung) / 1e9 > 0.5:
                        self.fail("ending", "%s: port loss reported %.2f s after it" % (
                            port, (ended - hung) / 1e9))

            # spare ACKs counted where the link lets them be told apart
            if (faulty and p.fault.startswith("duplicate") and self.cli.link and end and
                    code == 0 and len(file_lines) > 1 and "duplicate_acks" in end and
                    not end["duplicate_acks"]):
                self.fail("duplicates", "%s: the device answered each line twice on a paced "
                          "link, and no duplicate was counted" % port)

            # the receipt against the device's record
            if self.cli.receipt:
                self.check_receipt(port, end, record, received)
        if first_failure is not None and self.exit_code not in (first_failure, 130):
            self.fail("ending", "exit %s, but the first failing board ended in %s" % (
                self.exit_code, first_failure))

    @staticmethod
    def last_line(record):
        """What the device's record says of the last line it got, for a report."""
        if not record["lines"]:
            return "the device got no line"
        l = record["lines"][-1]
        ack = ("ACK written %.1f ms after it came" % ((l["ack_ns"] - l["complete_ns"]) / 1e6)
               if l["ack_ns"] is not None else "never answered")
        return "its line %d: %s%s" % (l["line"], ack, ", ignored" if l["ignored"] else "")

    def plausible_ack(self, record, j):
        """Whether line j, which outran the device, followed an ACK that came
        when a real ACK for line j-1 could have: a spare ACK of an earlier
        line that the device wrote that late (under load the simulator can
        fall behind a real UART). Then no host could have told it apart."""
        lines = record["lines"]
        if j < 2 or not self.plan.paced:
            return False
        char = 10e9 / self.plan.speed
        prev = lines[j - 2]
        wire = (len(prev["text"]) + 1) * char
        earliest = prev["first_byte_ns"] - char + 0.9 * wire
        latest = lines[j - 1]["first_byte_ns"]
        return any(earliest <= a <= latest
                   for l in lines[:j - 2] for a in l.get("acks_ns", []))

    def check_receipt(self, port, end, record, received):
        path = (end or {}).get("receipt") or os.path.join(self.dir, "receipts", port + ".receipt.json")
        if not os.path.exists(path):
            self.fail("receipt", "%s: no receipt at %s" % (port, path))
            return
        with open(path, encoding="utf-8") as f:
            receipt = json.load(f)
        if self.validators:
            for error in self.validators["receipt"].iter_errors(receipt):
                self.fail("receipt", "%s: schema: %s" % (port, error.message))
        verify = subprocess.run([self.tools["hexvane"], "receipt", "verify", path,
                                 os.path.join(self.dir, "fw.hex")], capture_output=True, text=True)
        delivered = receipt.get("outcome") == "delivered"
        if (verify.returncode == 0) != delivered:
            self.fail("receipt", "%s: receipt verify exit %d for outcome %s: %s" % (
                port, verify.returncode, receipt.get("outcome"), verify.stderr.strip()))
        if receipt.get("sent", {}).get("sha256") != hashlib.sha256(received).hexdigest():
            self.fail("receipt", "%s: the receipt's sent bytes (%s) are not what the device "
                      "received (%d bytes)" % (port, receipt.get("sent", {}).get("bytes"), len(received)))
        lines = receipt.get("lines", [])
        if len(lines) != record["line_count"]:
            self.fail("receipt", "%s: the receipt has %d lines, the device got %d" % (
                port, len(lines), record["line_count"]))
        file_text = self.plan.file_bytes
        for r, d in zip(lines, record["lines"]):
            start = r["offset"]
            text = file_text[start:start + len(d["text"])].decode("ascii", "replace")
            if text != d["text"] or r["line"] != d["line"]:
                self.fail("receipt", "%s: receipt line %d (offset %d) is not the device's line %d" % (
                    port, r["line"], start, d["line"]))
                break
            if r["ack_us"] is not None and d["ack_ns"] is None:
                self.fail("receipt", "%s: line %d has an ACK in the receipt the device never sent" % (
                    port, r["line"]))
                break


# ---- the campaign -----------------------------------------------------------

def parse_amount(text):
    m = re.fullmatch(r"(\d+)(s|m|h)?", text)
    if not m:
        raise argparse.ArgumentTypeError("RUNS is a number, or a time such as 60s or 10m")
    n = int(m.group(1))
    if not m.group(2):
        return n, None
    return None, n * {"s": 1, "m": 60, "h": 3600}[m.group(2)]


def main(argv):
    parser = argparse.ArgumentParser(prog="scripts/hexvane soak", description=__doc__.split("\n")[0])
    parser.add_argument("amount", nargs="?", default="200", type=parse_amount,
                        help="runs (200), or a time budget: 60s, 10m")
    parser.add_argument("--seed", default=None, help="the campaign's seed (default: a new one)")
    parser.add_argument("--run", type=int, default=None, help="only run K of the seed")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="runs at once (default: the processors, 8 at most)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--keep", default=None, help="keep each failing run's files in this folder")
    parser.add_argument("--memory-limit", type=int, default=MEMORY_LIMIT_MIB, metavar="MIB",
                        help="hexvane's peak memory bound (default %d; more under sanitizers)"
                        % MEMORY_LIMIT_MIB)
    parser.add_argument("--quiet", action="store_true", help="failures and the summary only")
    args = parser.parse_args(argv[1:])
    runs, seconds = args.amount
    seed = args.seed or str(random.SystemRandom().randrange(10**9))

    tools = {"hexvane": os.path.join(args.build, "hexvane"),
             "vboot": os.path.join(args.build, "tools", "vboot", "hexvane-vboot")}
    for name, path in list(tools.items()):
        if not os.access(path, os.X_OK):
            sys.stderr.write("soak: %s not found at %s (build first)\n" % (name, path))
            return 2
    tools["memory_limit_mib"] = args.memory_limit
    cli = Cli(tools["hexvane"])
    validators = load_validators()
    print("soak: seed %s; %s; receipts %s, --link %s, schema checks %s" % (
        seed, "run %d only" % args.run if args.run is not None else
        ("%d runs" % runs if runs is not None else "%d s" % seconds),
        "checked" if cli.receipt else "not supported by this hexvane (skipped)",
        "given" if cli.link else "not supported (the link is auto)",
        "on" if validators else "off (no python3-jsonschema)"), flush=True)

    indices = [args.run] if args.run is not None else None
    began = time.monotonic()
    own_fds = len(os.listdir("/proc/self/fd"))
    counts = {"fault": collections.Counter(), "exit": collections.Counter(),
              "violation": collections.Counter(), "speed": collections.Counter()}
    failed = []
    rss = []
    unschemed = [0]
    notes = collections.Counter()
    lock = threading.Lock()

    def one(index):
        plan = Plan(seed, index)
        workdir = tempfile.mkdtemp(prefix="hexvane-soak-")
        run = Run(plan, tools, cli, validators, workdir)
        try:
            run.execute()
        except Exception as e:  # a broken run is a finding, not a crash of the campaign
            run.fail("setup", "%s: %s" % (type(e).__name__, e))
        with lock:
            kind = plan.fault if plan.boards == 1 else "%s, 1 of %d boards" % (plan.fault, plan.boards)
            counts["fault"][kind] += 1
            counts["exit"][run.exit_code] += 1
            counts["speed"][plan.speed] += 1
            if run.exit_code is not None:
                rss.append((len(plan.file_bytes), run.max_rss_kib))
            unschemed[0] += getattr(run, "unschemed_events", 0)
            notes.update(run.notes)
            for invariant, _ in run.violations:
                counts["violation"][invariant] += 1
            if run.violations:
                failed.append(index)
                print("FAIL run %d (seed %s): %s" % (index, seed, plan.describe()))
                for invariant, detail in run.violations:
                    print("  %s: %s" % (invariant, detail))
                print("  reproduce: scripts/hexvane soak --seed %s --run %d" % (seed, index))
                print("  device:  %s" % " ".join(run.vboot_command()))
                print("  flash:   %s" % " ".join(run.hexvane_command()), flush=True)
                if args.keep:
                    shutil.copytree(workdir, os.path.join(args.keep, "run-%d" % index),
                                    dirs_exist_ok=True)
            elif not args.quiet and (args.run is not None):
                print("ok run %d: %s: exit %s in %.2f s" % (index, plan.describe(),
                                                            run.exit_code, run.elapsed))
        shutil.rmtree(workdir, ignore_errors=True)

    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        if indices is not None:
            list(pool.map(one, indices))
        else:
            pending = set()
            index = 0
            while True:
                if runs is not None and index >= runs:
                    break
                if seconds is not None and time.monotonic() - began >= seconds:
                    break
                if len(pending) >= args.jobs:
                    done, pending = wait(pending, return_when=FIRST_COMPLETED)
                    for f in done:
                        f.result()
                pending.add(pool.submit(one, index))
                index += 1
                if not args.quiet and index % 100 == 0:
                    print("soak: %d runs started, %d failed so far" % (index, len(failed)),
                          flush=True)
            for f in pending:
                f.result()

    if len(os.listdir("/proc/self/fd")) > own_fds + 2:
        counts["violation"]["no-leftovers"] += 1
        print("FAIL: the campaign itself holds %d more file descriptors than when it began" % (
            len(os.listdir("/proc/self/fd")) - own_fds))
    total = sum(counts["fault"].values())
    print("\nsoak: %d runs in %.0f s, seed %s" % (total, time.monotonic() - began, seed))
    print("  fault kind:")
    for kind, n in sorted(counts["fault"].items(), key=lambda kv: (-kv[1], kv[0])):
        print("    %-40s %6d" % (kind, n))
    print("  exit code:")
    for code, n in sorted(counts["exit"].items(), key=lambda kv: str(kv[0])):
        print("    %-40s %6d" % (code, n))
    print("  invariant violations:")
    for name in ("exit-0-image", "image-consistent", "outrun", "named-cause", "ending",
                 "bounded-time", "no-leftovers", "memory", "sanitizer", "duplicates", "receipt",
                 "events", "setup"):
        print("    %-40s %6d" % (name, counts["violation"][name]))
    if rss:
        # Flat: the largest files take no more than the smallest ones.
        rss.sort()
        quarter = max(1, len(rss) // 4)
        small = sorted(k for _, k in rss[:quarter])
        large = sorted(k for _, k in rss[-quarter:])
        print("  hexvane peak memory: %d to %d KiB; median %d KiB for the smallest quarter of "
              "files (up to %d bytes), %d KiB for the largest (from %d bytes)" % (
                  min(k for _, k in rss), max(k for _, k in rss), small[len(small) // 2],
                  rss[quarter - 1][0], large[len(large) // 2], rss[-quarter][0]))
    for note, n in sorted(notes.items()):
        print("  %s: %d" % (note, n))
    if not cli.receipt:
        print("  receipts: not checked (this hexvane has no --receipt)")
    if unschemed[0]:
        print("  events: %d without \"schema\", not validated" % unschemed[0])
    if failed:
        print("  failed runs: %s" % " ".join(str(i) for i in sorted(failed)[:50]))
    return 1 if sum(counts["violation"].values()) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
