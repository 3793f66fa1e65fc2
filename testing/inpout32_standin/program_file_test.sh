#!/usr/bin/env bash
# mmcread.exe must be a 32-bit console program that runs from a single file: its import table may
# name only DLLs every Windows has, and not inpout32.dll, which it loads itself at the first port
# access. Usage: program_file_test.sh OBJDUMP MMCREAD_EXE
set -euo pipefail
objdump=$1 exe=$2

headers=$("$objdump" -p "$exe")
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

grep -q '^Magic[[:space:]]*010b' <<<"$headers" || fail "not a 32-bit (PE32) program"
grep -q '^Subsystem.*(Windows CUI)' <<<"$headers" || fail "not a console program"

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
[ -n "$imports" ] || fail "no import table found"
for dll in $imports; do
    case $dll in
        kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | setupapi.dll | cfgmgr32.dll) ;;
        inpout32.dll) fail "imports inpout32.dll, so it will not start without it" ;;
        *) fail "imports $dll, which is not part of Windows (imports: ${imports//$'\n'/ })" ;;
    esac
done
echo "imports: ${imports//$'\n'/ }"
