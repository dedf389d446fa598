#!/usr/bin/env bash
# Builds the documentation site into build/docs (or the folder given as the first argument):
# the pages under docs/, the API reference from the package's docstrings and stubs, and the
# notebooks under docs/notebooks, each run against the emulator. Warnings fail the build, and
# so do links between pages that lead nowhere and a notebook that raises.
#
#   bash scripts/docs.sh [SITE_FOLDER]
#
# Needs the environment that scripts/setup.sh prepares (it runs it when the package is not
# installed there) and installs what docs/requirements.txt lists into it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${RADUVIRODA_VENV:-$root/.venv}"
site="${1:-$root/build/docs}"
python="$venv/bin/python"

if [ ! -x "$python" ] || ! "$python" -c 'import raduviroda' 2>/dev/null; then
    bash "$root/scripts/setup.sh"
fi
"$python" -m pip --disable-pip-version-check -q install -r "$root/docs/requirements.txt" \
    2> >(grep -v '^WARNING: Location' >&2)

# The notebooks' emulators leave their port files in a folder of this build's own.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
echo "docs: building the site into $site"
(cd "$root" && PROGRAMDATA="$scratch" NO_MKDOCS_2_WARNING=1 PATH="$venv/bin:$PATH" \
    "$python" -m mkdocs build --strict --clean --site-dir "$site")
echo "docs: the site is in $site (open index.html)"
