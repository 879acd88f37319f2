#!/bin/sh
# The manual page renders without a warning, and it names every message
# that the tool can print, so that the two cannot drift apart.
# Usage: check_man_page.sh page driver_source
page=$1
source=$2
if ! command -v groff >/dev/null; then
    echo "groff is not installed: the manual page is not checked"
    exit 77
fi
status=0
warnings=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "groff warns about $page:"
    echo "$warnings"
    status=1
fi
if command -v mandoc >/dev/null; then
    lint=$(mandoc -T lint "$page" 2>&1)
    if [ -n "$lint" ]; then
        echo "mandoc finds fault with $page:"
        echo "$lint"
        status=1
    fi
fi

# The messages are the format strings the driver hands to write_formatted;
# the page shows each with "name" for the file name.
rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')
messages=$(sed -n 's/.*write_formatted(messages, "\([^"]*\)\\n".*/\1/p' "$source")
if [ -z "$messages" ]; then
    echo "no messages found in $source"
    exit 1
fi
count=0
while IFS= read -r message; do
    count=$((count + 1))
    shown=$(printf '%s' "$message" | sed 's/%s/name/g')
    case "$rendered" in
    *"$shown"*) ;;
    *)
        echo "the manual page does not list the message: $shown"
        status=1
        ;;
    esac
done <<MESSAGES
$messages
MESSAGES
echo "$count messages checked against $page"
exit $status
