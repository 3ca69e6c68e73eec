# Sourced by the Windows cross builds, which take their sources from Debian's
# source packages. Apt runs with a list of its own: only a deb-src line for
# bookworm main, in $cache/apt, so the system's lists and package cache are
# left as they are. The sourcing script sets cache, mirror and log first.
apt_dir=$cache/apt
apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=true"
)

# The list and, once, its index.
apt_source_setup() {
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
        >"$apt_dir/sources.list"
    if [ -z "$(ls "$apt_dir/lists" | grep -v -e partial -e lock)" ]; then
        log "fetching the source index of bookworm main"
        apt-get "${apt_opts[@]}" update -qq </dev/null >&2
    fi
}

# The newest version of a source package in the archive.
newest_source() {
    apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null |
        awk -v pkg="$1" '/^Package: /{p=$2} /^Version: /{if (p==pkg) print $2}' |
        sort -V | tail -n 1
}
