#!/bin/bash
# Runs a Windows program under Wine as the tests do, with its status and its
# output. TMPDIR is unset: Debian 13's Wine aborts ("free(): invalid
# pointer") wherever it is set, and without it the wineserver's folder is
# /tmp's, where the last test removes it. Kept out of the errors are the
# lines that Wine prints as the first program makes the build's prefix: two
# that say it was made, and, from a Wine without its 32-bit half (Debian's
# wine32), that the 32-bit rundll32 is missing, which no program here needs.
# Every other line passes.
unset TMPDIR
exec 3>&1
"$@" 2>&1 >&3 3>&- | sed -e "/^wine: created the configuration directory '.*'\$/d" \
    -e '/^wine: failed to open L"C:\\\\windows\\\\syswow64\\\\rundll32\.exe": c0000135$/d' \
    -e '/^wine: configuration in L".*" has been updated\.$/d' >&2
exit "${PIPESTATUS[0]}"
