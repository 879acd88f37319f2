#!/bin/sh
# The cause that a failed test command shows: for each log of a failed run
# in fixtures/failed-runs, .ci/why-failed prints the lines of its .why file.
set -u
here=$(dirname "$0")
status=0
for log in "$here"/fixtures/failed-runs/*.log; do
    if ! bash "$here/../.ci/why-failed" "$log" | diff -u "${log%.log}.why" -; then
        echo "why_failed: $(basename "$log") shows another cause"
        status=1
    fi
done
exit $status
