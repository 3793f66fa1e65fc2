#!/usr/bin/env bash
# Fault drill: the folder of the image is removed while a copy is running. The copy must stop with
# a clear message at the next block instead of reading the rest of the card into a file that no
# longer exists, and the program must go on answering.
# Usage: folder_removed_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
sim=$1
work=$2
rm -rf "$work"
mkdir -p "$work/out"
cd "$work"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# 32 MiB of sample card: 65536 blocks, several seconds of copying.
coproc SIM { exec "$sim" --sample-size 32 2>&1; }
# shellcheck disable=SC2153  # coproc sets SIM_PID
sim_pid=$SIM_PID
printf 'init\nfile out/card.img\n65536\n' >&"${SIM[1]}"
seen=""
while IFS= read -r -t 60 line <&"${SIM[0]}"; do
    case $line in
    "Reading block 200/65536...")
        seen=yes
        break
        ;;
    esac
done
[ -n "$seen" ] || fail "the copy never got going"
rm -rf out
printf 'get\nexit\n' >&"${SIM[1]}"
rest=$(timeout 120 cat <&"${SIM[0]}")
wait "$sim_pid" || fail "mmcread-sim exited with $?"

grep -q '^Image file "out/card.img" was removed during the copy: stopped after [0-9]* blocks.$' \
    <<<"$rest" || fail "no message about the removed image: $(head -c 300 <<<"$rest")"
if grep -q '^Reading block 65536/65536...$' <<<"$rest"; then
    fail "the copy went on to the end of the card"
fi
grep -q '^Done!$' <<<"$rest" || fail "the file command did not end"
[ "$(tail -n 1 <<<"$rest")" = "Dobio: 1" ] || fail "the program stopped answering"
echo "copy stopped at: $(grep -o 'stopped after [0-9]* blocks' <<<"$rest")"
