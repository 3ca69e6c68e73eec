#!/usr/bin/env bash
# The Windows program under Wine, against the Linux virtual bootloader on
# pseudo-terminals mapped as COM ports (HKLM\Software\Wine\Ports):
#   1. the Windows builds of the tests that need no pseudo-terminal of their
#      own, and the Win32 link's test on real COM ports;
#   2. hexvane.exe from the zip: --version, --help, ports, check, and flash
#      at two speeds (the device's image must equal the file), from COM10 up,
#      with --link paced into UART-paced devices that answer once and twice a
#      line (no ACK refused; every spare counted, no line outrun), into a
#      silent device (exit 1), an absent port (exit 4), a reset on a port
#      without modem lines (exit 4), and Ctrl+C in its
#      console (exit 130);
#   3. the window under Xvfb with the windows platform plugin: a flash by
#      clicks, then a restart that must have the port and the speed from the
#      registry (checked with wine reg query, and by flashing again without
#      choosing them);
#   4. the installer, installed silently into a fresh Wine prefix; the
#      installed program run; uninstalled silently;
#   5. the installer with pages (NSIS), silently: installed, the MSI refused
#      over it, a downgrade refused, upgraded in place, uninstalled; then
#      over an installation made by the MSI, which it replaces.
# Also every exe's manifest and version resource, the licences in the zip,
# file names outside the ANSI code page, hexvane.com typed in cmd, ports past
# COM8, Windows' own help, Open File, and no QtProject key.
# Needs build-win (scripts/windows/build.sh) and the Linux build's
# hexvane-vboot and hexvane-hexgen.
#
#   HEXVANE_WIN_BUILD_DIR   the Windows build (default build-win in the clone)
#   HEXVANE_BUILD_DIR       the Linux build (default build in the clone)
set -euo pipefail
trap 'echo "wine-test: stopped by a failing command at line $LINENO" >&2' ERR

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${HEXVANE_WIN_BUILD_DIR:-$root/build-win}
linux=${HEXVANE_BUILD_DIR:-$root/build}
vboot=$linux/tools/vboot/hexvane-vboot
hexgen=$linux/tools/hexgen/hexvane-hexgen
work=$build/wine
stage_start=$(date +%s)

packages=(wine wine64 xvfb xdotool openbox x11-utils imagemagick python3 icoutils)
# shellcheck source=../lib/install-missing.sh
source "$root/scripts/lib/install-missing.sh"
install_missing "${packages[@]}"

# The 64-bit loader itself: Debian's wine wrapper asks for wine32 on every call.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine maps Linux file names to Windows ones by the locale's character set:
# UTF-8, so the Cyrillic and CJK names below reach the program whole.
export LC_ALL=C.UTF-8
unset DISPLAY

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=hexvane-$version-win64
qt_bin=$(cd "$(sed -n 's/^Qt6_DIR:PATH=//p' "$build/CMakeCache.txt")/../../../bin" && pwd)
for f in "$build/$name.zip" "$build/$name.msi" "$vboot" "$hexgen"; do
    [ -e "$f" ] || { echo "wine-test: $f is missing (scripts/windows/build.sh, scripts/hexvane test)" >&2; exit 1; }
done

failures=0
pass() { printf '  ok    %s\n' "$1"; }
fail() {
    printf '  FAIL  %s\n' "$1"
    [ -n "${2:-}" ] && [ -f "$2" ] && sed 's/^/        /' "$2" | tail -n 30
    failures=$((failures + 1))
}
step() { printf '%s\n' "-- $*"; }
seconds_since() { echo $(($(date +%s) - $1)); }

pids=()
xvfb_pid=
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    WINEPREFIX=$work/prefix-install wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    true
}
trap cleanup EXIT

# A server of a run before must be gone before its prefix is: on its way out
# it writes the registry back into the folder.
for prefix in "$work/prefix" "$work/prefix-install"; do
    if [ -d "$prefix" ]; then
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
        WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
    fi
done
rm -rf "$work"
mkdir -p "$work/app" "$work/files"
export WINEPREFIX=$work/prefix

step "Wine prefix"
t=$(date +%s)
"$wine" wineboot -i >/dev/null 2>&1
pass "wineboot -i ($(seconds_since "$t") s)"

# The portable folder, as a user unpacks it.
(cd "$work/app" && cmake -E tar xf "$build/$name.zip")
app=$work/app/$name
winpath() { "$wine" winepath -w "$1" 2>/dev/null; }
appw=$(winpath "$app")

# A virtual bootloader on a pty of its own; sets device_pty.
start_device() {
    local tag=$1
    shift
    "$vboot" --quiet "$@" >"$work/$tag.out" 2>"$work/$tag.err" &
    pids+=($!)
    eval "pid_$tag=$!"
    for _ in $(seq 100); do
        grep -q '^device: ' "$work/$tag.out" 2>/dev/null && break
        sleep 0.05
    done
    device_pty=$(sed -n 's/^device: //p' "$work/$tag.out")
    [ -n "$device_pty" ] || { cat "$work/$tag.err" >&2; return 1; }
}
# Stops the prefix's wineserver; the next program starts a new one, which
# reads the port mapping afresh.
restart_wineserver() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
}
map_com() {
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v "$1" /d "$2" /f >/dev/null 2>&1
}
stop_device() {
    local pid
    eval "pid=\$pid_$1"
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

"$hexgen" --size 8K -o "$work/files/fw.hex" >/dev/null
"$hexgen" --size 8K --line-end lf -o "$work/files/expected.hex" >/dev/null
"$hexgen" --size 2K -o "$work/files/small.hex" >/dev/null
"$hexgen" --size 2K --line-end lf -o "$work/files/small-expected.hex" >/dev/null
sed '3s/.$/0/' "$work/files/small.hex" >"$work/files/broken.hex" # one checksum wrong
# Names outside the ANSI code page (1252 here), in folders of the same.
cyrillic=$work/files/Прошивка/прошивка.hex
cjk="$work/files/固件/固件 v2.hex"
mkdir -p "$(dirname "$cyrillic")" "$(dirname "$cjk")"
cp "$work/files/small.hex" "$cyrillic"
cp "$work/files/small.hex" "$cjk"
filew=$(winpath "$work/files/fw.hex")

# The fixture: COM4 for the link's test, COM5 and COM7 to flash at two
# speeds, COM12 from ten up, COM6 silent after two lines, COM8 slow enough
# to be interrupted, COM9 hanging up after its first line, COM10 and COM11
# paced (below). COM3 is absent.
start_device link
map_com COM4 "$device_pty"
start_device cli115200 --image "$work/image-115200.hex"
map_com COM5 "$device_pty"
start_device cli9600 --image "$work/image-9600.hex"
map_com COM7 "$device_pty"
start_device high --image "$work/image-COM12.hex"
map_com COM12 "$device_pty"
start_device cyrillic --image "$work/image-cyrillic.hex"
map_com COM13 "$device_pty"
start_device cjk --image "$work/image-cjk.hex"
map_com COM14 "$device_pty"
start_device com200
map_com COM200 "$device_pty"
start_device silent --silent-from 3
map_com COM6 "$device_pty"
start_device slow --write-ms 20 --record "$work/slow-record.json"
map_com COM8 "$device_pty"
start_device hangup --hang-up-after 1
map_com COM9 "$device_pty"
# Paced as a 115200 UART, for --link paced: COM10 answers each line once,
# COM11 twice, the ACKs a character time apart.
start_device paced1 --baud 115200 --write-ms 2 --image "$work/image-paced1.hex"
map_com COM10 "$device_pty"
start_device paced2 --baud 115200 --write-ms 2 --extra-acks 1 --image "$work/image-paced2.hex" \
    --record "$work/paced2-record.json"
map_com COM11 "$device_pty"
"$wine" reg delete 'HKLM\Software\Wine\Ports' /v COM3 /f >/dev/null 2>&1 || true
# The mapping is read when wineserver starts.
restart_wineserver

step "The zip: manifests, version resources, licences"
# Each exe: its manifest (wrestool reads resources without running it) and a
# version resource naming the file.
for exe in hexvane.exe hexvane.com hexvane-hexgen.exe; do
    wrestool -x --raw -t 24 "$app/$exe" >"$work/manifest.xml" 2>/dev/null || true
    missing=
    for want in '>PerMonitorV2<' '<longPathAware[^>]*>true<' '<activeCodePage[^>]*>UTF-8<' \
        'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'; do
        grep -Eq "$want" "$work/manifest.xml" || missing="$missing $want"
    done
    [ -z "$missing" ] && pass "$exe: manifest (DPI per monitor v2, long paths, UTF-8, common controls 6)" ||
        { echo "missing:$missing" >>"$work/manifest.xml"; fail "$exe: manifest" "$work/manifest.xml"; }
    if wrestool -x --raw -t 16 "$app/$exe" 2>/dev/null | python3 -c 'import sys
text = sys.stdin.buffer.read().decode("utf-16-le", "replace")
sys.exit(0 if "OriginalFilename\0" + sys.argv[1] in text and "ProductVersion\0" + sys.argv[2] in text else 1)' \
        "$exe" "$version"; then
        pass "$exe: version resource ($exe, $version)"
    else
        fail "$exe: version resource ($exe, $version)"
    fi
done
for f in LICENSE.txt README.txt LICENSE-Qt-LGPL-3.txt LICENSE-Qt-GPL-3.txt COPYRIGHT-Qt.txt \
    COPYRIGHT-GCC-runtime.txt COPYRIGHT-winpthreads.txt COPYRIGHT-PostgreSQL.txt \
    fonts/LICENSE-Liberation.txt; do
    [ -s "$app/$f" ] || fail "the zip has $f"
done
grep -q 'GNU LESSER GENERAL PUBLIC LICENSE' "$app/LICENSE-Qt-LGPL-3.txt" &&
    grep -q 'Version 3' "$app/LICENSE-Qt-LGPL-3.txt" &&
    grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$app/COPYRIGHT-GCC-runtime.txt" &&
    grep -q 'hexvane.com' "$app/README.txt" && pass "the licences and the README are in the zip" ||
    fail "the licences and the README are in the zip"

step "Windows builds of the tests"
t=$(date +%s)
export WINEPATH="$appw;$(winpath "$qt_bin")"
export HEXVANE_TEST_COM=COM4 HEXVANE_TEST_HIGH_COM=COM12 HEXVANE_TEST_HANGUP_COM=COM9
for exe in "$build"/tst_*.exe; do
    test=$(basename "$exe" .exe)
    log=$work/$test.txt
    if (cd "$build" && timeout 300 "$wine" "$exe" -o "$(winpath "$log"),txt" >/dev/null 2>&1); then
        pass "$test: $(grep -o 'Totals: .*,' "$log" | sed 's/,$//')"
    else
        grep -E '^(FAIL|Totals)' "$log" >"$log.fail" 2>/dev/null || true
        fail "$test" "$log.fail"
    fi
done
unset WINEPATH HEXVANE_TEST_COM HEXVANE_TEST_HIGH_COM HEXVANE_TEST_HANGUP_COM
echo "   ($(seconds_since "$t") s)"

step "hexvane.exe, from the zip"
t=$(date +%s)
hexvane() { (cd "$app" && timeout 120 "$wine" ./hexvane.exe "$@"); }
# Output of a Windows program with its CR LF line ends made LF.
unix_text() { tr -d '\r'; }
expect() { # expect NAME CODE COMMAND...: the exit code and the output
    local what=$1 code=$2 rc=0
    shift 2
    set +e
    "$@" 2>&1 </dev/null | unix_text >"$work/out"
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" -eq "$code" ]; then pass "$what: exit $rc"; else
        echo "exit $rc, expected $code" >>"$work/out"
        fail "$what" "$work/out"
    fi
}
expect "--version" 0 hexvane --version
grep -qx "hexvane $version" "$work/out" || fail "--version prints 'hexvane $version'" "$work/out"
expect "--help" 0 hexvane --help
grep -q '^Usage:' "$work/out" || fail "--help prints the usage" "$work/out"
# Windows' own help: /? as --help, COM names past COM8, no Linux paths or signals.
windows_help() {
    grep -q '^Usage:' "$work/out" && grep -qF "$1" "$work/out" &&
        ! grep -Eq '/dev/|SIGINT|SIGTERM|XDG_' "$work/out"
}
expect "/?" 0 hexvane /?
windows_help '\\.\COM12' && pass "/?: Windows' help" || fail "/?: Windows' help" "$work/out"
expect "flash /?" 0 hexvane flash /?
windows_help 'hexvane flash -p COM12' && pass "flash /?: Windows' help and examples" ||
    fail "flash /?: Windows' help and examples" "$work/out"
expect "station --help" 0 hexvane station --help
windows_help '%LOCALAPPDATA%' && pass "station --help: Windows' help" ||
    fail "station --help: Windows' help" "$work/out"
expect "ports" 0 hexvane ports
grep -Eq '^COM5 .*openable' "$work/out" || fail "ports lists COM5 as openable" "$work/out"
grep -Eq '^COM3 .*not present' "$work/out" || fail "ports lists COM3 as not present" "$work/out"
# COM9 is listed whatever its state (its device hangs up).
grep -Eq '^COM9 ' "$work/out" || fail "ports lists COM9" "$work/out"
for port in COM12 COM200; do
    grep -Eq "^$port .*openable" "$work/out" || fail "ports lists $port (past COM8) as openable" "$work/out"
done
expect "check a valid file" 0 hexvane check "$(winpath "$work/files/small.hex")"
expect "check a file with a bad checksum" 5 hexvane check "$(winpath "$work/files/broken.hex")"
expect "flash -p COM5 -s 115200" 0 hexvane flash -p COM5 -s 115200 "$filew"
grep -q '^Flash complete: fw.hex to COM5' "$work/out" || fail "flash reports completion" "$work/out"
expect "flash -p COM7 -s 9600" 0 hexvane flash -p COM7 -s 9600 "$filew"
expect "flash -p COM12 (ten and up)" 0 hexvane flash -p COM12 -s 57600 "$(winpath "$work/files/small.hex")"
# With a receipt into a folder named by a trailing backslash, as Windows writes it.
expect "flash a Cyrillic file name" 0 hexvane flash -p COM13 -s 115200 \
    --receipt "$(winpath "$work")\\receipts\\" "$(winpath "$cyrillic")"
ls "$work/receipts/"*.receipt.json >/dev/null 2>&1 && pass "--receipt FOLDER\\: the receipt is in the folder" ||
    fail "--receipt FOLDER\\: the receipt is in the folder" "$work/out"
grep -q '^Flash complete: прошивка.hex to COM13' "$work/out" ||
    fail "the Cyrillic name in the output, whole" "$work/out"
expect "flash a CJK file name" 0 hexvane flash -p COM14 -s 115200 "$(winpath "$cjk")"
grep -q '^Flash complete: 固件 v2.hex to COM14' "$work/out" ||
    fail "the CJK name in the output, whole" "$work/out"
expect "check a Cyrillic file name" 0 hexvane check "$(winpath "$cyrillic")"
# --wait: a port that is there flashes at once; one that never comes ends
# at its limit, woken by the limit itself (the system's device messages are
# all it waits on between looks).
expect "flash --wait=30 -p COM5 (there)" 0 hexvane flash --wait=30 -p COM5 -s 115200 "$(winpath "$work/files/small.hex")"
t_wait=$(date +%s)
expect "flash --wait=2 -p COM3 (never there)" 6 hexvane flash --wait=2 -p COM3 -s 115200 "$filew"
waited=$(seconds_since "$t_wait")
[ "$waited" -le 12 ] && pass "--wait=2 ends at its limit (${waited} s with Wine's start)" ||
    fail "--wait=2 ends at its limit (${waited} s)"
# A short station shift: one board on COM14, one ledger row.
ledgerw="$(winpath "$work")\\ledger.sqlite"
expect "station --boards 1 -p COM14" 0 hexvane station --boards 1 -p COM14 -s 115200 \
    --ledger "$ledgerw" "$(winpath "$cjk")"
expect "ledger of the shift" 0 hexvane ledger --json --ledger "$ledgerw"
grep -q '"outcome":"completed"' "$work/out" && pass "the shift's ledger has its completed row" ||
    fail "the shift's ledger has its completed row" "$work/out"
# The ledger's PostgreSQL: Qt's driver and libpq load, and libpq's own words
# come back from a server that is not there.
expect "ledger on postgresql:// with no server" 7 hexvane ledger \
    --ledger postgresql://hexvane@127.0.0.1:1/ledger
grep -q 'Connection refused' "$work/out" && pass "the PostgreSQL driver and libpq load" ||
    fail "the PostgreSQL driver and libpq load" "$work/out"
expect "flash into a silent device" 1 hexvane flash -p COM6 -s 115200 "$filew"
grep -q 'stopped answering at line 3' "$work/out" || fail "a timeout names the line" "$work/out"
expect "flash to an absent port" 4 hexvane flash -p COM3 -s 115200 "$filew"
grep -q 'COM3: not present' "$work/out" || fail "an absent port says so" "$work/out"
# A pty behind a COM port has no modem lines: a reset is refused before anything is sent.
expect "flash --reset dtr on a port without modem lines" 4 hexvane flash -p COM5 -s 115200 --reset dtr "$filew"
grep -q 'COM5: cannot set DTR' "$work/out" || fail "the refusal names DTR and the port" "$work/out"
# Whether the run was paced and its end event counted between MIN and MAX duplicates.
duplicates() {
    python3 -c 'import json, sys
ends = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{") and "\"end\"" in l]
n = ends[-1]["duplicate_acks"] if ends and ends[-1].get("link") == "paced" else -1
sys.exit(0 if int(sys.argv[2]) <= n <= int(sys.argv[3]) else 1)' "$work/out" "$1" "$2"
}
expect "flash --link paced, one ACK a line" 0 hexvane flash -p COM10 -s 115200 --link paced --json "$filew"
duplicates 0 0 && pass "--link paced, one ACK a line: no ACK refused" ||
    fail "--link paced, one ACK a line: no ACK refused" "$work/out"
expect "flash --link paced, two ACKs a line" 0 hexvane flash -p COM11 -s 115200 --link paced --json "$filew"
duplicates 500 513 && pass "--link paced, two ACKs a line: the spares counted" ||
    fail "--link paced, two ACKs a line: the spares counted" "$work/out"

# hexvane.com, as cmd finds it for "hexvane" (PATHEXT has .COM before
# .EXE): a cmd reading its commands as typed must wait for it and have its
# exit code and its output.
# From a file: Wine's cmd loses the lines after the first from a pipe.
cmd_typed() { # cmd_typed FOLDER LINE...: the lines, each run as typed at cmd's prompt
    local folder=$1
    shift
    printf '%s\r\n' "$@" exit >"$work/typed.txt"
    (cd "$folder" && timeout 120 "$wine" cmd <"$work/typed.txt" 2>&1 | unix_text)
}
[ -f "$app/hexvane.com" ] && pass "hexvane.com beside hexvane.exe" || fail "hexvane.com beside hexvane.exe"
cmd_typed "$app" "hexvane flash -p COM3 -s 115200 $filew" 'echo code=%ERRORLEVEL%' >"$work/out" || true
grep -q 'COM3: not present' "$work/out" && grep -q 'code=4' "$work/out" &&
    pass "typed in cmd: hexvane waits, prints and returns exit 4" ||
    fail "typed in cmd: hexvane waits, prints and returns exit 4" "$work/out"
cmd_c() { (cd "$app" && timeout 120 "$wine" cmd /c "$@"); }
expect "cmd /c hexvane.com check a bad file" 5 cmd_c hexvane.com check "$(winpath "$work/files/broken.hex")"
grep -q '^line 3: ' "$work/out" || fail "cmd /c hexvane.com: the check's output" "$work/out"
expect "cmd /c hexvane check, a Cyrillic name" 0 cmd_c hexvane check "$(winpath "$cyrillic")"
grep -q 'прошивка.hex: no problems' "$work/out" || fail "cmd /c hexvane: the Cyrillic name whole" "$work/out"

# Ctrl+C: from a console (cmd /c), as a user presses it there; Wine turns
# SIGINT to the process into the console's CTRL_C_EVENT.
python3 - "$wine" "$appw\\hexvane.exe" "$filew" >"$work/out" 2>&1 <<'EOF' && pass "Ctrl+C in the console: exit 130" || fail "Ctrl+C in the console" "$work/out"
import ctypes, os, signal, subprocess, sys, time
wine, exe, hexfile = sys.argv[1:4]
# Wine starts a program's process twice forked, away from its parent: as
# the subreaper, this script still has it in its own tree.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
prefix = os.environ["WINEPREFIX"].encode()
p = subprocess.Popen([wine, "cmd", "/c", exe, "flash", "-p", "COM8", "-s", "115200", hexfile],
                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

def parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])

def ours(pid):
    # Only a hexvane.exe of this script's own tree and its own Wine prefix:
    # another run's on the same machine is none of its business.
    with open("/proc/%d/comm" % pid) as f:
        if f.read().strip() != "hexvane.exe":
            return False
    with open("/proc/%d/environ" % pid, "rb") as f:
        if b"WINEPREFIX=" + prefix not in f.read().split(b"\0"):
            return False
    while pid > 1:
        pid = parent(pid)
        if pid == os.getpid():
            return True
    return False

target = None
deadline = time.time() + 30
while time.time() < deadline and target is None and p.poll() is None:
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and ours(int(name)):
                target = int(name)
        except (OSError, ValueError, IndexError):
            pass
    time.sleep(0.1)
if target is None:
    p.kill()
    print("no hexvane.exe of this run appeared")
    sys.exit(1)
time.sleep(2)  # well into the run: the device takes 20 ms a line
os.kill(target, signal.SIGINT)
out, _ = p.communicate(timeout=30)
print(out.decode(errors="replace"))
print("exit", p.returncode)
sys.exit(0 if p.returncode == 130 and b"interrupted" in out else 1)
EOF
echo "   ($(seconds_since "$t") s)"

step "The window, under Xvfb with the windows platform plugin"
t=$(date +%s)
# A display number no other server has: Xvfb picks it and says which.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$work/display")
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox >/dev/null 2>&1 &
pids+=($!)
start_device window1 --image "$work/image-window1.hex"
map_com COM2 "$device_pty"
restart_wineserver

# Clicks at a point of the window's client area, in pixels (placed on the
# screen by xwininfo: xdotool's own window offsets are off by the frame).
window_id() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true; }
click_at() {
    local x y
    x=$(xwininfo -id "$1" | sed -n 's/^ *Absolute upper-left X: *//p')
    y=$(xwininfo -id "$1" | sed -n 's/^ *Absolute upper-left Y: *//p')
    xdotool mousemove $((x + $2)) $((y + $3))
    sleep 0.3
    xdotool click 1
}
# Waits until a window titled exactly "Hexvane" besides the main one (the
# message box) shows, or the limit passes.
wait_for_box() {
    for _ in $(seq "$((${1} * 10))"); do
        [ "$(xdotool search --onlyvisible --name '^Hexvane$' 2>/dev/null | wc -l)" -ge 1 ] &&
            [ "$(xdotool search --onlyvisible --name '^Hexvane' 2>/dev/null | wc -l)" -ge 2 ] && return 0
        sleep 0.1
    done
    return 1
}
start_window() { # start_window [FILE]: as Explorer's Open with starts it
    (cd "$app" && exec "$wine" ./hexvane.exe "$@") >"$work/window.log" 2>&1 &
    window_pid=$!
    pids+=($window_pid)
    # With a file, the caption names it.
    local title='^Hexvane$'
    [ $# -gt 0 ] && title='^Hexvane - '
    timeout 60 xdotool search --sync --onlyvisible --name "$title" >/dev/null 2>&1 || true
    sleep 1
    wid=$(window_id "$title")
}
# The layout's points: the file box, Update, Exit, each selector's arrow.
file_box=(199 20)
open_button=(40 52)
update_button=(100 51)
exit_button=(208 51)
port_arrow=(296 51)
speed_arrow=(384 51)

start_window
if [ -z "$wid" ]; then fail "the window opens" "$work/window.log"; else
    pass "the window opens"
    import -window root "$work/window-start.png"
    # Wine marks an owned window so for the window manager: no task bar button.
    xprop -id "$wid" _NET_WM_STATE >"$work/out" 2>&1 || true
    grep -q '_NET_WM_STATE_SKIP_TASKBAR' "$work/out" && pass "the window is not in the task bar" ||
        fail "the window is not in the task bar" "$work/out"
    # Each selector's list, and the entry typed into it as a user finds it.
    click_at "$wid" "${port_arrow[@]}"
    sleep 1.5
    xdotool type --delay 60 COM2
    xdotool key Return
    sleep 1
    click_at "$wid" "${speed_arrow[@]}"
    sleep 1
    xdotool type --delay 60 115200
    xdotool key Return
    sleep 1
    click_at "$wid" "${file_box[@]}"
    xdotool key ctrl+a
    xdotool type --delay 5 "$filew"
    click_at "$wid" "${update_button[@]}"
    if wait_for_box 60; then
        import -window root "$work/window-done.png"
        pass "a flash by clicks ends in a message"
        xdotool key Return
        sleep 0.5
    else
        import -window root "$work/window-stuck.png"
        fail "a flash by clicks ends in a message (see $work/window-stuck.png)"
    fi
    click_at "$wid" "${exit_button[@]}"
    for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$window_pid" 2>/dev/null && fail "Exit closes the window" || pass "Exit closes the window"
fi
stop_device window1
if cmp -s "$work/image-window1.hex" "$work/files/expected.hex"; then
    pass "the window's flash: the device's image is the file"
else
    fail "the window's flash: the device's image is the file" "$work/window1.err"
fi

"$wine" reg query 'HKCU\Software\VB and VBA Program Settings\Vantrel\AutoSaveSettings' 2>&1 |
    unix_text >"$work/reg.txt" || true
if grep -Eq 'Com_Port +REG_SZ +2$' "$work/reg.txt" &&
    grep -Eq 'PortSpeed +REG_SZ +115200,n,8,1$' "$work/reg.txt"; then
    pass "wine reg query: Com_Port 2, PortSpeed 115200,n,8,1 (REG_SZ)"
else
    fail "wine reg query: Com_Port 2, PortSpeed 115200,n,8,1 (REG_SZ)" "$work/reg.txt"
fi

# The restart: only the file is given. The flash must go to COM2 at 115200:
# a new device there, slow enough to read its line speed mid-run.
start_device window2 --write-ms 10 --image "$work/image-window2.hex"
map_com COM2 "$device_pty"
window2_pty=$device_pty
restart_wineserver
start_window
if [ -z "$wid" ]; then fail "the window opens again" "$work/window.log"; else
    # This time the file comes from Open File: the system's dialog, its name
    # typed as a user does, the caption with Windows' separators.
    click_at "$wid" "${open_button[@]}"
    if timeout 30 xdotool search --sync --onlyvisible --name '^Open$' >/dev/null 2>&1; then
        pass "Open File: the system's dialog opens"
        sleep 1
        xdotool type --delay 5 "$filew"
        xdotool key Return
        for _ in $(seq 50); do [ -z "$(window_id '^Open$')" ] && break; sleep 0.1; done
        sleep 0.5
    else
        import -window root "$work/window-open.png"
        fail "Open File: the system's dialog opens (see $work/window-open.png)"
    fi
    caption=$(xdotool getwindowname "$wid")
    [ "$caption" = "Hexvane - $filew" ] && pass "Open File: the caption names the file, with backslashes" ||
        { echo "$caption" >"$work/out"; fail "Open File: the caption names the file, with backslashes" "$work/out"; }
    click_at "$wid" "${update_button[@]}"
    sleep 2
    import -frame -window "$wid" "$work/window-run.png" 2>/dev/null || true
    speed=$(python3 -c 'import os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
print(termios.tcgetattr(fd)[5] == termios.B115200 and "115200" or "other")' "$window2_pty" 2>&1)
    if wait_for_box 60; then
        xdotool key Return
        sleep 0.5
    fi
    if [ "$speed" = 115200 ]; then pass "after a restart the line runs at 115200 bps"; else
        echo "$speed" >"$work/out"
        fail "after a restart the line runs at 115200 bps" "$work/out"
    fi
    click_at "$wid" "${exit_button[@]}"
    for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
fi
stop_device window2
if cmp -s "$work/image-window2.hex" "$work/files/expected.hex"; then
    pass "after a restart a flash goes to COM2, from the registry: the image is the file"
else
    fail "after a restart a flash goes to COM2, from the registry: the image is the file" \
        "$work/window2.err"
fi

# hexvane.com with no command: the window program starts, and the console
# program returns at once.
set +e
(cd "$app" && timeout 60 "$wine" cmd /c hexvane.com) >"$work/out" 2>&1
rc=$?
set -e
timeout 60 xdotool search --sync --onlyvisible --name '^Hexvane$' >/dev/null 2>&1 || true
sleep 1
wid=$(window_id '^Hexvane$')
if [ "$rc" -eq 0 ] && [ -n "$wid" ]; then
    pass "hexvane.com with no command: exit 0, the window opens"
    click_at "$wid" "${exit_button[@]}"
    for _ in $(seq 100); do [ -z "$(window_id '^Hexvane$')" ] && break; sleep 0.1; done
else
    echo "exit $rc, window '${wid}'" >>"$work/out"
    fail "hexvane.com with no command: exit 0, the window opens" "$work/out"
fi

# Open with: a CJK name in a Cyrillic folder, given to the window, flashed to
# the port of the registry.
cyrillic_cjk=$work/files/Прошивка/固件.hex
cp "$work/files/small.hex" "$cyrillic_cjk"
start_device window3 --image "$work/image-window3.hex"
map_com COM2 "$device_pty"
restart_wineserver
start_window "$(winpath "$cyrillic_cjk")"
if [ -z "$wid" ]; then fail "Open with: the window opens with a Cyrillic and CJK name" "$work/window.log"; else
    pass "Open with: the window opens with a Cyrillic and CJK name"
    caption=$(xdotool getwindowname "$wid")
    [ "$caption" = "Hexvane - $(winpath "$cyrillic_cjk")" ] && pass "Open with: the caption has the name whole" ||
        { echo "$caption" >"$work/out"; fail "Open with: the caption has the name whole" "$work/out"; }
    click_at "$wid" "${update_button[@]}"
    if wait_for_box 60; then
        import -window root "$work/window-openwith.png"
        xdotool key Return
        sleep 0.5
    fi
    click_at "$wid" "${exit_button[@]}"
    for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
fi
stop_device window3
if cmp -s "$work/image-window3.hex" "$work/files/small-expected.hex"; then
    pass "Open with a Cyrillic and CJK name: the device's image is the file"
else
    fail "Open with a Cyrillic and CJK name: the device's image is the file" "$work/window3.err"
fi
# Every window run has ended: the registry holds the program's own values
# and nothing of Qt's (its file dialog keeps its state in QtProject).
if "$wine" reg query 'HKCU\Software\QtProject' >"$work/out" 2>&1; then
    fail "nothing written to HKCU\\Software\\QtProject" "$work/out"
else
    pass "nothing written to HKCU\\Software\\QtProject"
fi
kill "$xvfb_pid" 2>/dev/null || true
xvfb_pid=
unset DISPLAY
echo "   ($(seconds_since "$t") s)"

step "The devices' images"
for tag in cli115200 cli9600 high cyrillic cjk slow paced1 paced2; do stop_device "$tag"; done
for tag in cyrillic cjk; do
    if cmp -s "$work/image-$tag.hex" "$work/files/small-expected.hex"; then
        pass "the $tag name's flash: the device's image is the file"
    else
        fail "the $tag name's flash: the device's image is the file" "$work/$tag.err"
    fi
done
for tag in paced1 paced2; do
    if cmp -s "$work/image-$tag.hex" "$work/files/expected.hex"; then
        pass "$tag: the device's image is the file"
    else
        fail "$tag: the device's image is the file" "$work/$tag.err"
    fi
done
# Two ACKs a line: no line came before the device had answered the one before.
if python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if r["line_count"] > 500 and r["outrun"] == 0 else 1)' \
    "$work/paced2-record.json" 2>"$work/out"; then
    pass "paced2: no line outran the ACK before it"
else
    fail "paced2: no line outran the ACK before it" "$work/out"
fi
for speed in 115200 9600; do
    if cmp -s "$work/image-$speed.hex" "$work/files/expected.hex"; then
        pass "flash at $speed bps: the device's image is the file"
    else
        fail "flash at $speed bps: the device's image is the file" "$work/cli$speed.err"
    fi
done
if cmp -s "$work/image-COM12.hex" "$work/files/small-expected.hex"; then
    pass "flash to COM12: the device's image is the file"
else
    fail "flash to COM12: the device's image is the file" "$work/high.err"
fi
# Interrupted between lines: every line the device had was whole.
if python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))
lines = r["lines"]
sys.exit(0 if lines and all(l["text"].startswith(":") for l in lines) else 1)' \
    "$work/slow-record.json" 2>"$work/out"; then
    pass "Ctrl+C: the device received whole lines only"
else
    fail "Ctrl+C: the device received whole lines only" "$work/out"
fi

step "The installer, silently into a fresh Wine prefix"
t=$(date +%s)
export WINEPREFIX=$work/prefix-install
"$wine" wineboot -i >/dev/null 2>&1
msiw=$(winpath "$build/$name.msi")
expect "msiexec /i $name.msi /qn" 0 "$wine" msiexec /i "$msiw" /qn
installed="$WINEPREFIX/drive_c/Program Files/Hexvane"
for f in hexvane.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
    fonts/LiberationSansNarrow-Regular.ttf; do
    [ -f "$installed/$f" ] || fail "installed: Program Files\\Hexvane\\$f"
done
[ -f "$installed/hexvane.exe" ] && pass "installed into Program Files\\Hexvane"
if find "$WINEPREFIX/drive_c" -iname 'Hexvane.lnk' | grep -q .; then
    pass "Start-menu entry"
else
    fail "Start-menu entry"
fi
"$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>&1 |
    unix_text >"$work/out" || true
grep -q 'DisplayName *REG_SZ *Hexvane$' "$work/out" && pass "uninstall entry" ||
    fail "uninstall entry" "$work/out"
grep -qi 'example' "$work/out" && fail "the uninstall entry has no placeholder link" "$work/out" ||
    pass "the uninstall entry has no placeholder link"
"$wine" reg query 'HKLM\Software\Classes\SystemFileAssociations\.hex\shell\Hexvane' /s 2>&1 |
    unix_text >"$work/out" || true
grep -q 'Open with Hexvane' "$work/out" && grep -q 'hexvane.exe" "%1"' "$work/out" &&
    pass ".hex: Open with Hexvane" || fail ".hex: Open with Hexvane" "$work/out"
"$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH 2>&1 |
    unix_text >"$work/path.txt" || true
grep -qi 'C:\\Program Files\\Hexvane' "$work/path.txt" && pass "the folder is on the system PATH" ||
    fail "the folder is on the system PATH" "$work/path.txt"
# A new cmd, elsewhere: "hexvane" is found on the PATH, as hexvane.com.
restart_wineserver
set +e
cmd_typed "$work" 'cd /d C:\' 'hexvane --version' 'echo code=%ERRORLEVEL%' >"$work/out"
set -e
grep -q "hexvane $version" "$work/out" && grep -q 'code=0' "$work/out" &&
    pass "typed in a new cmd in C:\\: hexvane --version from the PATH" ||
    fail "typed in a new cmd in C:\\: hexvane --version from the PATH" "$work/out"
installed_run() { (cd "$installed" && timeout 120 "$wine" ./hexvane.exe "$@"); }
expect "the installed program: --version" 0 installed_run --version
grep -qx "hexvane $version" "$work/out" || fail "the installed --version" "$work/out"
expect "the installed program: check" 0 installed_run check "$(winpath "$work/files/small.hex")"
expect "msiexec /x $name.msi /qn" 0 "$wine" msiexec /x "$msiw" /qn
[ -e "$installed/hexvane.exe" ] && fail "uninstalled: hexvane.exe removed" ||
    pass "uninstalled: hexvane.exe removed"
"$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH 2>&1 |
    unix_text >"$work/path-after.txt" || true
if grep -qi 'Hexvane' "$work/path-after.txt" || ! grep -qi 'system32' "$work/path-after.txt"; then
    fail "uninstalled: the folder is off the PATH, the rest of it kept" "$work/path-after.txt"
else
    pass "uninstalled: the folder is off the PATH, the rest of it kept"
fi
echo "   ($(seconds_since "$t") s)"

step "The installer with pages (NSIS), silently, beside the MSI"
t=$(date +%s)
setupw=$(winpath "$build/$name-setup.exe")
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
entries() { # how many uninstall entries are Hexvane's
    "$wine" reg query "$uninstall_key" /s 2>&1 | unix_text | grep -c 'DisplayName *REG_SZ *Hexvane$' || true
}
on_path() { # how many times the folder is on the system PATH
    "$wine" reg query "$environment_key" /v PATH 2>&1 | unix_text |
        grep -o -i 'C:\\Program Files\\Hexvane' | wc -l
}
# The uninstaller copies itself away and returns at once: wait for the prefix's
# processes to end.
uninstall_setup() {
    "$wine" "C:\\Program Files\\Hexvane\\uninstall.exe" /S >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
}
expect "setup.exe /S" 0 "$wine" "$setupw" /S
[ -f "$installed/hexvane.com" ] && [ -f "$installed/uninstall.exe" ] &&
    [ -f "$installed/platforms/qwindows.dll" ] && pass "setup: installed into Program Files\\Hexvane" ||
    fail "setup: installed into Program Files\\Hexvane"
[ "$(entries)" = 1 ] && pass "setup: one uninstall entry" || fail "setup: one uninstall entry"
[ "$(on_path)" = 1 ] && pass "setup: the folder on the PATH once" || fail "setup: the folder on the PATH once"
expect "setup: the installed program runs" 0 installed_run --version
# 1603 (ERROR_INSTALL_FAILURE), of which a Linux exit status keeps 67.
expect "the MSI over the setup program's installation is refused" 67 "$wine" msiexec /i "$msiw" /qn
[ -f "$installed/uninstall.exe" ] && [ "$(entries)" = 1 ] && pass "refused: the installation is as it was" ||
    fail "refused: the installation is as it was"
"$wine" reg add 'HKLM\Software\Hexvane' /v SetupVersion /d 99.0.0 /f >/dev/null 2>&1
expect "setup.exe /S over a newer version is refused" 2 "$wine" "$setupw" /S
"$wine" reg add 'HKLM\Software\Hexvane' /v SetupVersion /d "$version" /f >/dev/null 2>&1
expect "setup.exe /S again: upgraded in place" 0 "$wine" "$setupw" /S
[ "$(entries)" = 1 ] && [ "$(on_path)" = 1 ] && [ -f "$installed/hexvane.exe" ] &&
    pass "upgraded in place: one entry, the PATH once, the files there" ||
    fail "upgraded in place: one entry, the PATH once, the files there"
uninstall_setup
if [ ! -e "$installed" ] && [ "$(entries)" = 0 ] && [ "$(on_path)" = 0 ] &&
    ! "$wine" reg query 'HKLM\Software\Hexvane' >/dev/null 2>&1 &&
    ! find "$WINEPREFIX/drive_c" -iname 'Hexvane.lnk' | grep -q .; then
    pass "uninstall.exe /S: files, entry, PATH, Start-menu entry and keys gone"
else
    find "$installed" >"$work/out" 2>&1 || true
    fail "uninstall.exe /S: files, entry, PATH, Start-menu entry and keys gone" "$work/out"
fi
# The setup program finds the MSI's installation and replaces it.
expect "msiexec /i, then the setup program over it" 0 "$wine" msiexec /i "$msiw" /qn
expect "setup.exe /S over the MSI's installation" 0 "$wine" "$setupw" /S
"$wine" reg query "$uninstall_key" /s 2>&1 | unix_text >"$work/out" || true
[ "$(entries)" = 1 ] && grep -q 'Uninstall\\Hexvane$' "$work/out" && [ "$(on_path)" = 1 ] &&
    pass "over the MSI: its entry replaced by the setup program's, the PATH once" ||
    fail "over the MSI: its entry replaced by the setup program's, the PATH once" "$work/out"
uninstall_setup
[ "$(entries)" = 0 ] && [ ! -e "$installed" ] && pass "and uninstalled cleanly" || fail "and uninstalled cleanly"
echo "   ($(seconds_since "$t") s)"

echo "Wine stage: $(seconds_since "$stage_start") s, $failures failed"
[ "$failures" -eq 0 ]
