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
# the page shows each with "name" for the file name. The source is read as
# one line, so that a call wrapped over several lines is found like any
# other, and every call must give its message: none can be passed over.
rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')
joined=$(tr '\n' ' ' <"$source")
calls=$(printf '%s' "$joined" | grep -o 'write_formatted(' | wc -l)
messages=$(printf '%s' "$joined" | grep -oE 'write_formatted\( *messages, *"([^"\\]|\\.)*" *[,)]' |
    sed 's/^[^"]*"//; s/" *[,)]$//; s/\\n$//')
found=$(printf '%s' "$messages" | grep -c '')
if [ "$calls" -eq 0 ] || [ "$found" -ne "$calls" ]; then
    echo "$source has $calls calls of write_formatted, but only $found of them write a message as one literal"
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
