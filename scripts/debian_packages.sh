# Sourced by the scripts that need Debian packages: install_debian_packages WHO PACKAGE...
# installs those of the packages that are missing (through sudo when not root); WHO prefixes
# the message.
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
