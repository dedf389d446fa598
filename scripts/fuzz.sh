#!/usr/bin/env bash
# Fuzzes the connector: builds the libFuzzer targets of tests/fuzz with clang in build/fuzz and
# runs each for FUZZ_SECONDS (default 600), one after the other, on a working corpus in
# build/fuzz/corpus/<target> that starts from the committed seeds (new inputs stay there, out of
# the repository). Findings go to build/fuzz/artifacts/<target>/; the exit status is non-zero
# when a target found one.
#   scripts/fuzz.sh                  both targets
#   scripts/fuzz.sh live_server      one of them (frame_decoder, live_server)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-600}"
build="$root/build/fuzz"
targets=("$@")
((${#targets[@]})) || targets=(frame_decoder live_server)

source "$root/scripts/debian_packages.sh"
install_debian_packages fuzz clang libclang-rt-14-dev

python="${RADUVIRODA_VENV:-$root/.venv}/bin/python"
[ -x "$python" ] || python="$(command -v python3)"

echo "fuzz: building in $build"
# The fuzz preset of CMakePresets.json; its folder is $build.
cmake -S "$root" --preset fuzz -B "$build" -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

failed=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    log="$build/$target.log"
    mkdir -p "$corpus" "$artifacts"
    cp "$root/tests/fuzz/seeds/$target/"* "$corpus/"
    echo "fuzz: $target for ${seconds}s (log: $log)"
    options=()
    # The live server frees on its own threads, after an input has returned: a leak check
    # after each input would run on most of them and cost five times the speed. Leaks are
    # checked at exit here and by the sanitizer step of scripts/test.sh.
    [ "$target" = live_server ] && options+=(-detect_leaks=0)
    status=0
    # -timeout: an input that takes this long is a hang, and a finding.
    "$build/tests/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -timeout=30 \
        -dict="$root/tests/fuzz/frames.dict" -artifact_prefix="$artifacts/" \
        -print_final_stats=1 "${options[@]}" >"$log" 2>&1 || status=$?
    grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)|^Done [0-9]+ runs|^stat::' "$log" || true
    echo "fuzz: $target corpus: $(find "$corpus" -type f | wc -l) files"
    if ((status)); then
        failed+=("$target")
        echo "fuzz: $target FOUND SOMETHING (exit $status); the end of its log:"
        tail -n 40 "$log"
    fi
done
if ((${#failed[@]})); then
    echo "fuzz: findings in: ${failed[*]}; inputs are in $build/artifacts"
    exit 1
fi
echo "fuzz: no findings"
