#!/usr/bin/env bash
# Builds libpq (PostgreSQL's client library) for 64-bit Windows from Debian's
# own postgresql-15 source with Debian's mingw-w64, and Qt's PostgreSQL
# driver (qsqlpsql.dll) against it and the cross Qt of build-qt.sh, as a
# plugin build of its own: the Qt build and its cache key stay as they are.
# Kept in the cache beside the cross Qt, under a key of the source version, a
# hash of the options and the toolchain, and the Qt build's own key, and
# reused while the key is the same (about a minute and a half to make).
#
# Prints the prefix on stdout as its last line (bin/libpq.dll,
# plugins/sqldrivers/qsqlpsql.dll, COPYRIGHT-PostgreSQL.txt); everything
# else goes to stderr.
#
#   HEXVANE_WIN_CACHE       the cache (default ${XDG_CACHE_HOME:-~/.cache}/hexvane)
#   HEXVANE_DEBIAN_MIRROR   where the source comes from (default http://deb.debian.org/debian)
#   HEXVANE_JOBS            parallel jobs (default: the number of cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${HEXVANE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hexvane}
mirror=${HEXVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${HEXVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { echo "build-libpq: $*" >&2; }

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev
          make perl bison flex)
# shellcheck source=../lib/install-missing.sh
source "$root/scripts/lib/install-missing.sh"
# shellcheck source=../lib/debian-source.sh
source "$root/scripts/lib/debian-source.sh"
install_missing "${packages[@]}"

# The client library only: no server, no SSL (the ledger's server is on the
# factory's network), no readline, zlib, ICU, LDAP or GSSAPI.
configure_options=(--host=x86_64-w64-mingw32 --without-readline --without-zlib --without-icu
                   --without-openssl --without-ldap --without-gssapi)

qt=$("$root/scripts/windows/build-qt.sh")
mkdir -p "$cache"
exec 9>"$cache/build-libpq.lock"
flock 9

compiler_version=$(x86_64-w64-mingw32-gcc-posix -dumpfullversion)
hash=$( {
    printf '%s\n' "${configure_options[@]}"
    echo "mingw $compiler_version qt $(basename "$qt")"
} | sha256sum | cut -c1-12)
for done_marker in "$cache"/libpq/postgresql-15-*-"$hash"/.complete; do
    if [ -f "$done_marker" ]; then
        log "reusing $(dirname "$done_marker")"
        dirname "$done_marker"
        exit 0
    fi
done

apt_source_setup
version=$(newest_source postgresql-15)
[ -n "$version" ] || { log "the archive has no postgresql-15 source"; exit 1; }
prefix=$cache/libpq/postgresql-15-$version-$hash
src_parent=$cache/src/postgresql-15-$version
work=$cache/libpq-build/postgresql-15-$version-$hash

if [ ! -f "$src_parent/.unpacked" ]; then
    log "fetching postgresql-15 $version"
    rm -rf "$src_parent"
    mkdir -p "$src_parent"
    (cd "$src_parent" && apt-get "${apt_opts[@]}" source -qq "postgresql-15=$version" </dev/null >&2)
    touch "$src_parent/.unpacked"
fi
src=$(ls -d "$src_parent"/postgresql-15-*/ | head -n1)
src=${src%/}

rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work/pg"
t0=$(date +%s)
log "configuring libpq in $work"
(cd "$work/pg" && "$src/configure" --prefix="$prefix" "${configure_options[@]}" \
    CC=x86_64-w64-mingw32-gcc-posix </dev/null >configure.log 2>&1) || {
    tail -n 30 "$work/pg/configure.log" >&2
    exit 1
}
log "building libpq with $jobs jobs"
(cd "$work/pg" && make -j "$jobs" -C src/interfaces/libpq </dev/null >make.log 2>&1 &&
    make -C src/interfaces/libpq install </dev/null >>make.log 2>&1 &&
    make -C src/include install </dev/null >>make.log 2>&1) || {
    grep -E -m 20 -B 2 -A 8 'error|Error' "$work/pg/make.log" >&2
    exit 1
}
cp "$src/COPYRIGHT" "$prefix/COPYRIGHT-PostgreSQL.txt"

# Qt's SQL drivers build on their own against an installed Qt: only psql.
# Qt's source as build-qt.sh fetched it; fetched again if the cache kept
# only the built Qt.
qt_version=$(basename "$qt" | sed 's/^qt6-base-\(.*\)-sqlite-.*$/\1/')
if [ ! -f "$cache/src/$qt_version/.unpacked" ]; then
    log "fetching qt6-base $qt_version for its SQL driver sources"
    rm -rf "$cache/src/$qt_version"
    mkdir -p "$cache/src/$qt_version"
    (cd "$cache/src/$qt_version" && apt-get "${apt_opts[@]}" source -qq "qt6-base=$qt_version" \
        </dev/null >&2)
    touch "$cache/src/$qt_version/.unpacked"
fi
qt_src=$(ls -d "$cache/src/$qt_version"/qt6-base-*/ | head -n1)
log "building Qt's PostgreSQL driver against $qt"
server_include=$(dirname "$(dirname "$(find "$prefix/include" -path '*/server/catalog/pg_type.h' | head -n1)")")
(cmake_log=$work/qpsql.log
    "$qt/bin/qt-cmake" -S "${qt_src%/}/src/plugins/sqldrivers" -B "$work/qpsql" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DFEATURE_sql_psql=ON -DFEATURE_sql_sqlite=OFF \
        -DFEATURE_sql_odbc=OFF -DFEATURE_sql_mysql=OFF \
        -DPostgreSQL_INCLUDE_DIR="$prefix/include" -DPostgreSQL_TYPE_INCLUDE_DIR="$server_include" \
        -DPostgreSQL_LIBRARY="$prefix/lib/libpq.a" </dev/null >"$cmake_log" 2>&1 &&
    cmake --build "$work/qpsql" -j "$jobs" </dev/null >>"$cmake_log" 2>&1) || {
    tail -n 30 "$work/qpsql.log" >&2
    exit 1
}
mkdir -p "$prefix/plugins/sqldrivers"
cp "$work/qpsql/plugins/sqldrivers/qsqlpsql.dll" "$prefix/plugins/sqldrivers/"
echo "postgresql-15 $version libpq and qsqlpsql, mingw $compiler_version, $jobs jobs: $(($(date +%s) - t0)) s" \
    >"$prefix/build-times.txt"
cat "$prefix/build-times.txt" >&2
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
