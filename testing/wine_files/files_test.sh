#!/usr/bin/env bash
# parts, ls and copy of the Windows program under Wine: a FAT volume made here with mkfs.fat and
# mcopy, holding Unicode names, read through the simulated card; the copies are made under their
# exact names by the wide-character calls, with the volume's times.
# Usage: files_test.sh MMCREAD_SIM_EXE WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../test_lib.sh"
sim=$1
work=$2
export TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
fresh_work_dir "$work"

mkfs.fat -C -F 16 -s 2 -n WINECARD card.img 8192 >/dev/null
mkdir tree tree/Ελληνικά
printf 'Кириллица\n' >tree/Кириллица.txt
head -c 70000 /dev/urandom >"tree/Ελληνικά/日本語 のファイル.bin"
touch -d '2021-03-04 05:06:08' tree/Кириллица.txt "tree/Ελληνικά/日本語 のファイル.bin"
mcopy -s -m -i card.img tree/* ::

printf '%s\n' parts 'ls' 'copy Кириллица.txt' 'copy /ελληνικά' |
    wine "$sim" card.img 2>wine.txt | tr -d '\r' >session.txt
grep -q 'Partition table: no partition table: the card is one volume.$' session.txt ||
    fail "parts: $(cat session.txt)"
grep -qE '^2021-03-04 05:06 +19  Кириллица.txt$' session.txt || fail "ls: $(cat session.txt)"
cmp Кириллица.txt tree/Кириллица.txt || fail "the Unicode name's copy differs"
cmp "Ελληνικά/日本語 のファイル.bin" "tree/Ελληνικά/日本語 のファイル.bin" ||
    fail "the folder's copy differs"
[ "$(stat -c %Y Кириллица.txt)" = "$(stat -c %Y tree/Кириллица.txt)" ] ||
    fail "the copy's time is not the volume's"
echo "parts, ls and copy of Unicode names under Wine"
