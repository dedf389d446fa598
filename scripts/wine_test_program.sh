#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest (the emulator that the MinGW toolchain
# names): wine_test_program.sh PROGRAM [ARGUMENTS...]
#
# A Wine process hands every open descriptor on to the processes it starts, and so do those:
# now and then a console host (conhost.exe) that Wine started for a program of a test lives on,
# without a client, long after the test ended. Holding ctest's output pipe, it kept ctest
# waiting past its time limit for a test that had passed in a second. So nothing of ctest's
# stays open here: the program writes to a pipe of this script's own (the Windows CPython that
# some tests embed will not start with its output on a file), which is drained into a file and
# given up shortly after the program ended, whoever still holds it; the file then goes to
# ctest. What lingers is ended with the Wine server at the end of the run.
set -u
output="$(mktemp)"
for descriptor in /proc/$$/fd/*; do
    number="${descriptor##*/}"
    if ((number > 2)); then
        eval "exec $number>&-"
    fi
done
exec 3> >(exec cat >"$output")
drain=$!
wine "$@" </dev/null >&3 2>&3 3>&-
status=$?
exec 3>&-
for _ in $(seq 50); do
    kill -0 "$drain" 2>/dev/null || break
    sleep 0.1
done
kill "$drain" 2>/dev/null
cat "$output"
rm -f "$output"
exit "$status"
