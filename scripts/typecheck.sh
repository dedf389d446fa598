#!/usr/bin/env bash
# Checks the package's types: mypy over python/raduviroda (the .py modules and the stubs of
# the native modules), then stubtest, which compares the stubs with the installed, built
# extension and the package as Python imports it. Both must be clean.
#
#   bash scripts/typecheck.sh
#
# Needs the environment that scripts/setup.sh prepares, with the package installed; installs
# the pinned mypy into it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${RADUVIRODA_VENV:-$root/.venv}"
python="$venv/bin/python"

"$python" -m pip --disable-pip-version-check -q install "mypy==1.20.2" \
    2> >(grep -v '^WARNING: Location' >&2)

cd "$root"
echo "types: mypy python/raduviroda"
"$python" -m mypy python/raduviroda
# stubtest imports the installed package (the built extension), from outside the source tree
# so that python/ does not shadow it; the configuration is still the repository's.
echo "types: stubtest raduviroda"
(cd "$venv"
 "$python" -m mypy.stubtest raduviroda --mypy-config-file "$root/pyproject.toml" \
     --allowlist "$root/scripts/stubtest-allowlist.txt")
