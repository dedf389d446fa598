#!/usr/bin/env bash
# The ThreadSanitizer leg of scripts/test.sh: builds everything with -fsanitize=thread into
# build/tsan, runs every C++ suite and the Python tests that exercise threads against the
# sanitized extension and emulator, and fails on any report (docs/maintainers/reliability.md).
# Needs the environment that scripts/setup.sh prepares; scripts/test.sh runs it after that.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${RADUVIRODA_VENV:-$root/.venv}"
python="$venv/bin/python"
build="$root/build/tsan"
tsan_start=$SECONDS

# The tsan preset of CMakePresets.json; its folder is $build.
cmake -S "$root" --preset tsan -B "$build" -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build"

# The package as pip would install it, with the sanitized extension and programs: the Python
# tests import it from here, and find the emulator and the launcher beside it.
stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
(cd "$root/python/raduviroda" && cp -- *.py *.pyi py.typed "$stage/raduviroda/")
# polars crashes once the race detector is loaded: its allocator starts a thread past the
# detector's pthread_create, and its own thread pool reports races the detector cannot order.
# Its tests skip here ('could not import polars'); the ordinary run covers them.
# duckdb, where installed, stops the run too: its handlers before a fork take more locks than
# the detector can follow, and the tests start processes.
for left_out in polars duckdb; do
    mkdir -p "$stage/$left_out"
    echo "raise ModuleNotFoundError('$left_out is left out of the ThreadSanitizer run'," \
        "name='$left_out')" >"$stage/$left_out/__init__.py"
done

# Reports go to files, one per process, so that none is lost in a child whose output a test
# swallows (an emulator, a launcher, a script run by a test); any file there fails the leg.
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:log_path=$reports/tsan"
# The interpreter is not instrumented, so the runtime the extension was linked with is loaded
# into it first; the processes it starts (emulators, scripts) inherit it.
libtsan="$(ldd "$build/_raduviroda.abi3.so" | awk '/libtsan/ { print $3 }')"
[ -f "$libtsan" ] || { echo "tsan: the ThreadSanitizer runtime was not found" >&2; exit 1; }
# pandas loads pyarrow, whose private jemalloc takes every lock of each of its arenas before a
# fork; with the arenas two threads make, that is more than the 64 locks a thread may hold
# under the detector's deadlock checks, which then stops the process. One arena stays below.
export JE_ARROW_MALLOC_CONF=narenas:1

status=0
# The embedded-interpreter suites import the staged package too.
PYTHONPATH="$stage" ctest --test-dir "$build" --output-on-failure --timeout 600 || status=1

# Threads from Python: several threads on one handle and on several, toolbar callbacks that
# call the module from connector threads, the column encoder's and the reply decoder's
# workers, notices of connections that end, start notifications, the emulator's page server
# beside its command handlers, and the interpreter's exit with connector threads at work.
# Left out: memory flatness (the detector's own shadow memory grows the RSS it measures) and
# the exact thread count at exit (the detector keeps a thread of its own).
python_tests=(test_threads.py test_column_encoder.py test_upload.py test_fast_decode.py
              test_arrow_upload.py test_images_scripting.py test_emulator_images_scripting.py
              test_connect.py test_faults.py test_start.py test_page.py test_resources.py)
(cd "$root/tests/python" && LD_PRELOAD="$libtsan" PYTHONPATH="$stage" \
    "$python" -m pytest -q --timeout 600 "${python_tests[@]}" \
    -k "not repeated_operations and not no_connector_thread_outlives_the_interpreter") || status=1

if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "tsan: ThreadSanitizer report of process ${report##*.}:"
        cat "$report"
    done
    status=1
fi
echo "test: ThreadSanitizer took $((SECONDS - tsan_start)) s"
exit "$status"
