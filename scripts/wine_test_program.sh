#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest (the emulator that the MinGW toolchain
# names): wine_test_program.sh PROGRAM [ARGUMENTS...]
#
# A Wine process hands every open descriptor on to the processes it starts, and so do those:
# now and then a console host (conhost.exe) that Wine started for a program of a test lives on,
# without a client, long after the test ended. Holding ctest's output pipe, it kept ctest
# waiting past its time limit for a test that had passed in a second. So the program's output
# goes to a file, nothing else of ctest's stays open, and the file is handed to ctest once the
# program has ended. What lingers is ended with the Wine server at the end of the run.
set -u
output="$(mktemp)"
for descriptor in /proc/$$/fd/*; do
    number="${descriptor##*/}"
    if ((number > 2)); then
        eval "exec $number>&-"
    fi
done
wine "$@" </dev/null >"$output" 2>&1
status=$?
cat "$output"
rm -f "$output"
exit "$status"
