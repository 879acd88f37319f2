#!/bin/sh
# With a plain file bound over /dev/null in a mount namespace of its own, the
# test command stops at once, names it, runs nothing and leaves the file's
# bytes as they were.
set -u
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "needs root (a mount over /dev/null in a mount namespace of its own): run the suite as root"
    exit 77
fi
tree=$(cd "$(dirname "$0")/.." && pwd)
room=$(mktemp -d)
trap 'rm -rf "$room"' EXIT
printf 'bytes that stay\n' >"$room/plain"
cp -a "$tree/.ci" "$room/.ci"
out=$(unshare --mount --propagation private sh -c \
    'mount --bind "$1/plain" /dev/null && exec timeout 20 bash "$1/.ci/run" </dev/zero' guard "$room" 2>&1)
status=$?
echo "$out"
fail() { echo "dev_null_guard: $1"; exit 1; }
[ $status -eq 1 ] || fail "the test command ended with status $status, not 1"
echo "$out" | grep -q '/dev/null is not the null device' || fail "it did not name /dev/null"
[ "$(cat "$room/plain")" = "bytes that stay" ] || fail "the file over /dev/null lost its bytes"
[ ! -e "$room/build-ci" ] || fail "it went on and made build-ci"
