#!/usr/bin/env bash
# The main job on a fresh machine: set-up, build and install, then the quick-start example.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${RADUVIRODA_VENV:-$root/.venv}"
bash "$root/scripts/setup.sh"
(cd "$root/examples" && "$venv/bin/python" quickstart.py)
