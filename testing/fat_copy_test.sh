#!/usr/bin/env bash
# A real file system end to end: a FAT volume made here with mkfs.fat and mcopy, served by the
# simulated card, copied whole with the console's file command, then checked with the standard
# tools and read back file by file.
# Usage: fat_copy_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
work=$2

for tool in mkfs.fat mcopy mtype fsck.fat; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (Debian packages dosfstools and mtools)" >&2
        exit 1
    fi
done

fresh_work_dir "$work"

# 8 MiB FAT16 volume, no partition table, with a text file and a binary one spanning many clusters.
mkfs.fat -C -F 16 -s 2 -n MMCTEST card.img 8192 >/dev/null
printf 'Written by the test, read back through the parallel port.\r\n' >hello.txt
head -c 300000 /dev/urandom >noise.bin
export MTOOLS_SKIP_CHECK=1
mcopy -i card.img hello.txt ::HELLO.TXT
mmd -i card.img ::DIR
mcopy -i card.img noise.bin ::DIR/NOISE.BIN
chmod a-w card.img

blocks=$(($(stat -c %s card.img) / 512))
printf 'init\nfile copy.img\n%d\nexit\n' "$blocks" | "$sim" card.img >session.txt
grep -q '^Uspjeh: 1$' session.txt || fail "init failed: $(head -c 400 session.txt)"
[ "$(tail -n 1 session.txt)" = "Done!" ] || fail "the copy did not end with Done!"
grep -q "^Reading block $blocks/$blocks...$" session.txt || fail "not every block was read"

cmp card.img copy.img || fail "the copy differs from the card"
fsck.fat -n copy.img >fsck.txt || fail "fsck.fat rejects the copy: $(cat fsck.txt)"
mtype -i copy.img ::HELLO.TXT >hello.out
cmp hello.txt hello.out || fail "HELLO.TXT read back differs"
mcopy -i copy.img ::DIR/NOISE.BIN noise.out
cmp noise.bin noise.out || fail "DIR/NOISE.BIN read back differs"
echo "FAT volume of $blocks blocks copied and read back"
