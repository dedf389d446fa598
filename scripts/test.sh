#!/usr/bin/env bash
# Runs every test: set-up and install, the C++ tests (GoogleTest, embedded interpreter), the
# sanitizer builds (scripts/tsan.sh for ThreadSanitizer), the Python tests (pytest), the
# repaired Linux wheel (scripts/wheels.sh ci), the documentation site (scripts/docs.sh) and the
# linters on Linux; then the Windows leg (scripts/windows.sh: the cross build, and every suite
# under Wine). Extra arguments go to the Linux pytest.
# RADUVIRODA_SKIP_WINDOWS=1 leaves the Windows leg out.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${RADUVIRODA_VENV:-$root/.venv}"
bash "$root/scripts/setup.sh"
python="$venv/bin/python"
# Each step's line carries the seconds since the run began, so that a slow step shows in CI.
say() { echo "test: [$SECONDS s] $*"; }

say "C++ tests"
# The configurations are the presets of CMakePresets.json; only what depends on this machine is
# given here. The run builds from scratch, where compiling the files of a target a few at a time
# as one unit is faster (the sanitizer presets do so too; the dev preset does not, for quick
# rebuilds of one file).
cmake -S "$root" --preset dev -DPython_EXECUTABLE="$python" -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$root/build/tests"
# The embedded interpreter imports the installed package from the environment's site-packages.
site_packages="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
PYTHONPATH="$site_packages" ctest --test-dir "$root/build/tests" --output-on-failure --timeout 300

say "sanitizers (AddressSanitizer with leak checks, UndefinedBehaviorSanitizer)"
# The connector, the emulator and the launcher service with their tests, and the fuzz seeds;
# the extension and the embedded-interpreter tests are not built here.
sanitized_start=$SECONDS
sanitized=(connector_tests fuzz_seed_tests emulator_tests image_tests page_tests starter_tests
           table_reply_tests)
cmake -S "$root" --preset asan -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$root/build/asan" --target "${sanitized[@]}"
(IFS='|'; ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$root/build/asan" --output-on-failure --timeout 300 -R "^(${sanitized[*]})\$")
say "sanitizers took $((SECONDS - sanitized_start)) s"

say "ThreadSanitizer (C++ suites, and the threaded Python tests)"
bash "$root/scripts/tsan.sh"

say "Python tests"
# Run from the tests folder so that the installed package is imported, not the source tree.
(cd "$root/tests/python" && "$python" -m pytest -q --timeout 300 "$@")

say "the example project that tests itself with the pytest plugin (examples/testing)"
# Run as its users run it; its emulators leave their port files in a folder of the run's own.
example_data="$(mktemp -d)"
(cd "$root/examples/testing" && PROGRAMDATA="$example_data" "$python" -m pytest -q -p no:cacheprovider)
rm -rf "$example_data"

say "the Linux wheel (auditwheel, stripped, licences, a fresh environment without libpng)"
bash "$root/scripts/wheels.sh" ci

say "the documentation site (warnings and broken links fail it; the notebooks run)"
bash "$root/scripts/docs.sh"

say "types (mypy over the package, stubtest against the built extension)"
bash "$root/scripts/typecheck.sh"
say "lint (ruff over the Python, clang-format over the C++)"
find "$root/src" "$root/emulator" "$root/tests/cpp" \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run -Werror
"$venv/bin/ruff" check "$root/python" "$root/tests" "$root/examples" "$root/benchmarks" "$root/docs" \
    "$root/scripts"
say "the Linux leg took $SECONDS s"

if [ "${RADUVIRODA_SKIP_WINDOWS:-0}" != 1 ]; then
    windows_start=$SECONDS
    bash "$root/scripts/windows.sh" all
    say "the Windows leg took $((SECONDS - windows_start)) s"
fi
