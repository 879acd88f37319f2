#!/bin/sh
# In a terminal, Wine gives a program a real console. A message that names a
# file outside ASCII must show the name as it is, not its UTF-8 bytes read in
# the console's code page.
# Usage: windows_console.sh wine program work_dir
wine=$1
program=$2
work=$3
if ! command -v script >/dev/null; then
    echo "script is not installed (apt-get install bsdutils): the console is not tested"
    exit 77
fi
mkdir -p "$work" && cd "$work" || exit 1
# The tests' UTF-8 locale makes the terminal take UTF-8, so that Wine shows
# it every character.
shown=$(script -q -e -c "\"$wine\" \"$program\" нет.txt out.mif" /dev/null </dev/null | tr -d '\r')
case $shown in
*"file: нет.txt not found"*)
    echo "the console shows: file: нет.txt not found"
    ;;
*)
    echo "the console shows instead: $shown"
    exit 1
    ;;
esac

# A name so long that its message fills the stream's buffer, which then
# writes out part of a character: the console must still get it whole.
long=x
for _ in $(seq 4500); do long="${long}ж"; done
shown=$(script -q -e -c "\"$wine\" \"$program\" $long.txt out.mif" /dev/null </dev/null | tr -d '\r')
case $shown in
*"�"* | *"╨"*)
    echo "the console shows a broken character in the message for a name of 4,501 characters"
    exit 1
    ;;
*"жжж.txt not found"*)
    echo "the console shows the message for a name of 4,501 characters whole"
    ;;
*)
    echo "the console shows instead: $shown"
    exit 1
    ;;
esac

