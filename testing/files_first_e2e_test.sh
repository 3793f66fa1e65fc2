#!/usr/bin/env bash
# image takes the files first: a card with a FAT16 partition in the middle of it, pulled out just
# after the first pass, leaves an image from which mtools reads every file as it is on the card;
# image goes on with the rest and ends with the card's every block.
# Usage: files_first_e2e_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
work=$2
for tool in sfdisk mkfs.fat mcopy mmd mdel mdir; do
    if ! command -v "$tool" >/dev/null && ! [ -x "/usr/sbin/$tool" ] && ! [ -x "/sbin/$tool" ]; then
        echo "skipped: no $tool"
        exit 0
    fi
done
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
fresh_work_dir "$work"

# A 40 MiB card of random bytes, an 8 MiB FAT16 partition at block 40960.
card_blocks=81920
first=40960
size=16384
head -c $((card_blocks * 512)) /dev/urandom >card.img
echo "$first,$size,6" | sfdisk -q card.img >/dev/null
mkfs.fat -C -F 16 -s 2 -n FILESFIRST vol.img $((size / 2)) >/dev/null
mmd -i vol.img ::Folder ::Folder/Deeper
head -c 300000 /dev/urandom >a.bin
head -c 5000 /dev/urandom >b.bin
head -c 70000 /dev/urandom >c.bin
head -c 1000000 /dev/urandom >d.bin
mcopy -i vol.img a.bin ::A.BIN
mcopy -i vol.img b.bin ::Folder/B.BIN
mcopy -i vol.img c.bin ::Folder/Deeper/C.BIN
mdel -i vol.img ::Folder/B.BIN
mcopy -i vol.img b.bin "::Folder/A long name.bin"
# d.bin fills the hole B.BIN left and goes on after C.BIN: a fragmented file.
mcopy -i vol.img d.bin ::D.BIN
dd if=vol.img of=card.img bs=512 seek=$first conv=notrunc status=none

# The whole image once, to learn how many blocks the first pass takes.
printf 'image whole.img\n' | "$sim" card.img >whole.txt
n=$(sed -n 's/^Every file is in the image now: \([0-9]*\) blocks .*/\1/p' whole.txt)
[ -n "$n" ] || fail "no end of the first pass: $(cat whole.txt)"
cmp -s whole.img card.img || fail "the whole image differs from the card"
[ "$n" -lt $((card_blocks / 10)) ] || fail "the first pass took $n blocks"

# Pulled out early in the second pass.
printf 'image part.img\n' | "$sim" --pull-after $((2 * n + 200)) card.img >part.txt
grep -q '^Every file is in the image now: ' part.txt || fail "pulled: $(cat part.txt)"
grep -qE "^0x[0-9A-F]+ +[?*] +2$" part.img.map || fail "the map does not say pass 2: $(cat part.img.map)"
cmp -s part.img card.img && fail "the card was imaged whole before it was pulled"
offset=$((first * 512))
mdir -/ -b -i "part.img@@$offset" :: | LC_ALL=C sort >part_files.txt
mdir -/ -b -i "card.img@@$offset" :: | LC_ALL=C sort >card_files.txt
cmp -s part_files.txt card_files.txt ||
    fail "the partial image's files: $(diff card_files.txt part_files.txt)"
for file in ::A.BIN "::Folder/A long name.bin" ::Folder/Deeper/C.BIN ::D.BIN; do
    mcopy -n -i "part.img@@$offset" "$file" got.bin
    mcopy -n -i "card.img@@$offset" "$file" want.bin
    cmp -s got.bin want.bin || fail "$file differs in the partial image"
    rm got.bin want.bin
done

# Going on: the rest of the card, and the image equals it.
printf 'image part.img\n' | "$sim" card.img >rest.txt
grep -q '^Every file is in the image now' rest.txt && fail "the first pass again: $(cat rest.txt)"
cmp -s part.img card.img || fail "the image gone on with differs from the card: $(cat rest.txt)"

# Pulled out inside the first pass: the map stays at pass 1, and going on finishes that pass first.
printf 'image early.img\n' | "$sim" --pull-after $((n / 2)) card.img >early.txt
grep -q '^Every file is in the image now' early.txt && fail "pulled early: $(cat early.txt)"
grep -qE "^0x[0-9A-F]+ +[?*] +1$" early.img.map || fail "the map does not say pass 1"
printf 'image early.img\n' | "$sim" card.img >early_rest.txt
grep -q '^Every file is in the image now' early_rest.txt ||
    fail "the first pass did not go on: $(cat early_rest.txt)"
cmp -s early.img card.img || fail "the image gone on with from pass 1 differs from the card"

# A card without a volume: one pass, as ever.
head -c $((4096 * 512)) /dev/urandom >plain.img
printf 'image plain_copy.img\n' | "$sim" plain.img >plain.txt
grep -q 'Every file' plain.txt && fail "a first pass on a card without a volume"
grep -q 'files first' plain.txt && fail "files first on a card without a volume"
cmp -s plain_copy.img plain.img || fail "the plain card's image differs"
echo ok
