#!/bin/sh
# Runs a GoogleTest program in one go and passes on what it prints and its
# status, but where every test passed and some skipped themselves it exits
# 77, so that ctest shows the run as skipped rather than passed.
# Usage: skips_show.sh [emulator ...] program
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ $status -ne 0 ]; then
    exit $status
fi
case $output in
*"[  SKIPPED ]"*) exit 77 ;;
esac
exit 0
