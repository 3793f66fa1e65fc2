#!/usr/bin/env bash
# Runs mmcread.exe under Wine as an operator would: in a folder of its own, with a library beside it
# or none, typed lines piped in with CR LF line ends, and checks what it printed and wrote.
# Usage: wine_session_test.sh CASE MMCREAD_EXE [LIBRARY_DLL]
# Wine's settings (WINEPREFIX, WINEDEBUG, no display) come from tools/test-windows.
set -euo pipefail

case_name=$1
exe=$2
library=${3:-}
wine=${WINE:-wine}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/mmcread.exe"
if [ -n "$library" ]; then
    cp "$library" "$work/inpout32.dll"
fi
cd "$work"

fail() {
    echo "FAIL ($case_name): $*" >&2
    echo "--- standard output:" >&2
    cat stdout.txt >&2 || true
    echo "--- standard error:" >&2
    cat stderr.txt >&2 || true
    exit 1
}

# Runs the program on the lines given (LF line ends, sent as CR LF as a console delivers them).
# The C runtime writes each "\n" as CR LF, so stdout.txt is the output with every CR removed and
# stdout.raw the bytes as written.
run() {
    printf '%s' "$1" | sed 's/$/\r/' >input.txt
    status=0
    timeout 120 "$wine" mmcread.exe <input.txt >stdout.raw 2>stderr.txt || status=$?
    tr -d '\r' <stdout.raw >stdout.txt
    [ "$status" -eq 0 ] || fail "exit status $status"
}

expect_output() {
    diff -u <(printf '%s' "$1") stdout.txt >&2 || fail "standard output differs"
}

# Lines of stderr.txt that contain the text given, as a count.
count_messages() { grep -c -F -- "$1" stderr.txt || true; }

case $case_name in
    no_library | no_write_ordinal)
        # Nothing is loaded before a command needs the port.
        run $'exit\n'
        expect_output $'Hello!\n'
        [ "$(count_messages "inpout32.dll")" -eq 0 ] || fail "the library was looked for at start-up"

        # The port works as one with nothing attached; "exit" still ends the run, so the
        # last "get" is never carried out.
        run $'get\nresp\ninit\nget\nexit\nget\n'
        expect_output $'Hello!\nDobio: 1\nresponse: 0xFF\nUspjeh: 0\nDobio: 1\n'
        if [ "$case_name" = no_library ]; then
            problem="Cannot load inpout32.dll: "
        else
            problem="inpout32.dll has no port write function (ordinal 2): "
        fi
        [ "$(count_messages "$problem")" -eq 1 ] || fail "expected one line with \"$problem\""
        [ "$(count_messages "install them once, as administrator, and put inpout32.dll beside mmcread.exe")" -eq 1 ] ||
            fail "expected the installation advice once"
        ;;
    *)
        echo "unknown case $case_name" >&2
        exit 2
        ;;
esac
echo "PASS ($case_name)"
