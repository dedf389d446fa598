# Sourced by the scripts that need Debian packages: install_debian_packages WHO PACKAGE...
# installs those of the packages that are missing (through sudo when not root); WHO prefixes
# the message. Debian's source packages in apt (for 'apt-get source') are further below.
install_debian_packages() {
    local who="$1"
    shift
    local missing=() package sudo_=""
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    echo "$who: installing Debian packages: ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || sudo_="sudo"
    $sudo_ apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# True when apt knows Debian's source packages (a deb-src line, or a deb822 "Types:" with
# deb-src), which 'apt-get source' needs.
debian_sources_enabled() {
    grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# enable_debian_sources WHO: adds Debian's source packages of this machine's release to apt,
# in a file of our own, when apt knows none yet, and updates the lists. Idempotent.
enable_debian_sources() {
    local who="$1" sources=/etc/apt/sources.list.d/raduviroda-debian-src.sources sudo_="" suite
    debian_sources_enabled && return 0
    echo "$who: adding Debian's source packages to apt ($sources)"
    [ "$(id -u)" -eq 0 ] || sudo_="sudo"
    suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
        "Suites: $suite $suite-updates" "Components: main" \
        "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
        $sudo_ tee "$sources" >/dev/null
    $sudo_ apt-get update -qq
}
