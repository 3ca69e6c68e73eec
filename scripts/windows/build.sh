#!/usr/bin/env bash
# Builds Hexvane for 64-bit Windows with Debian's mingw-w64 and the cross Qt
# of build-qt.sh (made first when missing), then its two forms:
#   build-win/hexvane-VERSION-win64.zip   a folder that runs where it is unpacked
#   build-win/hexvane-VERSION-win64.msi   the installer (msiexec /i FILE /qn: silent)
#   build-win/hexvane-VERSION-win64-setup.exe   the same with pages (FILE /S: silent)
# The build has the Windows tests too (tests/windows/), for the Wine stage.
#
#   HEXVANE_WIN_BUILD_DIR   the build folder (default build-win in the clone)
#   HEXVANE_JOBS            parallel jobs (default: the number of cores)
#   HEXVANE_WIN_WERROR      OFF: warnings do not stop the build (default ON)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${HEXVANE_WIN_BUILD_DIR:-$root/build-win}
jobs=${HEXVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}

packages=(g++-mingw-w64-x86-64-posix cmake ninja-build wixl msitools nsis icoutils librsvg2-bin
          fonts-liberation qt6-base-dev qt6-base-dev-tools)
# shellcheck source=../lib/install-missing.sh
source "$root/scripts/lib/install-missing.sh"
install_missing "${packages[@]}"

qt=$("$root/scripts/windows/build-qt.sh")
# libpq and Qt's PostgreSQL driver, for a ledger on a PostgreSQL server.
libpq=$("$root/scripts/windows/build-libpq.sh")

# The program's folder is the install prefix itself: hexvane.exe at its top.
"$qt/bin/qt-cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DHEXVANE_WERROR="${HEXVANE_WIN_WERROR:-ON}" -DCMAKE_INSTALL_BINDIR=. \
    -DHEXVANE_LIBPQ_DIR="$libpq" >/dev/null
cmake --build "$build" -j "$jobs"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=hexvane-$version-win64
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/$name" >/dev/null
# Stripped as a release is: the Qt libraries carry their symbols otherwise.
find "$stage/$name" -name '*.exe' -o -name '*.dll' |
    xargs x86_64-w64-mingw32-strip --strip-unneeded

zip=$build/$name.zip
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip "$name")
echo "Zip: $zip ($(du -k "$zip" | cut -f1) KiB)"

# wixl takes paths relative to where it runs.
msi=$build/$name.msi
work=$build/msi
rm -rf "$work"
mkdir -p "$work"
ln -s "$stage/$name" "$work/files"
cp "$build/winres/hexvane.ico" "$root/packaging/windows/hexvane.wxs" "$work/"
(cd "$stage" && find "$name" -type f | LC_ALL=C sort |
    wixl-heat -p "$name/" --directory-ref INSTALLDIR --component-group ProgramFiles \
        --var var.SourceDir) >"$work/files.wxs"
(cd "$work" && wixl -a x64 -D Version="$version" -D SourceDir=files -D Icon=hexvane.ico \
    -o "$msi" hexvane.wxs files.wxs)
# The system PATH entry, which wixl cannot write: the Environment table's row
# ("=-*PATH" = [~];[INSTALLDIR]: appended at install, and only that part taken
# off at uninstall) and the two standard actions that apply it. msibuild
# replaces a table whole, so the sequence is exported and extended.
(cd "$work" && msiinfo export "$msi" InstallExecuteSequence >InstallExecuteSequence.idt &&
    printf 'RemoveEnvironmentStrings\t\t3300\r\nWriteEnvironmentStrings\t\t5200\r\n' \
        >>InstallExecuteSequence.idt &&
    cp "$root/packaging/windows/Environment.idt" . &&
    msibuild "$msi" -i Environment.idt InstallExecuteSequence.idt)
echo "Installer: $msi ($(du -k "$msi" | cut -f1) KiB)"

# The installer with pages (NSIS). Its uninstaller removes what was installed,
# by name: the list is made from the staged folder.
setup=$build/$name-setup.exe
list=$work/uninstall-files.nsh
(cd "$stage/$name" && {
    find . -type f | LC_ALL=C sort | sed 's|^\./||; s|/|\\|g; s|.*|    Delete "$INSTDIR\\&"|'
    find . -mindepth 1 -type d | LC_ALL=C sort -r | sed 's|^\./||; s|/|\\|g; s|.*|    RMDir "$INSTDIR\\&"|'
}) >"$list"
makensis -V2 -DVERSION="$version" -DSTAGE="$stage/$name" -DICON="$build/winres/hexvane.ico" \
    -DOUTFILE="$setup" -DUNINSTALL_LIST="$list" "$root/packaging/windows/hexvane.nsi" >&2
echo "Installer with pages: $setup ($(du -k "$setup" | cut -f1) KiB)"
