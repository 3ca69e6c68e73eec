#!/usr/bin/env bash
# Builds Qt (qtbase: Core, Gui, Widgets, Sql with its SQLite driver, Test and
# the platform plugins) for 64-bit Windows from Debian's own qt6-base source,
# with Debian's mingw-w64 and the host's Qt tools, into a cache outside the
# clone. Debian's source leaves SQLite out, so its amalgamation is made from
# Debian's sqlite3 source and compiled into the driver. A build is kept under
# a key made of the source versions and a hash of everything that shapes it
# (the configure options, the toolchain file, the compiler), and reused while
# the key is the same.
#
# Prints the Qt prefix on stdout as its last line; everything else goes to
# stderr. Works as root with no terminal and no stdin (CI).
#
#   HEXVANE_WIN_CACHE       the cache (default ${XDG_CACHE_HOME:-~/.cache}/hexvane)
#   HEXVANE_DEBIAN_MIRROR   where the source comes from (default http://deb.debian.org/debian)
#   HEXVANE_JOBS            parallel jobs (default: the number of cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${HEXVANE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hexvane}
mirror=${HEXVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${HEXVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}
toolchain_src=$root/cmake/mingw-w64-x86_64.cmake

log() { echo "build-qt: $*" >&2; }

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev
          qt6-base-dev qt6-base-dev-tools perl python3 tcl make gcc)

# shellcheck source=../lib/install-missing.sh
source "$root/scripts/lib/install-missing.sh"
# shellcheck source=../lib/debian-source.sh
source "$root/scripts/lib/debian-source.sh"

# The options that decide what is built. SQL with SQLite only: the ledger's
# PostgreSQL driver needs a libpq, which Debian has for Linux only. Tablet
# events are off because Debian's source drops wintab. DirectWrite goes with Direct2D: Qt 6.4
# compiles its DirectWrite font code only with Direct2D on, while the windows
# platform plugin calls it whenever DirectWrite is on, and fails to link.
configure_options=(
    -release -shared -opensource -confirm-license
    -xplatform win32-g++ -qt-host-path /usr
    -nomake examples -nomake tests
    -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz
    -no-opengl -no-dbus
    -sql-sqlite -qt-sqlite -no-sql-psql -no-sql-odbc -no-sql-mysql -no-sql-ibase -no-sql-oci
    -no-sql-db2
    -no-feature-network -no-feature-xml -no-feature-printsupport
    -no-feature-tabletevent -no-feature-direct2d -no-feature-directwrite
)

# The source version to build: the host Qt's own when the archive has it
# (the host tools must be the same Qt version), else the newest with the
# same upstream version.
source_version() {
    local host want versions v
    host=$(dpkg-query -W -f='${Version}' qt6-base-dev)
    want=${host%%+*}
    want=${want%%-*}
    versions=$(apt-cache "${apt_opts[@]}" showsrc qt6-base 2>/dev/null |
        awk '/^Package: /{p=$2} /^Version: /{if (p=="qt6-base") print $2}')
    for v in $versions; do
        [ "$v" = "$host" ] && { echo "$v"; return 0; }
    done
    for v in $versions; do
        case $v in "$want"+* | "$want"-*) echo "$v"; return 0 ;; esac
    done
    log "the archive has no qt6-base $want source (has: ${versions:-none})"
    return 1
}

install_missing "${packages[@]}"
mkdir -p "$cache"
exec 9>"$cache/build-qt.lock"
flock 9

compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev)
hash=$( {
    printf '%s\n' "${configure_options[@]}"
    cat "$toolchain_src"
    echo "mingw $compiler_version host-qt $host_qt"
} | sha256sum | cut -c1-12)

# A complete build with this hash is reused without asking the archive.
for done_marker in "$cache"/qt/qt6-base-*-"$hash"/.complete; do
    if [ -f "$done_marker" ]; then
        log "reusing $(dirname "$done_marker")"
        dirname "$done_marker"
        exit 0
    fi
done

apt_source_setup
version=$(source_version)
sqlite_version=$(newest_source sqlite3)
[ -n "$sqlite_version" ] || { log "the archive has no sqlite3 source"; exit 1; }
key=qt6-base-$version-sqlite-$sqlite_version-$hash
prefix=$cache/qt/$key
src_parent=$cache/src/$version
builddir=$cache/qt-build/$key

fetch_start=$(date +%s)
src=$(ls -d "$src_parent"/qt6-base-*/ 2>/dev/null | head -n1 || true)
if [ -z "$src" ] || [ ! -f "$src_parent/.unpacked" ]; then
    log "fetching qt6-base $version"
    rm -rf "$src_parent"
    mkdir -p "$src_parent"
    (cd "$src_parent" && apt-get "${apt_opts[@]}" source -qq "qt6-base=$version" </dev/null >&2)
    touch "$src_parent/.unpacked"
    src=$(ls -d "$src_parent"/qt6-base-*/ | head -n1)
fi
src=${src%/}

# SQLite's amalgamation (sqlite3.c), made by its own build from the source
# tree, goes where Qt's bundled copy would be.
sqlite_parent=$cache/src/sqlite3-$sqlite_version
if [ ! -f "$sqlite_parent/amalgamation/sqlite3.c" ]; then
    log "fetching sqlite3 $sqlite_version and making its amalgamation"
    rm -rf "$sqlite_parent"
    mkdir -p "$sqlite_parent/amalgamation"
    (cd "$sqlite_parent" && apt-get "${apt_opts[@]}" source -qq "sqlite3=$sqlite_version" \
        </dev/null >&2)
    sqlite_src=$(ls -d "$sqlite_parent"/sqlite3-*/ | head -n1)
    (cd "$sqlite_parent/amalgamation" && "$sqlite_src/configure" >configure.log 2>&1 &&
        make -j "$jobs" sqlite3.c >make.log 2>&1) || {
        tail -n 20 "$sqlite_parent/amalgamation/"*.log >&2
        exit 1
    }
fi
mkdir -p "$src/src/3rdparty/sqlite"
cp "$sqlite_parent/amalgamation/sqlite3.c" "$sqlite_parent/amalgamation/sqlite3.h" \
    "$sqlite_parent/amalgamation/sqlite3ext.h" "$src/src/3rdparty/sqlite/"
fetch_s=$(($(date +%s) - fetch_start))

# The toolchain goes beside the build, so the installed Qt's own toolchain
# (which names it) does not depend on where the clone is.
rm -rf "$prefix" "$builddir"
mkdir -p "$prefix" "$builddir"
cp "$toolchain_src" "$prefix/mingw-w64-x86_64.cmake"

log "configuring in $builddir (prefix $prefix)"
t0=$(date +%s)
(cd "$builddir" && "$src/configure" -prefix "$prefix" "${configure_options[@]}" -- -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-w64-x86_64.cmake" \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake </dev/null >"$builddir/configure.log" 2>&1) || {
    tail -n 40 "$builddir/configure.log" >&2
    exit 1
}
t1=$(date +%s)
log "building with $jobs jobs"
cmake --build "$builddir" --parallel "$jobs" </dev/null >"$builddir/build.log" 2>&1 || {
    grep -E -m 20 -B 2 -A 8 'error|FAILED' "$builddir/build.log" >&2
    exit 1
}
t2=$(date +%s)
cmake --install "$builddir" </dev/null >"$builddir/install.log" 2>&1 || {
    tail -n 20 "$builddir/install.log" >&2
    exit 1
}
t3=$(date +%s)

{
    echo "qt6-base $version (SQLite $sqlite_version) for x86_64 Windows, mingw $compiler_version, $jobs jobs"
    echo "fetch ${fetch_s}s configure $((t1 - t0))s build $((t2 - t1))s install $((t3 - t2))s"
    echo "installed $(du -sm "$prefix" | cut -f1) MB"
} >"$prefix/build-times.txt"
cat "$prefix/build-times.txt" >&2
printf '%s\n' "${configure_options[@]}" >"$prefix/configure-options.txt"
# The intermediate objects are large and never needed again.
rm -rf "$builddir"
touch "$prefix/.complete"
echo "$prefix"
