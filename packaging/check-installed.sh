#!/bin/bash
# Run inside a fresh minimal Debian root (scripts/hexvane test, as root):
# installs the package as a new user would, then tries what it installed.
#   check-installed.sh PACKAGE.deb
# Every check runs even after one fails; the exit status is 1 if any failed.
set -uo pipefail

deb=$1
work=/tmp/hexvane-check
failures=()

step() { printf '  %-58s' "$1"; }
pass() { echo "ok${1:+ ($1)}"; }
fail() {
    echo "FAILED"
    failures+=("$1")
    [ -s "$work/out" ] && sed 's/^/      | /' "$work/out" | tail -n 20
    return 0
}
# run NAME COMMAND...: the command must exit 0; its output is kept in $work/out.
run() {
    local name=$1
    shift
    step "$name"
    # In a subshell, so that the shell's note on a crash lands in the output too.
    if ("$@") >"$work/out" 2>&1; then pass; else fail "$name (exit $?)"; fi
}

rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
export DEBIAN_FRONTEND=noninteractive HOME=/root LANG=C.UTF-8

run "apt-get update" apt-get update -q
step "apt install ./$(basename "$deb")"
cp "$deb" "$work/"
if apt-get install -y -q --no-install-recommends "./$(basename "$deb")" >"$work/out" 2>&1; then
    pass "$(grep -c '^Setting up' "$work/out") packages set up"
else
    fail "apt install (exit $?)"
    echo "The package did not install; nothing else to try."
    exit 1
fi

version=$(dpkg-query -W -f='${Version}' hexvane)
step "hexvane --version prints \"hexvane $version\""
out=$( (hexvane --version) 2>"$work/out")
rc=$?
if [ $rc -eq 0 ] && [ "$out" = "hexvane $version" ]; then pass; else
    echo "exit $rc, printed: $out" >>"$work/out"
    fail "hexvane --version"
fi
run "hexvane --help" hexvane --help

step "installed files"
id=example.quellbrook.hexvane
missing=()
for f in /usr/bin/hexvane /usr/bin/hexvane-vboot /usr/bin/hexvane-hexgen \
    /usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml \
    /usr/share/mime/packages/$id.xml /usr/share/icons/hicolor/scalable/apps/$id.svg \
    /usr/share/man/man1/hexvane.1.gz /usr/share/man/man1/hexvane-vboot.1.gz \
    /usr/share/man/man1/hexvane-hexgen.1.gz /usr/share/doc/hexvane/copyright \
    /usr/share/doc/hexvane/changelog.gz /usr/share/doc/hexvane/examples/99-ftdi-latency.rules; do
    [ -f "$f" ] || missing+=("$f")
done
for size in 16 22 24 32 48 64 128 256; do
    [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" ] ||
        missing+=("${size}x${size} icon")
done
[ -e /etc/udev/rules.d/99-ftdi-latency.rules ] && missing+=("(an active udev rule was installed)")
if [ ${#missing[@]} -eq 0 ]; then pass; else
    printf '%s\n' "${missing[@]}" >"$work/out"
    fail "installed files"
fi

# The window, offscreen: it reports when it was first shown and quits.
step "the window starts (offscreen)"
if HEXVANE_REPORT_STARTUP=1 QT_QPA_PLATFORM=offscreen timeout 30 hexvane >"$work/out" 2>&1 &&
    grep -q '^shown_ns:' "$work/out"; then pass; else fail "the window starts"; fi

# A flash into the virtual bootloader as COM1, the way the README rehearses one.
step "hexvane-vboot --com 1"
hexvane-vboot --com 1 --image "$work/image.hex" >"$work/vboot.out" 2>"$work/vboot.err" &
vboot=$!
for _ in $(seq 200); do
    grep -q '^port: COM1' "$work/vboot.out" 2>/dev/null && break
    kill -0 $vboot 2>/dev/null || break
    sleep 0.05
done
if grep -q '^port: COM1' "$work/vboot.out"; then pass "$(sed -n 's/^device: //p' "$work/vboot.out")"; else
    cat "$work/vboot.out" "$work/vboot.err" >"$work/out"
    fail "hexvane-vboot --com 1"
fi
run "hexvane-hexgen --size 32K" hexvane-hexgen --size 32K -o "$work/fw.hex"
step "hexvane ports lists COM1 and its device"
device=$(sed -n 's/^device: //p' "$work/vboot.out")
if (hexvane ports) >"$work/out" 2>&1 && grep -q 'COM1' "$work/out" &&
    grep -qF "${device:-(no device)}" "$work/out"; then
    pass
    sed 's/^/      | /' "$work/out" | head -n 10
else
    fail "hexvane ports"
fi
run "hexvane check fw.hex" hexvane check "$work/fw.hex"
step "hexvane flash -p COM1 -s 115200 fw.hex"
start=$(date +%s.%N)
(timeout 120 hexvane flash -p COM1 -s 115200 "$work/fw.hex") >"$work/out" 2>&1
rc=$?
if [ $rc -eq 0 ] && grep -q '^Flash complete' "$work/out"; then
    pass "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f s", e - s }')"
    sed 's/^/      | /' "$work/out" | tail -n 2
else
    fail "hexvane flash -p COM1 (exit $rc)"
fi
# The station and its ledger: the Qt SQL driver comes with the package.
run "hexvane station --boards 1 -p COM1 fw.hex" \
    timeout 120 hexvane station --boards 1 -p COM1 -s 115200 "$work/fw.hex"
step "hexvane ledger lists the station's attempt"
if (hexvane ledger) >"$work/out" 2>&1 && grep -q '^1 attempt: 1 pass, 0 fail' "$work/out"; then
    pass
else
    fail "hexvane ledger"
fi
kill $vboot 2>/dev/null
wait $vboot 2>/dev/null
step "the device holds the file's data"
hexvane-hexgen --size 32K --line-end lf -o "$work/expected.hex" >/dev/null 2>&1
if [ -f "$work/image.hex" ] && cmp -s "$work/image.hex" "$work/expected.hex"; then
    pass "$(grep '^lines:' "$work/vboot.out")"
else
    cat "$work/vboot.out" >"$work/out"
    fail "the device holds the file's data"
fi

# The validators, installed only now so that the package alone had to bring
# everything hexvane needs.
run "apt install desktop-file-utils appstream man-db" \
    apt-get install -y -q --no-install-recommends desktop-file-utils appstream man-db
run "desktop-file-validate" desktop-file-validate /usr/share/applications/$id.desktop
run "appstreamcli validate --no-net" appstreamcli validate --no-net /usr/share/metainfo/$id.metainfo.xml
for page in hexvane hexvane-vboot hexvane-hexgen; do
    step "man $page"
    if MANWIDTH=80 man -P cat "$page" >"$work/out" 2>&1 && grep -q "^NAME" "$work/out" &&
        ! MANWIDTH=80 man --warnings -P cat "$page" 2>&1 >/dev/null | grep -q .; then
        pass "$(wc -l <"$work/out") lines"
    else
        MANWIDTH=80 man --warnings -P cat "$page" 2>&1 >/dev/null | head -n 5 >>"$work/out"
        fail "man $page"
    fi
done
step "man hexvane explains the exit codes"
if MANWIDTH=80 man -P cat hexvane 2>/dev/null | grep -q '^EXIT STATUS'; then pass; else
    fail "man hexvane: no EXIT STATUS"
fi

if [ ${#failures[@]} -gt 0 ]; then
    echo "Failed in the Debian root:"
    printf '  - %s\n' "${failures[@]}"
    exit 1
fi
echo "Everything tried in the Debian root works."
