#!/usr/bin/env bash
# put of the Windows program under Wine: files of Unicode names, named whole and by a pattern
# (the folder listed by the wide-character calls), put onto a FAT volume made by mkfs.fat, then
# read back by mtools under the same names, bytes and times.
# Usage: put_test.sh MMCREAD_SIM_EXE WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../test_lib.sh"
sim=$1
work=$2
export TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
fresh_work_dir "$work"

mkfs.fat -C -F 16 -s 2 -n WINEPUT card.img 8192 >/dev/null
mkdir -p local/Ελληνικά
printf 'Šibenik\n' >local/Šibenik.txt
head -c 70000 /dev/urandom >"local/Ελληνικά/日本語 のファイル.bin"
touch -d '2021-03-04 05:06:08' local/Šibenik.txt "local/Ελληνικά/日本語 のファイル.bin"

printf '%s\n' 'put "local/Šibenik.txt"' 'put "local/Ελλ*"' 'exit' |
    wine "$sim" --writable card.img 2>wine.txt | tr -d '\r' >session.txt
grep -q '^Put 1 file (9 bytes) and 0 folders on the card: ' session.txt ||
    fail "put of a Unicode name: $(cat session.txt)"
grep -q '^Put 1 file (70000 bytes) and 1 folder on the card: ' session.txt ||
    fail "put of a pattern: $(cat session.txt)"
mkdir back
mcopy -s -m -n -i card.img '::*' back/ || fail "mcopy cannot read the volume back"
cmp local/Šibenik.txt back/Šibenik.txt || fail "Šibenik.txt read back differs"
cmp "local/Ελληνικά/日本語 のファイル.bin" "back/Ελληνικά/日本語 のファイル.bin" ||
    fail "the folder's file read back differs"
[ "$(stat -c %Y back/Šibenik.txt)" = "$(stat -c %Y local/Šibenik.txt)" ] ||
    fail "the file's time on the card is not the local one"
echo "put of Unicode names under Wine"
