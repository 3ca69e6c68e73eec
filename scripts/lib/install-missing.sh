# Sourced by the project's scripts. install_missing PACKAGE...: installs those
# of the Debian packages that are not installed yet. It writes only to
# standard error, so a script whose output is its result stays clean.
install_missing() {
    local missing=() p sudo=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq </dev/null >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
}
