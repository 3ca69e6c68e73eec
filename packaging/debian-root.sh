#!/bin/bash
# Installs a package into a fresh minimal Debian 12 root and tries it there
# (packaging/check-installed.sh), the way a new user's system would get it.
# Needs root: debootstrap, chroot and mounts.
#   debian-root.sh CACHE_DIR PACKAGE.deb
# CACHE_DIR keeps the untouched debootstrap result and the downloaded .debs,
# so only the first run fetches them; every run starts from a fresh copy.
# HEXVANE_DEBIAN_MIRROR overrides the mirror (default http://deb.debian.org/debian).
set -euo pipefail

cache=$(realpath -m "$1")
deb=$(realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mirror=${HEXVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${HEXVANE_DEBIAN_SECURITY_MIRROR:-${mirror%/debian}/debian-security}
base=$cache/bookworm
run=$cache/run

[ "$(id -u)" -eq 0 ] || { echo "debian-root.sh: needs root" >&2; exit 2; }

mounted_under() {
    awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts
}

# Never delete through a mount: a /dev still bound into the root would take
# the machine's device nodes with it.
remove_root() {
    local dir=$1
    [ -e "$dir" ] || return 0
    if [ -n "$(mounted_under "$dir")" ]; then
        echo "debian-root.sh: $dir still has mounts, not removing it:" >&2
        mounted_under "$dir" >&2
        return 1
    fi
    rm -rf --one-file-system "$dir"
}

cleanup() {
    # Processes left inside the root (a device still running after a failed
    # check) would hold its mounts.
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$run" ] && kill -9 "${p#/proc/}" 2>/dev/null
    done
    local m
    for m in $(mounted_under "$run" | sort -r); do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
}

mkdir -p "$cache"
t0=$(date +%s)
if [ ! -e "$base/.complete" ]; then
    echo "Making a minimal Debian 12 root with debootstrap (kept in $base)..."
    remove_root "$base"
    debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
        tail -n 20 "$cache/debootstrap.log" >&2
        exit 1
    }
    touch "$base/.complete"
    echo "  debootstrap: $(($(date +%s) - t0)) s"
fi

remove_root "$run"
cp -a "$base" "$run"
rm -f "$run/.complete"
trap cleanup EXIT

cat >"$run/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$run/etc/resolv.conf"
mkdir -p "$cache/archives/partial"
mount -t proc proc "$run/proc"
mount -t sysfs -o ro sysfs "$run/sys"
mount --bind /dev "$run/dev"
mount --bind /dev/pts "$run/dev/pts"
mount --bind "$cache/archives" "$run/var/cache/apt/archives"

cp "$deb" "$here/check-installed.sh" "$run/tmp/"
echo "Installing $(basename "$deb") into a fresh Debian 12 root ($run):"
status=0
chroot "$run" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    /bin/bash /tmp/check-installed.sh "/tmp/$(basename "$deb")" || status=$?
echo "  Debian root stage: $(($(date +%s) - t0)) s"
cleanup
trap - EXIT
remove_root "$run"
exit $status
