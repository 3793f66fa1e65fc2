#!/usr/bin/env bash
# put, mkdir, rm and mv end to end on exFAT: a volume made by mkfs.exfat and cards laid out by
# format (FAT32 and exFAT), written through the simulated card, then judged by fsck.exfat -n or
# fsck.fat -n and read back by exfat-fuse or mtools, every file with its name, bytes and time.
# Usage: exfat_put_e2e_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
work=$2

PATH=$PATH:/usr/sbin:/sbin
missing=()
for tool in mkfs.exfat fsck.exfat fsck.fat mcopy; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "${CI:-}" = true ]; then
        fail "missing ${missing[*]} (Debian packages exfatprogs, dosfstools and mtools)"
    fi
    echo "skipped: missing ${missing[*]} (Debian packages exfatprogs, dosfstools and mtools)"
    exit 0
fi
# exfat-fuse reads the volumes back when it can mount them: as root, on a loop device, with
# /dev/fuse.
mount_missing=
if [ "$(id -u)" != 0 ]; then
    mount_missing="mounting through exfat-fuse on a loop device needs root"
elif ! command -v losetup >/dev/null; then
    mount_missing="losetup is missing (Debian package mount)"
elif ! command -v mount.exfat-fuse >/dev/null || ! command -v fusermount >/dev/null; then
    mount_missing="mount.exfat-fuse or fusermount is missing (Debian package exfat-fuse)"
elif [ ! -e /dev/fuse ]; then
    mount_missing="/dev/fuse is missing"
fi
if [ -n "$mount_missing" ] && [ "${CI:-}" = true ]; then
    fail "$mount_missing"
fi
# Times here are local times an hour from UTC: exFAT keeps the offset beside them.
export TZ=CET-1 LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
fresh_work_dir "$work"

# The tree put: long and Unicode names, sizes around block and cluster bounds, a nested folder,
# times on odd seconds (exFAT keeps them, in its 10 ms field).
mkdir -p "tree/Sub folder/deeper"
printf 'hello\r\n' >tree/hello.txt
for size in 0 1 511 512 513 4097 70000; do
    head -c "$size" /dev/urandom >"tree/size $size.bin"
done
echo latin >"tree/Ünïcödé ñame.txt"
echo japanese >"tree/日本語.txt"
head -c 300000 /dev/urandom >"tree/Sub folder/deeper/big one.bin"
find tree -type f -exec touch -d '2021-03-04 05:06:07' {} +
touch -d '2019-01-02 03:04:05' tree/hello.txt
head -c 1048576 /dev/urandom >mebibyte.bin
touch -d '2020-07-08 09:10:11' mebibyte.bin

console() {
    local image=$1 kind=$2
    shift 2
    printf '%s\n' "$@" | "$sim" --card "$kind" --writable "$image" >"$image.session" 2>&1
}

# Every file of the tree read back through exfat-fuse: bytes and time.
check_read_back() {
    local volume=$1 local_file loop
    if [ -n "$mount_missing" ]; then
        echo "$volume not read back: $mount_missing"
        return
    fi
    mkdir -p "$volume.mount"
    loop=$(losetup --find --show "$volume") || fail "$volume: no loop device"
    if ! mount.exfat-fuse -o ro "$loop" "$volume.mount" >/dev/null 2>&1; then
        losetup -d "$loop"
        fail "$volume: exfat-fuse cannot mount it"
    fi
    local failed=
    while IFS= read -r -d '' local_file; do
        local rel=${local_file#tree/}
        if [ ! -f "$volume.mount/tree/$rel" ]; then
            failed="exfat-fuse finds no /tree/$rel"
        elif ! cmp -s "$local_file" "$volume.mount/tree/$rel"; then
            failed="/tree/$rel read back differs"
        elif [ "$(stat -c %Y "$local_file")" != "$(stat -c %Y "$volume.mount/tree/$rel")" ]; then
            failed="/tree/$rel has another time: $(stat -c %y "$volume.mount/tree/$rel")"
        fi
        [ -z "$failed" ] || break
    done < <(find tree -type f -print0)
    if [ -z "$failed" ]; then
        cmp -s mebibyte.bin "$volume.mount/made/here/moved.bin" || failed="the moved file differs"
        [ ! -e "$volume.mount/gone" ] || failed="/gone is there after rm -r"
    fi
    fusermount -u "$volume.mount"
    losetup -d "$loop"
    [ -z "$failed" ] || fail "$volume: $failed"
}

# The commands every volume is given, and what they must say.
write_and_check() {
    local image=$1 kind=$2 volume=$3
    console "$image" "$kind" 'put tree' 'put mebibyte.bin /one.bin' 'mkdir /made/here/too' \
        'mv /one.bin /made/here/moved.bin' 'mkdir /gone/inside' \
        'put tree/hello.txt /gone/inside' 'rm -r /gone' 'yes' 'put tree/hello.txt /tree' 'no' \
        'exit'
    local session
    session=$(cat "$image.session")
    grep -q '^Put 11 files (.* bytes) and 3 folders on the card: .* blocks written, each read back equal.$' \
        <<<"$session" || fail "$image: put of the tree: $session"
    grep -q '^Made folder "/made/here/too".$' <<<"$session" || fail "$image: mkdir: $session"
    grep -q '^Moved "/one.bin" to "/made/here/moved.bin".$' <<<"$session" ||
        fail "$image: mv: $session"
    grep -q '(yes/no) Removed 1 file (7 bytes) and 2 folders: ' <<<"$session" ||
        fail "$image: rm -r: $session"
    grep -q '^"/tree/hello.txt" is on the card already: 7 bytes, 2019-01-02 03:04. Replace it? (yes/no) "/tree/hello.txt" kept as it is.$' \
        <<<"$session" || fail "$image: the replace question: $session"
    fsck.exfat -n "$volume" >"$volume.fsck" 2>&1 || fail "$image: fsck.exfat -n: $(cat "$volume.fsck")"
    check_read_back "$volume"
}

# A volume mkfs.exfat made, without a partition table.
truncate -s 32M mkfs.img
mkfs.exfat -L PUTEXFAT mkfs.img >/dev/null
write_and_check mkfs.img sd2 mkfs.img

# A dirty volume is not written, and still read.
cp mkfs.img dirty.img
flags=$(od -An -tu1 -j106 -N1 dirty.img | tr -d ' ')
octal=$(printf '%03o' $((flags | 2)))
printf '%b' "\\$octal" | dd of=dirty.img bs=1 seek=106 conv=notrunc status=none
cp dirty.img dirty.before
console dirty.img sd2 'put mebibyte.bin' 'ls' 'exit'
grep -q '^The volume is not written: its dirty flag is set' dirty.img.session ||
    fail "a dirty volume: $(cat dirty.img.session)"
grep -q ' tree$' dirty.img.session ||
    fail "a dirty volume is not read: $(cat dirty.img.session)"
cmp -s dirty.img dirty.before || fail "a dirty volume was written"

# Cards format lays out, then the same commands: exFAT judged as above, FAT32 by fsck.fat and
# mtools.
partition_of() {
    sed -n 's/^  1  first block \([0-9]*\), \([0-9]*\) blocks.*/\1 \2/p' "$1"
}
for row in "sd2|64|format exfat PUT|exfat" "sdhc|1100|format fat32 PUT|fat32"; do
    IFS='|' read -r kind mib line fs <<<"$row"
    image=formatted_$fs.img
    truncate -s "${mib}M" "$image"
    printf '%s\n' "$line" yes parts exit | "$sim" --card "$kind" --writable "$image" >"$image.format"
    grep -q '^The card is formatted: ' "$image.format" ||
        fail "$line: not formatted: $(tail -n 5 "$image.format")"
    read -r first count < <(partition_of "$image.format")
    [ -n "$first" ] || fail "$line: parts shows no partition 1: $(cat "$image.format")"
    if [ "$fs" = exfat ]; then
        console "$image" "$kind" 'put tree' 'put mebibyte.bin /one.bin' 'mkdir /made/here' \
            'mv /one.bin /made/here/moved.bin' 'exit'
    else
        console "$image" "$kind" 'put tree' 'put mebibyte.bin /one.bin' 'exit'
    fi
    grep -q '^Put 11 files (.* bytes) and 3 folders on the card: ' "$image.session" ||
        fail "$line: put: $(cat "$image.session")"
    dd if="$image" of="part_$fs.img" bs=512 skip="$first" count="$count" conv=sparse status=none
    if [ "$fs" = exfat ]; then
        fsck.exfat -n "part_$fs.img" >"fsck_$fs.txt" 2>&1 ||
            fail "$line: fsck.exfat -n: $(cat "fsck_$fs.txt")"
        check_read_back "part_$fs.img"
        continue
    fi
    fsck.fat -n "part_$fs.img" >"fsck_$fs.txt" 2>&1 || fail "$line: fsck.fat -n: $(cat "fsck_$fs.txt")"
    rm -rf back
    mkdir back
    mcopy -s -m -n -i "part_$fs.img" '::*' back/ || fail "$line: mcopy cannot read the volume back"
    while IFS= read -r -d '' local_file; do
        rel=${local_file#tree/}
        cmp -s "$local_file" "back/tree/$rel" || fail "$line: /tree/$rel read back differs"
    done < <(find tree -type f -print0)
    cmp -s mebibyte.bin back/one.bin || fail "$line: /one.bin read back differs"
done
echo "put, mkdir, rm and mv on exFAT and on formatted cards: fsck and the other tools agree"
