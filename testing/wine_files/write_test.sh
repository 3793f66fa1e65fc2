#!/usr/bin/env bash
# write and verify of the Windows program under Wine: a small image written onto the simulated
# card, which keeps the writes in its own image file, then compared by verify and byte by byte;
# then one block of the card changed behind the program's back, which verify must name.
# Usage: write_test.sh MMCREAD_SIM_EXE WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../test_lib.sh"
sim=$1
work=$2
fresh_work_dir "$work"

head -c $((2048 * 512)) /dev/zero >card.img
# 96 blocks of data, then 32 of zeros: the write's last run ends in zeros too few to erase.
head -c $((96 * 512)) /dev/urandom >source.img
head -c $((32 * 512)) /dev/zero >>source.img

printf '%s\n' 'write source.img' yes 'verify source.img' |
    wine "$sim" --writable card.img 2>wine.txt | tr -d '\r' >session.txt
grep -qF '"source.img" is on the card: 128 blocks.' session.txt || fail "write: $(cat session.txt)"
grep -qF 'The card holds "source.img": every block of it is equal.' session.txt ||
    fail "verify: $(cat session.txt)"
cmp -n $((128 * 512)) card.img source.img || fail "the card's image differs from the source"
cmp -n $((1920 * 512)) -i $((128 * 512)):0 card.img /dev/zero ||
    fail "the card past the image was written"
[ -s source.img.write.map ] || fail "no write map"

# Block 7 of the card changed: verify names it, read only.
printf 'X' | dd of=card.img bs=1 seek=$((7 * 512 + 5)) conv=notrunc status=none
cp card.img before.img
printf '%s\n' 'verify source.img' | wine "$sim" card.img 2>>wine.txt | tr -d '\r' >verify.txt
grep -qF 'Blocks that differ (1 block): 7.' verify.txt || fail "verify after a change: $(cat verify.txt)"
cmp card.img before.img || fail "verify wrote to the card"
echo "write and verify under Wine"
