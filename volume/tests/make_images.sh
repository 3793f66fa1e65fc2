#!/usr/bin/env bash
# Makes the cards the volume tests read, with the tools of Debian's packages, and writes beside
# them what those tools say of them:
#   fat12.img            a FAT12 volume without a partition table
#   fat16_32k.img        a FAT16 volume of 32 KiB clusters without a partition table
#   exfat.img            an exFAT volume without a partition table
#   mbr.img              MBR: 1 FAT16, 2 extended holding 5 FAT32 and 6 exFAT, 3 ext4, 4 swap
#   gpt.img              GPT: 1 FAT32 (EFI System), 2 FAT16 of 4096-byte sectors, 3 ext2
#   CARD.sfdisk          sfdisk --dump of a card with a table
#   VOLUME.mdir          mdir -/ -a of a FAT volume: every folder, hidden entries too
#   VOLUME.minfo         minfo of a FAT volume: its boot sector's geometry
#   VOLUME.chains        mshowfat of the root and every file and folder: path, tab, clusters
#   VOLUME.list          an exFAT volume through exfat-fuse: path, kind, size, time, tab-separated
#   VOLUME.files/        every file as mcopy (FAT) or exfat-fuse (exFAT) reads it back
#   VOLUME.blkid         blkid -p of a partition: what it takes the file system for
# VOLUME is fat12, fat16_32k, exfat, or the card's name and the partition's number (mbr1, gpt2). All volumes
# hold the same tree: long, Unicode and blank-holding names, files of sizes around sector and
# cluster bounds, nested and many-entry folders, a hidden file and a fragmented one.
# exFAT volumes are filled through exfat-fuse on a loop device, which needs root; without it
# exfat.missing says why and the tests that need the files skip, except under CI=true. Without
# the other tools, missing says why, with the same rule.
# Usage: make_images.sh OUT_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/test_lib.sh"
out=$1

export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C.UTF-8

rm -rf "$out"
mkdir -p "$out"
cd "$out"

missing=()
need() {
    command -v "$1" >/dev/null || missing+=("$1 (Debian package $2)")
}
need mkfs.fat dosfstools
for tool in mcopy mmd mdel mdir minfo mshowfat mattrib; do
    need "$tool" mtools
done
need sfdisk fdisk
need mkfs.exfat exfatprogs
need mkfs.ext2 e2fsprogs
need mkfs.ext4 e2fsprogs
need mkswap util-linux
need blkid util-linux
need iconv libc-bin
if [ ${#missing[@]} -gt 0 ]; then
    if [ "${CI:-}" = true ]; then
        fail "missing ${missing[*]}; .ci/run installs them"
    fi
    printf '%s\n' "${missing[@]}" >missing
    echo "skipped: missing ${missing[*]}"
    exit 0
fi

# The tree every volume holds, with times that survive FAT's two-second steps.
make_tree() {
    local tree=$1 i
    mkdir -p "$tree"
    printf 'Hello from the card.\r\n' >"$tree/hello.txt"
    touch -d '2021-03-04 05:06:08' "$tree/hello.txt"
    : >"$tree/Empty file.txt"
    touch -d '1999-12-31 23:59:58' "$tree/Empty file.txt"
    head -c 100 /dev/urandom >"$tree/README"
    echo blanks >"$tree/a name with blanks.txt"
    echo blanks >"$tree/multiple   inner   blanks.txt"
    echo latin >"$tree/Ünïcödé ñame.txt"
    echo japanese >"$tree/日本語のファイル.txt"
    echo greek >"$tree/Ελληνικά αρχεία.txt"
    echo cyrillic >"$tree/Кириллица.txt"
    echo mixed >"$tree/MixedCase.TxT"
    echo lower >"$tree/lower.txt"
    echo upper >"$tree/UPPER.TXT"
    mkdir -p "$tree/Sizes"
    for size in 1 511 512 513 2047 2048 2049 4095 4096 4097 65536 300000; do
        head -c "$size" /dev/urandom >"$tree/Sizes/size $size.bin"
    done
    mkdir -p "$tree/Nested/Level 2/Level 3"
    echo deep >"$tree/Nested/Level 2/Level 3/deep.txt"
    touch -d '2010-06-07 08:09:10' "$tree/Nested/Level 2/Level 3/deep.txt"
    mkdir -p "$tree/Many"
    for i in $(seq -w 1 150); do
        echo "$i" >"$tree/Many/file number $i with a long name.txt"
    done
    echo hidden >"$tree/Hidden.txt"
}
make_tree tree
head -c 12288 /dev/urandom >frag_a.bin
head -c 12288 /dev/urandom >frag_b.bin
head -c 12288 /dev/urandom >frag_c.bin
head -c 40000 /dev/urandom >fragmented.bin

# FAT32 keeps a hint of the next free cluster in its FSInfo sector, at byte 492; pointed back to
# the start, mcopy fills the hole a deleted file left as it does on FAT12 and FAT16.
rewind_fsinfo() {
    local image=$1 offset=$2
    printf '\x02\x00\x00\x00' | dd of="$image" bs=1 seek=$((offset + 512 + 492)) conv=notrunc \
        status=none
}

# A FAT volume at offset in image filled with the tree, a file made fragmented by writing it
# where a deleted one left a hole, and what mtools says of it, under name.
fill_fat() {
    local image=$1 offset=$2 name=$3 target path chain
    target=$image@@$offset
    mcopy -s -m -i "$target" tree/* ::
    mattrib -i "$target" +h ::/Hidden.txt
    mcopy -i "$target" frag_a.bin frag_b.bin frag_c.bin ::
    mdel -i "$target" ::frag_b.bin
    if minfo -i "$target" :: | grep -q 'disk type="FAT32'; then
        rewind_fsinfo "$image" "$offset"
    fi
    mcopy -i "$target" fragmented.bin ::Fragmented.bin
    mdir -/ -a -i "$target" :: >"$name.mdir"
    minfo -i "$target" :: >"$name.minfo"
    mkdir "$name.files"
    mcopy -s -m -n -i "$target" '::*' "$name.files/"
    chain=$(mshowfat -i "$target" ::/)
    printf '/\t%s\n' "${chain#"::/ "}" >"$name.chains"
    while IFS= read -r path; do
        chain=$(mshowfat -i "$target" "::/$path")
        printf '%s\t%s\n' "$path" "${chain#"::/$path "}" >>"$name.chains"
    done < <(cd "$name.files" && find . -mindepth 1 | sed 's|^\./||' | sort)
    grep -q $'^Fragmented.bin\t<[0-9-]*> <' "$name.chains" ||
        fail "$name: Fragmented.bin came out in one piece: $(grep '^Fragmented' "$name.chains")"
}

blocks() {
    echo $(($1 * 2048))  # MiB as 512-byte blocks
}

# A file system made in a file of its own, then put in place.
place() {
    local image=$1 part=$2 start=$3
    dd if="$part" of="$image" bs=512 seek="$start" conv=notrunc,sparse status=none
    rm -f "$part"
}

# Cards without a table: FAT12, and FAT16 of 32 KiB clusters as cards of a few GiB have them.
mkfs.fat -C -F 12 -s 4 -n CARD12 -i 12121212 fat12.img 4096 >/dev/null
fill_fat fat12.img 0 fat12
mkfs.fat -C -F 16 -s 64 -n CARD32K -i 32003200 fat16_32k.img $((160 * 1024)) >/dev/null
fill_fat fat16_32k.img 0 fat16_32k

# MBR. 1: FAT16 at 1 MiB, 16 MiB; 2: extended, 44 MiB, holding 5: FAT32 of 34 MiB and 6: exFAT
# of 8 MiB; 3: ext4 of 4 MiB; 4: swap of 1 MiB.
truncate -s 70M mbr.img
sfdisk --quiet mbr.img <<EOF
label: dos
start=$(blocks 1), size=$(blocks 16), type=6
start=$(blocks 17), size=$(blocks 44), type=5
start=$(blocks 61), size=$(blocks 4), type=83
start=$(blocks 65), size=$(blocks 1), type=82
start=$(blocks 18), size=$(blocks 34), type=c
start=$(blocks 53), size=$(blocks 8), type=7
EOF
sfdisk --dump mbr.img >mbr.sfdisk
mkfs.fat -C -F 16 -s 2 -n MBR16 -i 16161616 -h "$(blocks 1)" part.img $((16 * 1024)) >/dev/null
place mbr.img part.img "$(blocks 1)"
mkfs.fat -C -F 32 -s 1 -n MBR32 -i 32323232 -h "$(blocks 18)" part.img $((34 * 1024)) >/dev/null
place mbr.img part.img "$(blocks 18)"
truncate -s 8M part.img
mkfs.exfat -L MBREXFAT part.img >/dev/null
place mbr.img part.img "$(blocks 53)"
truncate -s 4M part.img
mkfs.ext4 -q -F -L linuxdata part.img
place mbr.img part.img "$(blocks 61)"
truncate -s 1M part.img
chmod 600 part.img
mkswap -L swapspace part.img >/dev/null 2>&1
place mbr.img part.img "$(blocks 65)"
fill_fat mbr.img $((1 << 20)) mbr1
fill_fat mbr.img $((18 << 20)) mbr5
for number in 1 3 4 5 6; do
    start=$(sed -n "s/^mbr.img$number : start= *\([0-9]*\),.*/\1/p" mbr.sfdisk)
    blkid -p -o export -O $((start * 512)) mbr.img >"mbr$number.blkid" || true
done

# GPT. 1: FAT32 as EFI System, 34 MiB; 2: FAT16 of 4096-byte sectors as Microsoft basic data,
# 20 MiB; 3: ext2 as Linux filesystem, 2 MiB.
truncate -s 60M gpt.img
sfdisk --quiet gpt.img <<EOF
label: gpt
start=$(blocks 1), size=$(blocks 34), type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=$(blocks 35), size=$(blocks 20), type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Daten für später"
start=$(blocks 55), size=$(blocks 2), type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name="linux"
EOF
sfdisk --dump gpt.img >gpt.sfdisk
mkfs.fat -C -F 32 -s 1 -n GPT32 -i 32000032 part.img $((34 * 1024)) >/dev/null
place gpt.img part.img "$(blocks 1)"
mkfs.fat -C -F 16 -S 4096 -s 1 -n GPT4K -i 40964096 part.img $((20 * 1024)) >/dev/null
place gpt.img part.img "$(blocks 35)"
truncate -s 2M part.img
mkfs.ext2 -q -F -L linuxboot part.img
place gpt.img part.img "$(blocks 55)"
fill_fat gpt.img $((1 << 20)) gpt1
fill_fat gpt.img $((35 << 20)) gpt2
for number in 1 2 3; do
    start=$(sed -n "s/^gpt.img$number : start= *\([0-9]*\),.*/\1/p" gpt.sfdisk)
    blkid -p -o export -O $((start * 512)) gpt.img >"gpt$number.blkid" || true
done

# exFAT without a table.
truncate -s 8M exfat.img
mkfs.exfat -L CARDEXFAT exfat.img >/dev/null

# The exFAT volumes filled through exfat-fuse on a loop device: image, offset, size, name.
mounted=
loop=
unmount() {
    if [ -n "$mounted" ]; then
        fusermount -u "$mounted" || umount "$mounted" || true
        mounted=
    fi
    if [ -n "$loop" ]; then
        losetup -d "$loop" || true
        loop=
    fi
}
trap unmount EXIT
fill_exfat() {
    local image=$1 offset=$2 size=$3 name=$4
    mkdir -p "$name.mount"
    loop=$(losetup --find --show --offset "$offset" --sizelimit "$size" "$image")
    mount.exfat-fuse "$loop" "$name.mount"
    mounted=$name.mount
    cp -r --preserve=timestamps tree/. "$name.mount/"
    cp frag_a.bin frag_b.bin frag_c.bin "$name.mount/"
    rm "$name.mount/frag_b.bin"
    cp fragmented.bin "$name.mount/Fragmented.bin"
    (cd "$name.mount" && find . -mindepth 1 -printf '%P\t%y\t%s\t%TY-%Tm-%Td %TH:%TM\n' |
        sort) >"$name.list"
    mkdir "$name.files"
    cp -r --preserve=timestamps "$name.mount/." "$name.files/"
    unmount
    rmdir "$name.mount"
}
exfat_missing=
if [ "$(id -u)" -ne 0 ]; then
    exfat_missing="filling exFAT volumes through exfat-fuse on a loop device needs root"
elif ! command -v mount.exfat-fuse >/dev/null || ! command -v fusermount >/dev/null; then
    exfat_missing="mount.exfat-fuse or fusermount is missing (Debian package exfat-fuse)"
elif [ ! -e /dev/fuse ]; then
    exfat_missing="/dev/fuse is missing"
fi
if [ -n "$exfat_missing" ]; then
    if [ "${CI:-}" = true ]; then
        fail "$exfat_missing"
    fi
    echo "$exfat_missing" >exfat.missing
    echo "exFAT volumes left empty: $exfat_missing"
else
    fill_exfat exfat.img 0 $((8 << 20)) exfat
    fill_exfat mbr.img $((53 << 20)) $((8 << 20)) mbr6
fi
blkid -p -o export exfat.img >exfat.blkid || true

# The names partitioning tools give partition types, and code page 850 as iconv has it: bytes
# 0x80 to 0xFF, one character a line.
sfdisk --list-types --label dos >sfdisk-dos.types
sfdisk --list-types --label gpt >sfdisk-gpt.types
for byte in $(seq 128 255); do
    # shellcheck disable=SC2059  # the format is the byte itself
    printf "\\x$(printf %x "$byte")" | iconv -f CP850 -t UTF-8
    echo
done >cp850.txt
rm -f frag_a.bin frag_b.bin frag_c.bin fragmented.bin
echo "volume test cards made in $out"
