#!/usr/bin/env bash
# The file names the Windows program takes on its console, under Wine: names given as UTF-8 are
# the files of those names, whatever the system's code page, for write, verify, image (its map
# and lock beside it) and file; a folder and the NUL device are refused as no image.
# Usage: names_test.sh MMCREAD_SIM_EXE WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../test_lib.sh"
sim=$1
work=$2
export LC_ALL=C.UTF-8
fresh_work_dir "$work"

head -c $((2048 * 512)) /dev/zero >card.img
head -c $((64 * 512)) /dev/urandom >Šibenik.img
mkdir Mapa

printf '%s\n' 'write Šibenik.img' yes 'verify Šibenik.img' 'image Šibenik2.img' \
    'file Šibenik3.img' 2 'write Mapa' 'verify NUL' exit |
    wine "$sim" --writable card.img 2>wine.txt | tr -d '\r' >session.txt
grep -qF '"Šibenik.img" is on the card: 64 blocks.' session.txt || fail "write: $(cat session.txt)"
grep -qF 'The card holds "Šibenik.img": every block of it is equal.' session.txt ||
    fail "verify: $(cat session.txt)"
cmp -n $((64 * 512)) card.img Šibenik.img || fail "the card differs from the image written"
[ -s Šibenik.img.write.map ] || fail "no write map under the image's name: $(ls)"
cmp Šibenik2.img card.img || fail "the image is not the card's copy under its name: $(ls)"
[ -s Šibenik2.img.map ] || fail "no map under the image's name: $(ls)"
[ ! -e Šibenik2.img.lock ] || fail "the image's lock was left behind"
cmp Šibenik3.img <(head -c 1024 card.img) || fail "file did not write its blocks under the name"
grep -qF 'Cannot read image file "Mapa": it is a folder. Nothing written.' session.txt ||
    fail "a folder written: $(cat session.txt)"
grep -qF 'Cannot read image file "NUL": it is not a regular file (a character device)' \
    session.txt || fail "NUL verified: $(cat session.txt)"
# Nothing made under the names as the code page would spell them.
leftovers=$(find . -name '*ibenik*' ! -name 'Šibenik*')
[ -z "$leftovers" ] || fail "files under mangled names: $leftovers"
echo "UTF-8 names of write, verify, image and file under Wine"
