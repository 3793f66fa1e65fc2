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

# 32 MiB of sample card: 65536 blocks. The program talks through two FIFOs of the test's own, not
# a coprocess, whose descriptors bash closes as soon as it has reaped it: the last read would
# find them gone whenever the program ended first. The copy cannot race ahead of the test: once
# the test stops reading, the program blocks on a full pipe a few thousand blocks in.
mkfifo to_sim from_sim
"$sim" --sample-size 32 <to_sim >from_sim 2>&1 &
sim_pid=$!
exec {to_program}>to_sim {from_program}<from_sim
printf 'init\nfile out/card.img\n65536\n' >&"$to_program"
seen=""
while IFS= read -r -t 60 line <&"$from_program"; do
    case $line in
    "Reading block 200/65536...")
        seen=yes
        break
        ;;
    esac
done
[ -n "$seen" ] || fail "the copy never got going"
rm -rf out
printf 'get\nexit\n' >&"$to_program"
rest=$(timeout 120 cat <&"$from_program")
wait "$sim_pid" || fail "mmcread-sim exited with $?"
exec {to_program}>&- {from_program}<&-

grep -q '^Image file "out/card.img" was removed during the copy: stopped after [0-9]* blocks.$' \
    <<<"$rest" || fail "no message about the removed image: $(head -c 300 <<<"$rest")"
if grep -q '^Reading block 65536/65536...$' <<<"$rest"; then
    fail "the copy went on to the end of the card"
fi
grep -q '^Done!$' <<<"$rest" || fail "the file command did not end"
[ "$(tail -n 1 <<<"$rest")" = "Dobio: 1" ] || fail "the program stopped answering"
# An image that has no name from the start: opened through the descriptor of a file already
# removed. The one block written went into a file that is gone, so no block counts.
exec 3>gone.img
rm gone.img
nameless=$(printf 'init\nfile /proc/self/fd/3\n2\n' | "$sim" --sample-size 1)
exec 3>&-
grep -q '^Image file "/proc/self/fd/3" was removed during the copy: stopped after 0 blocks.$' \
    <<<"$nameless" || fail "a nameless image counted blocks: $(grep -a 'removed' <<<"$nameless")"
echo "copy stopped at: $(grep -o 'stopped after [0-9]* blocks' <<<"$rest")"
