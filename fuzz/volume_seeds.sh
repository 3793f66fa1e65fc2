#!/usr/bin/env bash
# Makes the seeds of volume_fuzz from small cards made by the tools of Debian's packages: FAT12,
# FAT16, FAT32 and exFAT volumes without a table, an MBR with a logical partition and a GPT, and
# folders that lie about their place (a folder with two parents, one naming the root, exFAT folders
# in a row that overlap). The
# volumes hold a few files, one with a long name, one in a folder, one fragmented. exFAT gets its
# files through exfat-fuse on a loop device when run as root, and stays empty otherwise. The
# seeds checked in under fuzz/volume_corpus were made by this script.
# Usage: volume_seeds.sh VOLUME_SEED OUT_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../testing/test_lib.sh"
convert=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/volume-seeds.XXXXXX")
mounted=
loop=
cleanup() {
    if [ -n "$mounted" ]; then
        fusermount -u "$mounted" || true
    fi
    if [ -n "$loop" ]; then
        losetup -d "$loop" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC
mkdir -p "$out"
cd "$work"

printf 'Hello from the card.\r\n' >hello.txt
printf 'A file with a long name.\n' >'A file with a long name.txt'
head -c 1500 /dev/zero | tr '\0' 'a' >a.bin
head -c 1500 /dev/zero | tr '\0' 'b' >b.bin
head -c 3000 /dev/zero | tr '\0' 'f' >fragmented.bin

# A FAT volume at offset in image: a few files, a folder, a fragmented file.
fill_fat() {
    local target=$1@@$2
    mcopy -i "$target" hello.txt 'A file with a long name.txt' ::
    mmd -i "$target" ::Folder
    mcopy -i "$target" hello.txt ::Folder/inner.txt
    mcopy -i "$target" a.bin ::
    mcopy -i "$target" b.bin ::
    mdel -i "$target" ::a.bin
    mcopy -i "$target" fragmented.bin ::
}

fill_exfat() {
    local image=$1 offset=$2 size=$3
    [ "$(id -u)" -eq 0 ] || return 0
    mkdir -p mount
    loop=$(losetup --find --show --offset "$offset" --sizelimit "$size" "$image")
    mount.exfat-fuse "$loop" mount
    mounted=mount
    cp hello.txt 'A file with a long name.txt' a.bin b.bin mount/
    mkdir mount/Folder
    cp hello.txt mount/Folder/inner.txt
    rm mount/a.bin
    cp fragmented.bin mount/
    fusermount -u mount
    mounted=
    losetup -d "$loop"
    loop=
}

seed() {
    "$convert" "$1" "$out/$2"
}

mkfs.fat -C -F 12 -s 1 -r 16 -n SEED12 fat12.img 256 >/dev/null
fill_fat fat12.img 0
seed fat12.img fat12

mkfs.fat -C -F 16 -s 1 -r 16 -n SEED16 fat16.img 2200 >/dev/null
fill_fat fat16.img 0
seed fat16.img fat16

mkfs.fat -C -F 32 -s 1 -n SEED32 fat32.img 33300 >/dev/null
fill_fat fat32.img 0
seed fat32.img fat32

truncate -s 3M exfat.img
mkfs.exfat -c 4K -L SEEDEX exfat.img >/dev/null
fill_exfat exfat.img 0 $((3 << 20))
seed exfat.img exfat

# Folders whose entries lie about their place: the 8.3 entry NAME11 of an image pointed at a
# cluster (its high half at byte 20, its low half at byte 26), or read.
entry_at() {
    LC_ALL=C grep -obUa "$2" "$1" | head -n 1 | cut -d: -f1
}
put16() {
    printf '%b' "$(printf '\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8 & 255)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
point_entry() {
    local at
    at=$(entry_at "$1" "$2")
    put16 "$1" $((at + 20)) $(($3 >> 16))
    put16 "$1" $((at + 26)) $(($3 & 65535))
}
cluster_of() {
    local at
    at=$(entry_at "$1" "$2")
    echo $(($(od -An -tu2 -j $((at + 26)) -N2 "$1") + ($(od -An -tu2 -j $((at + 20)) -N2 "$1") << 16)))
}

# FAT16 whose folder Second is a second parent's name for Folder.
mkfs.fat -C -F 16 -s 1 -r 16 -n PARENTS parents.img 2200 >/dev/null
fill_fat parents.img 0
mmd -i parents.img ::Second
point_entry parents.img 'SECOND     ' "$(cluster_of parents.img 'FOLDER     ')"
seed parents.img fat16_two_parents

# FAT32 whose Folder names the root's cluster.
mkfs.fat -C -F 32 -s 1 -n ROOTLOOP rootloop.img 33300 >/dev/null
fill_fat rootloop.img 0
point_entry rootloop.img 'FOLDER     ' 2
seed rootloop.img fat32_root_loop

# exFAT folders in a row (NoFatChain) that overlap: Top at cluster 200 of four clusters holds Inner,
# which starts one cluster into Top, and Inner holds Deeper, one cluster further. The entry sets
# are written here, their checksums computed as exFAT's entry set checksum is.
entry_set() {
    # name first_cluster clusters: a folder's file entry, stream extension and name entry.
    local name=$1 first=$2 bytes=$(($3 * 4096)) i
    local -a set=()
    for ((i = 0; i < 96; i++)); do set[i]=0; done
    set[0]=0x85 set[1]=2 set[4]=0x10
    set[32]=0xC0 set[33]=0x03 set[35]=${#name}
    for ((i = 0; i < 8; i++)); do
        set[40 + i]=$((bytes >> (8 * i) & 255))
        set[56 + i]=$((bytes >> (8 * i) & 255))
    done
    for ((i = 0; i < 4; i++)); do set[52 + i]=$((first >> (8 * i) & 255)); done
    set[64]=0xC1
    for ((i = 0; i < ${#name}; i++)); do set[66 + 2 * i]=$(printf '%d' "'${name:i:1}"); done
    local sum=0
    for ((i = 0; i < 96; i++)); do
        [ "$i" = 2 ] || [ "$i" = 3 ] && continue
        sum=$(((((sum & 1) << 15) + (sum >> 1) + set[i]) & 65535))
    done
    set[2]=$((sum & 255)) set[3]=$((sum >> 8))
    local escaped=
    for ((i = 0; i < 96; i++)); do escaped+=$(printf '\\x%02x' $((set[i]))); done
    printf '%b' "$escaped"
}
truncate -s 3M overlap.img
mkfs.exfat -c 4K -L OVERLAP overlap.img >/dev/null
read -r heap _ root < <(od -An -tu4 -j88 -N12 overlap.img)
cluster_at() { echo $((heap * 512 + ($1 - 2) * 4096)); }
# The root's first free entry, after the label, bitmap and up-case table.
free=$(cluster_at "$root")
while [ "$(od -An -tu1 -j"$free" -N1 overlap.img | tr -d ' ')" != 0 ]; do free=$((free + 32)); done
entry_set Top 200 4 | dd of=overlap.img bs=1 seek="$free" conv=notrunc status=none
entry_set Inner 201 3 | dd of=overlap.img bs=1 seek="$(cluster_at 200)" conv=notrunc status=none
entry_set Deeper 202 2 | dd of=overlap.img bs=1 seek="$(cluster_at 201)" conv=notrunc status=none
seed overlap.img exfat_overlapping_folders

# MBR: 1 FAT12 of 256 KiB, 2 extended holding 5, a FAT12 of 256 KiB.
truncate -s 1M mbr.img
sfdisk --quiet mbr.img <<EOF
label: dos
start=64, size=512, type=1
start=640, size=1024, type=5
start=704, size=512, type=1
EOF
mkfs.fat -C -F 12 -s 1 -r 16 -n FIRST part.img 256 >/dev/null
dd if=part.img of=mbr.img bs=512 seek=64 conv=notrunc status=none
rm part.img
mkfs.fat -C -F 12 -s 1 -r 16 -n LOGICAL part.img 256 >/dev/null
dd if=part.img of=mbr.img bs=512 seek=704 conv=notrunc status=none
rm part.img
fill_fat mbr.img $((64 * 512))
fill_fat mbr.img $((704 * 512))
seed mbr.img mbr

# GPT: 1 FAT12 of 256 KiB, the backup GPT at the card's end.
truncate -s 1M gpt.img
sfdisk --quiet gpt.img <<EOF
label: gpt
start=64, size=512, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="seed"
EOF
mkfs.fat -C -F 12 -s 1 -r 16 -n INGPT part.img 256 >/dev/null
dd if=part.img of=gpt.img bs=512 seek=64 conv=notrunc status=none
rm part.img
fill_fat gpt.img $((64 * 512))
seed gpt.img gpt

ls -l "$out"
