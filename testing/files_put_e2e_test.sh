#!/usr/bin/env bash
# put, mkdir, rm and mv end to end: FAT12, FAT16 and FAT32 volumes made here by mkfs.fat, written
# through the simulated card, then judged by fsck.fat -n and read back by mtools, every file with
# its name, its bytes and its time.
# Usage: files_put_e2e_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
work=$2

missing=()
for tool in mkfs.fat fsck.fat mcopy mdir sfdisk; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "${CI:-}" = true ]; then
        fail "missing ${missing[*]} (Debian packages dosfstools, mtools and fdisk)"
    fi
    echo "skipped: missing ${missing[*]} (Debian packages dosfstools, mtools and fdisk)"
    exit 0
fi
export TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
fresh_work_dir "$work"

# The tree put: long, Unicode and blank-holding names, sizes around block and cluster bounds, a
# nested folder, times on even seconds (FAT keeps two-second steps).
mkdir -p "tree/Sub folder/deeper"
printf 'hello\r\n' >tree/hello.txt
for size in 0 1 511 512 513 4097 70000; do
    head -c "$size" /dev/urandom >"tree/size $size.bin"
done
echo latin >"tree/Ünïcödé ñame.txt"
echo japanese >"tree/日本語.txt"
echo mixed >"tree/MixedCase.TxT"
head -c 300000 /dev/urandom >"tree/Sub folder/deeper/big one.bin"
find tree -type f -exec touch -d '2021-03-04 05:06:08' {} +
touch -d '2019-01-02 03:04:06' tree/hello.txt
head -c 1048576 /dev/urandom >mebibyte.bin
touch -d '2020-07-08 09:10:12' mebibyte.bin
mkfifo fifo

# The card kind the console runs on: each FAT kind below on another, so that the byte-addressed
# MMC and SD version 1 and 2 cards all carry a put (SDHC carries one on the counterfeit card).
card_kind=mmc
console() {
    local image=$1
    shift
    printf '%s\n' "$@" | "$sim" --card "$card_kind" --writable "$image" >"$image.session" 2>&1
}

# Every file of a volume read back by mcopy, then compared with what was put: bytes and time.
check_read_back() {
    local image=$1 out=$2 local_file
    rm -rf "$out"
    mkdir "$out"
    mcopy -s -m -n -i "$image" '::*' "$out/" || fail "$image: mcopy cannot read the volume back"
    while IFS= read -r -d '' local_file; do
        local rel=${local_file#tree/}
        [ -f "$out/tree/$rel" ] || fail "$image: mtools finds no /tree/$rel"
        cmp -s "$local_file" "$out/tree/$rel" || fail "$image: /tree/$rel read back differs"
        [ "$(stat -c %Y "$local_file")" = "$(stat -c %Y "$out/tree/$rel")" ] ||
            fail "$image: /tree/$rel has another time"
    done < <(find tree -type f -print0)
}

for row in 12:mmc 16:sd1 32:sd2; do
    fat=${row%%:*} card_kind=${row#*:}
    image=fat$fat.img
    blocks=$((fat == 32 ? 70000 : 20000))
    mkfs.fat -C -F "$fat" -n "PUT$fat" "$image" $((blocks / 2)) >/dev/null

    console "$image" 'put tree' 'put mebibyte.bin /one.bin' 'mkdir /made/here/too' \
        'mv /one.bin /made/here/moved.bin' 'put fifo' 'put nothing-here' 'put tree' 'no' 'no' \
        'no' 'no' 'no' 'no' 'no' 'no' 'no' 'no' 'no' 'no' 'mkdir /gone/inside' \
        'put tree/hello.txt /gone/inside' 'rm -r /gone' 'yes' 'exit'
    session=$(cat "$image.session")
    grep -q '^Put 12 files (.* bytes) and 3 folders on the card: .* blocks written, each read back equal.$' \
        <<<"$session" || fail "$image: put of the tree: $session"
    grep -q '^Made folder "/made/here/too".$' <<<"$session" || fail "$image: mkdir: $session"
    grep -q '^Moved "/one.bin" to "/made/here/moved.bin".$' <<<"$session" ||
        fail "$image: mv: $session"
    grep -q '^Cannot put "fifo": a FIFO. Nothing written.$' <<<"$session" ||
        fail "$image: a FIFO is put: $session"
    grep -q '^Cannot put "nothing-here": No such file or directory. Nothing written.$' \
        <<<"$session" || fail "$image: a missing file: $session"
    grep -q '^"/tree/hello.txt" is on the card already: 7 bytes, 2019-01-02 03:04. Replace it? (yes/no) "/tree/hello.txt" kept as it is.$' \
        <<<"$session" || fail "$image: the replace question: $session"
    grep -q '(yes/no) Removed 1 file (7 bytes) and 2 folders: ' <<<"$session" ||
        fail "$image: rm -r: $session"

    fsck.fat -n "$image" >"$image.fsck" 2>&1 || fail "$image: fsck.fat -n: $(cat "$image.fsck")"
    check_read_back "$image" "$image.back"
    cmp -s mebibyte.bin "$image.back/made/here/moved.bin" || fail "$image: the moved file differs"
    [ "$(stat -c %Y "$image.back/made/here/moved.bin")" = "$(stat -c %Y mebibyte.bin)" ] ||
        fail "$image: the moved file's time"
    mdir -i "$image" ::/gone >/dev/null 2>&1 && fail "$image: /gone is there after rm -r"
    mdir -i "$image" ::/tree | grep -q 'MIXEDC~1 TXT .* MixedCase.TxT$' ||
        fail "$image: the short name of MixedCase.TxT: $(mdir -i "$image" ::/tree)"
done

card_kind=mmc

# No room: refused before anything is written, with what it needs and what is free.
mkfs.fat -C -F 12 small.img 512 >/dev/null
cp small.img small.before
console small.img 'put mebibyte.bin' 'exit'
grep -q '^Not enough room: needs 1048576 bytes, [0-9]* free. Nothing written.$' small.img.session ||
    fail "no room: $(cat small.img.session)"
cmp -s small.img small.before || fail "a card without room was written"

# A volume whose dirty flag is set (FAT16: bit 15 of the FAT's second entry clear): not written,
# still read.
mkfs.fat -C -F 16 dirty.img 10000 >/dev/null
mcopy -i dirty.img tree/hello.txt ::
reserved=$(od -An -tu2 -j14 -N2 dirty.img | tr -d ' ')
printf '\x7f' | dd of=dirty.img bs=1 seek=$((reserved * 512 + 3)) conv=notrunc status=none
cp dirty.img dirty.before
console dirty.img 'put mebibyte.bin' 'ls' 'exit'
grep -q '^The volume is not written: its dirty flag is set' dirty.img.session ||
    fail "a dirty volume: $(cat dirty.img.session)"
grep -q ' hello.txt$' dirty.img.session || fail "a dirty volume is not read: $(cat dirty.img.session)"
cmp -s dirty.img dirty.before || fail "a dirty volume was written"

# A counterfeit card that keeps block b at b mod 4000: every block reads back equal at once, the
# sample read again after the put finds it, and the put is not taken as done.
truncate -s 64M fake.img
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q fake.img
mkfs.fat -F 32 --offset 2048 fake.img 64512 >/dev/null
head -c 3000000 /dev/urandom >three.bin
printf '%s\n' 'put three.bin' 'exit' | "$sim" --card sdhc --fake-capacity 4000 fake.img >fake.session 2>&1
grep -q '^The card stores less than it states: ' fake.session || fail "a counterfeit card: $(cat fake.session)"
grep -q '^What was just put is not taken as on the card' fake.session ||
    fail "a put onto a counterfeit card is taken as done: $(cat fake.session)"
grep -q '^Put 1 file' fake.session && fail "a counterfeit card's put is summed up as done"

# A write-protected card: refused before anything is sent, the image unchanged.
mkfs.fat -C -F 16 protected.img 10000 >/dev/null
cp protected.img protected.before
printf '%s\n' 'put mebibyte.bin' 'mkdir /x' 'exit' |
    "$sim" --writable --write-protect tmp protected.img >protected.session 2>&1
grep -q 'write-protected' protected.session || fail "a protected card: $(cat protected.session)"
cmp -s protected.img protected.before || fail "a protected card was written"
echo "put, mkdir, rm and mv: fsck.fat and mtools read back every volume"
