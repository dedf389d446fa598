#!/usr/bin/env bash
# Prepares this machine and this checkout: Debian packages, a virtual environment in .venv with
# the Python packages, and raduviroda built and installed into it with 'pip install .'.
# Safe to run again; it only installs what is missing. Run it (bash scripts/setup.sh); do not
# source it: its strict mode (set -euo pipefail) would stay in the calling shell.
#
#   bash scripts/setup.sh                  the machine and the checkout, as above
#   bash scripts/setup.sh debian-sources   only Debian's source packages in apt (a deb-src
#                                          source, added when apt has none), which the Windows
#                                          leg builds its libraries from; scripts/windows.sh
#                                          runs it when they are missing
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
venv="${RADUVIRODA_VENV:-$root/.venv}"

debian_packages=(
    g++ cmake ninja-build pkg-config
    libboost-dev libboost-system-dev libboost-filesystem-dev libboost-thread-dev
    libgtest-dev
    rapidjson-dev libpng-dev libfmt-dev
    # the C++ style check of scripts/test.sh
    clang-format
    # the ThreadSanitizer runtime of scripts/tsan.sh
    libtsan2
    # the browser that the tests of the emulator's page drive
    chromium chromium-driver
)

source "$root/scripts/debian_packages.sh"
case "${1:-}" in
"") ;;
debian-sources)
    enable_debian_sources setup
    exit 0
    ;;
*)
    echo "usage: setup.sh [debian-sources]" >&2
    exit 2
    ;;
esac
install_debian_packages setup "${debian_packages[@]}"

if [ ! -x "$venv/bin/python" ]; then
    echo "setup: creating the virtual environment $venv"
    "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" install numpy pandas pyarrow polars orjson pytest pytest-timeout pillow ruff selenium \
    "scikit-build-core>=0.11" ninja

echo "setup: building and installing raduviroda"
"${pip[@]}" install --no-build-isolation "$root"
