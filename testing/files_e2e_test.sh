#!/usr/bin/env bash
# parts, ls, cd and copy end to end: the volume tests' cards (made by sfdisk, mkfs.fat, mtools,
# mkfs.exfat and exfat-fuse) served by the simulated card, the listings held to what mcopy and
# exfat-fuse read of the same volumes, the copies to their files byte for byte and time for time.
# Usage: files_e2e_test.sh MMCREAD_SIM IMAGES_DIR WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
images=$2
work=$3

if [ -e "$images/missing" ]; then
    echo "skipped: $(cat "$images/missing")"
    exit 0
fi
export TZ=UTC LC_ALL=C.UTF-8
fresh_work_dir "$work"

# The console's output for the command lines given, on a card of the image, with the simulated
# card's options in sim_options.
sim_options=()
console() {
    local image=$1
    shift
    printf '%s\n' "$@" | "$sim" "${sim_options[@]}" "$image"
}

# An ls listing as "name<TAB>size" lines, sorted, folders as <DIR>: the name starts at column 33.
listing_of_ls() {
    grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  ' |
        awk '{ size = substr($0, 19, 12); gsub(/ /, "", size); print substr($0, 33) "\t" size }' |
        LC_ALL=C sort
}

# The same of a folder the tools read back.
listing_of_folder() {
    (cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%f\t%s\t%y\n') |
        awk -F '\t' '{ print $1 "\t" ($3 == "d" ? "<DIR>" : $2) }' | LC_ALL=C sort
}

# The volumes of the cards: image, partition prefix, the tools' read-back.
volumes=(
    "fat12.img||fat12"
    "fat16_32k.img||fat16_32k"
    "mbr.img|1:|mbr1"
    "mbr.img|5:|mbr5"
    "gpt.img|1:|gpt1"
    "gpt.img|2:|gpt2"
)
if [ -d "$images/exfat.files" ]; then
    volumes+=("exfat.img||exfat" "mbr.img|6:|mbr6")
elif [ "${CI:-}" = true ]; then
    fail "the exFAT volumes were not filled: $(cat "$images/exfat.missing" 2>/dev/null)"
fi

# parts: the MBR's primary and logical partitions, GPT's with their names, and a bare volume.
console "$images/mbr.img" parts >parts_mbr.txt
grep -q '^Card: 143360 blocks (70.0 MiB). Partition table: MBR.$' parts_mbr.txt ||
    fail "parts on MBR: $(cat parts_mbr.txt)"
while read -r number first size type; do
    grep -qE "^ +$number  first block $first, $size blocks, .*type $type" parts_mbr.txt ||
        fail "parts on MBR: no partition $number at $first of $size blocks, type $type"
done < <(awk -F '[ ,=]+' '/^mbr.img[0-9]/ { sub(/^mbr.img/, "", $1);
            printf "%s %s %s 0x%s\n", $1, $4, $6, toupper(length($8) == 1 ? "0" $8 : $8) }' \
    "$images/mbr.sfdisk")
grep -qE '^ +5  .*FAT32 "MBR32"$' parts_mbr.txt || fail "parts on MBR: no FAT32 in 5"
grep -qE '^ +2  .*extended: holds the logical partitions$' parts_mbr.txt ||
    fail "parts on MBR: 2 not extended"
if [ -d "$images/exfat.files" ]; then
    grep -qE '^ +6  .*, exFAT "MBREXFAT"$' parts_mbr.txt || fail "parts on MBR: no exFAT in 6"
fi
console "$images/gpt.img" parts >parts_gpt.txt
grep -q 'Partition table: GPT.$' parts_gpt.txt || fail "parts on GPT: $(cat parts_gpt.txt)"
grep -qE '^ +1  first block 2048, .*type EFI System.*FAT32' parts_gpt.txt ||
    fail "parts on GPT: partition 1: $(cat parts_gpt.txt)"
grep -qE '^ +3  .*ext2' parts_gpt.txt || fail "parts on GPT: partition 3 not ext2"
console "$images/fat12.img" parts >parts_bare.txt
grep -q 'Partition table: no partition table: the card is one volume.$' parts_bare.txt ||
    fail "parts on a bare volume: $(cat parts_bare.txt)"
grep -qE '^ +0  first block 0, 8192 blocks, 4.0 MiB, FAT12' parts_bare.txt ||
    fail "parts on a bare volume: $(cat parts_bare.txt)"

# ls of the root and of a nested folder against the tools' read-back; cd, then the same listing
# relative and typed in another case; and a copy of the whole volume.
for volume in "${volumes[@]}"; do
    IFS='|' read -r image prefix name <<<"$volume"
    files="$images/$name.files"
    console "$images/$image" "ls ${prefix}/" >"ls_$name.txt"
    diff <(listing_of_ls <"ls_$name.txt") <(listing_of_folder "$files") ||
        fail "ls of $name's root differs from its files"
    tail -n 1 "ls_$name.txt" | grep -qE '^[0-9]+ files, [0-9]+ bytes; [0-9]+ folders?\.$' ||
        fail "ls of $name ends with: $(tail -n 1 "ls_$name.txt")"
    console "$images/$image" "cd ${prefix}/NESTED" "ls" "ls ${prefix}/nested/" >"cd_$name.txt"
    grep -q "^Current folder: ${prefix:-0:}/Nested$" "cd_$name.txt" ||
        fail "cd on $name: $(head -n 3 "cd_$name.txt")"
    relative=$(sed -n '/^Current folder/,/ folders\?\.$/p' "cd_$name.txt" | listing_of_ls)
    [ "$relative" = "$(listing_of_folder "$files/Nested")" ] ||
        fail "ls after cd on $name differs from Nested's files"
    [ "$(grep -c ' folders\?\.$' "cd_$name.txt")" = 2 ] || fail "cd on $name: two listings expected"

    mkdir "copy_$name"
    (cd "copy_$name" && console "$images/$image" "copy ${prefix}/ volume") >"copy_$name.txt"
    grep -q '^Copied .* to "volume": ' "copy_$name.txt" || fail "copy of $name: $(cat "copy_$name.txt")"
    diff -r "copy_$name/volume" "$files" >/dev/null || fail "the copy of $name differs from its files"
    (cd "copy_$name/volume" && find . -mindepth 1 -printf '%p %T@\n' | sort) >"times_$name.txt"
    (cd "$files" && find . -mindepth 1 -printf '%p %T@\n' | sort) >"times_$name.tools"
    diff "times_$name.txt" "times_$name.tools" || fail "the copy of $name has other times"
done
# exFAT names the UTC offset of the clock that wrote a time: the copy gets the instant it names,
# whatever the time zone here.
for volume in "${volumes[@]}"; do
    IFS='|' read -r image prefix name <<<"$volume"
    [[ $name == exfat || $name == mbr6 ]] || continue
    mkdir "tokyo_$name"
    (cd "tokyo_$name" && TZ=Asia/Tokyo console "$images/$image" "copy ${prefix}/ volume") >/dev/null
    (cd "tokyo_$name/volume" && find . -mindepth 1 -printf '%p %T@\n' | sort) >"tokyo_$name.txt"
    diff "tokyo_$name.txt" "times_$name.tools" || fail "the copy of $name in Tokyo has other times"
done

# copy: a file under its own name here, into a folder under its own name, a name with blanks; an
# existing file never overwritten; a word's quote left open refused.
mkdir copies && cd copies && mkdir into
printf 'kept\n' >kept.txt
console "$images/mbr.img" 'copy 5:/Hello.TXT' 'copy "5:/a name with blanks.txt" into' \
    'copy 5:/hello.txt kept.txt' 'copy 5:/hello.txt' 'copy "5:/hello.txt' >session.txt
cmp hello.txt "$images/mbr5.files/hello.txt" || fail "copy of a file differs"
cmp "into/a name with blanks.txt" "$images/mbr5.files/a name with blanks.txt" ||
    fail "copy into a folder differs"
[ "$(cat kept.txt)" = kept ] || fail "an existing file was overwritten"
grep -q '^"kept.txt" is there already: it is not overwritten. Nothing copied.$' session.txt ||
    fail "no refusal for an existing file: $(cat session.txt)"
grep -q '^"hello.txt" is there already' session.txt || fail "a second copy was not refused"
grep -q 'double quote is not closed' session.txt || fail "an open quote was not refused"
cd ..

# cd and ls take a double-quoted path as copy does; a path without quotes keeps its blanks.
console "$images/mbr.img" 'cd "5:/Nested/Level 2"' 'ls "Level 3"' 'ls "5:/a name with blanks.txt"' \
    'ls 5:/a name with blanks.txt' 'cd "5:/Nested' 'ls "one" "two"' >quoted.txt
grep -q '^Current folder: 5:/Nested/Level 2$' quoted.txt || fail "cd with quotes: $(cat quoted.txt)"
grep -q '  deep.txt$' quoted.txt || fail "ls with quotes from the current folder: $(cat quoted.txt)"
[ "$(grep -c '  a name with blanks.txt$' quoted.txt)" = 2 ] ||
    fail "ls of a name with blanks, quoted or not: $(cat quoted.txt)"
grep -q '^cd: a double quote is not closed.$' quoted.txt || fail "an open quote: $(cat quoted.txt)"
grep -q '^ls takes one path: a path holding blanks in double quotes.$' quoted.txt ||
    fail "two quoted paths: $(cat quoted.txt)"

# Patterns of '*' and '?' in the last part of an ls or copy path, matched as names are (case
# ignored): every match listed or copied, several into a folder made for them, none said so.
mkdir patterns && (cd patterns && console "$images/mbr.img" 'ls 5:/Sizes/size 409?.bin' \
    'ls 5:/*.TXT' 'copy 5:/Sizes/size*.bin sizes' 'copy "5:/a name*"' 'ls 5:/zz*' 'copy 5:/zz*') \
    >patterns.txt
grep -q '^3 files, 12288 bytes; 0 folders.$' patterns.txt || fail "ls with ?: $(cat patterns.txt)"
[ "$(grep -c '  .*\.[tT][xX][tT]$' patterns.txt)" -ge 10 ] || fail "ls with *: $(cat patterns.txt)"
for file in "$images/mbr5.files/Sizes/"size*.bin; do
    cmp -s "$file" "patterns/sizes/$(basename "$file")" || fail "copy with *: $(basename "$file")"
done
cmp -s "$images/mbr5.files/a name with blanks.txt" "patterns/a name with blanks.txt" ||
    fail "copy of the one match: $(cat patterns.txt)"
grep -q '^No match for 5:/zz\*\.$' patterns.txt || fail "ls without a match: $(cat patterns.txt)"
grep -q '^No match for 5:/zz\*: nothing copied\.$' patterns.txt ||
    fail "copy without a match: $(cat patterns.txt)"

# A bad block inside a file: the sector of Fragmented.bin's second cluster on the FAT12 card
# fails every read; the copy names the zero range and is otherwise the file.
geometry() { awk -F ': ' -v key="$1" '$1 == key { print $2 + 0 }' "$images/fat12.minfo"; }
per_cluster=$(geometry "cluster size")
data_start=$(($(geometry "reserved (boot) sectors") + $(geometry fats) * $(geometry "sectors per fat") +
    $(geometry "max available root directory slots") * 32 / 512))
second=$(awk -F '\t' '$1 == "Fragmented.bin" { sub(/^</, "", $2); split($2, c, "-"); print c[1] + 1 }' \
    "$images/fat12.chains")
bad=$((data_start + (second - 2) * per_cluster))
for kind in mmc sd1 sd2 sdhc; do
    mkdir "bad_$kind"
    sim_options=(--card "$kind" --fault error-token --fault-block "$bad")
    (cd "bad_$kind" && console "$images/fat12.img" 'copy FRAGMENTED.BIN' 'copy /Nested') \
        >"bad_$kind.txt"
    from=$((per_cluster * 512))
    to=$((from + 511))
    grep -q "^\"Fragmented.bin\" is damaged: bytes $from to $to are zeros (block $bad: unreadable after 4 tries (error token 0x08" \
        "bad_$kind.txt" || fail "$kind: the bad block is not named: $(cat "bad_$kind.txt")"
    cmp -n "$from" "bad_$kind/Fragmented.bin" "$images/fat12.files/Fragmented.bin" ||
        fail "$kind: the bytes before the bad block differ"
    cmp -i "$((to + 1))" "bad_$kind/Fragmented.bin" "$images/fat12.files/Fragmented.bin" ||
        fail "$kind: the bytes after the bad block differ"
    [ "$(tail -c +"$((from + 1))" "bad_$kind/Fragmented.bin" | head -c 512 | tr -d '\0' | wc -c)" = 0 ] ||
        fail "$kind: the bad block is not zeros"
    diff -r "bad_$kind/Nested" "$images/fat12.files/Nested" || fail "$kind: a folder copy differs"
done
# Damaged cards, made by editing the tools' images: each gives its message and the console goes
# on to the next command.
mkdir damaged && cd damaged
# The primary GPT header gone: the backup at the card's end stands in, and parts says so.
cp "$images/gpt.img" gpt.img
dd if=/dev/zero of=gpt.img bs=512 seek=1 count=1 conv=notrunc status=none
console gpt.img parts 'ls 1:/' >gpt.txt
grep -q "Partition table: GPT, from the backup at the card's end (the primary is damaged).$" gpt.txt ||
    fail "a damaged primary GPT: $(cat gpt.txt)"
grep -q 'hello.txt$' gpt.txt || fail "no listing from the backup GPT's partition"
# A FAT chain that loops: Fragmented.bin's first cluster points at itself.
cp "$images/fat16_32k.img" loop.img
reserved=$(awk -F ': ' '$1 == "reserved (boot) sectors" { print $2 + 0 }' "$images/fat16_32k.minfo")
first=$(awk -F '\t' '$1 == "Fragmented.bin" { sub(/^</, "", $2); print $2 + 0 }' \
    "$images/fat16_32k.chains")
printf '%b' "$(printf '\\x%02x\\x%02x' $((first & 255)) $((first >> 8)))" |
    dd of=loop.img bs=1 seek=$((reserved * 512 + first * 2)) conv=notrunc status=none
console loop.img 'copy FRAGMENTED.BIN' 'ls /' >loop.txt
grep -q '^"Fragmented.bin" ends early, at byte 32768 of 40000: ' loop.txt ||
    fail "a looping chain: $(cat loop.txt)"
grep -q '^Damaged: 1 file, named above.$' loop.txt || fail "a looping chain: no summary"
grep -q ' folders\?\.$' loop.txt || fail "the console did not go on after a looping chain"
# Folders that share clusters, made by pointing folder entries elsewhere (FAT16: the first
# cluster at byte 26 of the entry): copy goes into each folder once and names the other path.
entry_at() {
    LC_ALL=C grep -obUa "$2" "$1" | head -n 1 | cut -d: -f1
}
point_entry() {
    printf '%b' "$(printf '\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8)))" |
        dd of="$1" bs=1 seek=$(($2 + 26)) conv=notrunc status=none
}
level2=$(awk -F '\t' '$1 == "Nested/Level 2" { sub(/^</, "", $2); print $2 + 0 }' \
    "$images/fat16_32k.chains")
# /Many a second parent of /Nested/Level 2: the root's entries come in the order mcopy made them,
# Many before Nested.
cp "$images/fat16_32k.img" parents.img
point_entry parents.img "$(entry_at parents.img 'MANY       ')" "$level2"
console parents.img 'copy / parents' >parents.txt
grep -q '^"parents/Nested/Level 2" is a folder copied already on another path, or one that contains itself: skipped.$' \
    parents.txt || fail "a folder with two parents: $(cat parents.txt)"
[ -f "parents/Many/Level 3/deep.txt" ] || fail "a folder with two parents was not copied at all"
[ ! -e "parents/Nested/Level 2" ] || fail "a folder with two parents was copied twice"
# Level 3 pointing back at Level 2: the loop is named and no second level is made.
cp "$images/fat16_32k.img" itself.img
point_entry itself.img "$(entry_at itself.img 'LEVEL3~1   ')" "$level2"
console itself.img 'copy /Nested itself' >itself.txt
grep -q '^"itself/Level 2/Level 3" is a folder copied already on another path, or one that contains itself: skipped.$' \
    itself.txt || fail "a folder that contains itself: $(cat itself.txt)"
if [ ! -d "itself/Level 2" ] || [ -e "itself/Level 2/Level 3" ]; then
    fail "a folder that contains itself: $(find itself | head -n 5)"
fi
# A legal long name that cannot be made here (100 euro signs: 300 bytes of UTF-8, past the 255 a
# name may hold): that entry is named and left out, and the copy goes on.
mkfs.fat -C -F 16 names.img 32768 >/dev/null
echo left >left.txt
echo kept >kept.txt
MTOOLS_SKIP_CHECK=1 mcopy -i names.img left.txt "::$(printf '€%.0s' $(seq 100))"
MTOOLS_SKIP_CHECK=1 mcopy -i names.img kept.txt ::kept.txt
console names.img 'copy / names' >names.txt
grep -q '^Cannot create "names/€.*": File name too long: left out.$' names.txt ||
    fail "a name too long here: $(cat names.txt)"
cmp -s names/kept.txt kept.txt || fail "a name too long here stopped the copy: $(cat names.txt)"
grep -q '^Left out: 1 entry that cannot be made here, named above.$' names.txt ||
    fail "a name too long here: no count: $(cat names.txt)"
# A name holding an escape sequence (ESC in its long name, whose checksum covers only the short
# name): ls and copy show it escaped, and no control character reaches the terminal.
mkfs.fat -C -F 16 escape.img 32768 >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i escape.img kept.txt '::evil name.txt'
at=$(LC_ALL=C grep -obUaP 'e\x00v\x00i\x00l\x00' escape.img | head -n 1 | cut -d: -f1)
printf '\x1b' | dd of=escape.img bs=1 seek=$((at + 2)) conv=notrunc status=none
console escape.img 'ls' 'copy / escape' >escape.txt
grep -qF 'e\x1Bil name.txt' escape.txt || fail "a name with ESC: $(cat -v escape.txt)"
if LC_ALL=C grep -q $'\x1b' escape.txt; then
    fail "a name's ESC reached the terminal: $(cat -v escape.txt)"
fi
# A name holding C1 controls (CSI, NEL: two bytes of UTF-8 each, which many terminals act on as on
# ESC): shown escaped as the C0 ones are, and left out of a copy with the reason.
mkfs.fat -C -F 16 c1.img 32768 >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i c1.img kept.txt '::csi name.txt'
MTOOLS_SKIP_CHECK=1 mcopy -i c1.img kept.txt '::nel name.txt'
# The first letter of each name's UTF-16 becomes the control.
for patch in 'c\x00s\x00i\x00 9b' 'n\x00e\x00l\x00 85'; do
    read -r letters code <<<"$patch"
    at=$(LC_ALL=C grep -obUaP "$letters" c1.img | head -n 1 | cut -d: -f1)
    printf '%b' "\\x$code" | dd of=c1.img bs=1 seek="$at" conv=notrunc status=none
done
console c1.img 'ls' 'copy / c1' >c1.txt
grep -qF '\x9Bsi name.txt' c1.txt || fail "a name with CSI: $(cat -v c1.txt)"
grep -qF '\x85el name.txt' c1.txt || fail "a name with NEL: $(cat -v c1.txt)"
if LC_ALL=C grep -qP '\xC2[\x80-\x9F]' c1.txt; then
    fail "a name's C1 control reached the terminal: $(cat -v c1.txt)"
fi
grep -qF 'the name "\x9Bsi name.txt" holds control characters, which would act on the terminal that lists it: left out.' \
    c1.txt || fail "a name with CSI in a copy: $(cat -v c1.txt)"
grep -q '^Left out: 2 entries whose name is not made here, named above.$' c1.txt ||
    fail "names with C1 controls: no count: $(cat -v c1.txt)"
[ "$(find c1 -mindepth 1 | wc -l)" = 0 ] || fail "a name with C1 controls was made: $(ls c1)"

# A pattern over a folder whose third block fails: its listing, its copy and a no-match name the
# damage as a listing of the folder does (matches may lie in the block that failed).
mkfs.fat -C -F 16 -s 1 d2.img 32768 >/dev/null
MTOOLS_SKIP_CHECK=1 mmd -i d2.img ::D2
mkdir empties
for i in $(seq 10 69); do : >"empties/empty_file_number_$i.txt"; done
MTOOLS_SKIP_CHECK=1 mcopy -i d2.img empties/* ::D2/
d2_first=$(MTOOLS_SKIP_CHECK=1 mshowfat -i d2.img ::D2 | sed -n 's/^.*<\([0-9]*\).*$/\1/p')
d2_geometry() { MTOOLS_SKIP_CHECK=1 minfo -i d2.img :: | awk -F ': ' -v key="$1" '$1 == key { print $2 + 0 }'; }
d2_data=$(($(d2_geometry "reserved (boot) sectors") + $(d2_geometry fats) * $(d2_geometry "sectors per fat") +
    $(d2_geometry "max available root directory slots") * 32 / 512))
d2_bad=$((d2_data + d2_first - 2 + 2))
sim_options=(--fault error-token --fault-block "$d2_bad")
mkdir d2 && (cd d2 && console ../d2.img 'ls /D2' 'ls /D2/empty_file_number_1?.txt' 'ls /D2/*' \
    'copy /D2/empty_file_number_1?.txt out' 'ls /D2/zz*' 'copy /D2/zz* out') >d2.txt
sim_options=()
damage="^Folder damaged: folder block $d2_bad could not be read (.*): its entries are missing\\.$"
[ "$(grep -c "$damage" d2.txt)" = 6 ] || fail "a pattern over a damaged folder: $(cat d2.txt)"
grep -q '^No match for /D2/zz\*\.$' d2.txt || fail "no match in a damaged folder: $(cat d2.txt)"
[ "$(find d2/out -type f | wc -l)" -ge 1 ] || fail "a pattern's copy from a damaged folder: $(cat d2.txt)"

# A pattern's DEST is a folder, made when it is not there, also for one match: the next pattern
# into it finds a folder. A DEST that is a link to a folder is that folder; an empty quoted path
# names nothing and copies nothing.
mkfs.fat -C -F 16 img.img 32768 >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i img.img kept.txt ::IMG_1.JPG
MTOOLS_SKIP_CHECK=1 mcopy -i img.img left.txt ::IMG_2.JPG
mkdir one_match && mkdir one_match/into && ln -s into one_match/linked
(cd one_match && console ../img.img 'copy /IMG_1* photos' 'copy /IMG_2* photos' \
    'copy /IMG_1.JPG linked' 'copy /IMG_2* linked' 'copy "" whole' 'copy /IMG_1.JPG ""' 'ls ""' \
    'cd ""') >one_match.txt
cmp -s one_match/photos/IMG_1.JPG kept.txt || fail "one match into a folder: $(cat one_match.txt)"
cmp -s one_match/photos/IMG_2.JPG left.txt ||
    fail "a second pattern into the folder of one match: $(cat one_match.txt)"
cmp -s one_match/into/IMG_1.JPG kept.txt || fail "a file into a link to a folder: $(cat one_match.txt)"
cmp -s one_match/into/IMG_2.JPG left.txt ||
    fail "a pattern into a link to a folder: $(cat one_match.txt)"
[ ! -e one_match/whole ] || fail "an empty SOURCE copied something: $(cat one_match.txt)"
grep -q '^copy: an empty SOURCE ("") names nothing. Nothing copied.$' one_match.txt ||
    fail "an empty SOURCE: $(cat one_match.txt)"
grep -q '^copy: an empty DEST ("") names nothing. Nothing copied.$' one_match.txt ||
    fail "an empty DEST: $(cat one_match.txt)"
grep -q '^ls: an empty path ("") names nothing. ls alone lists the current folder.$' one_match.txt ||
    fail "ls of an empty path: $(cat one_match.txt)"
grep -q '^cd: an empty path ("") names nothing.$' one_match.txt ||
    fail "cd to an empty path: $(cat one_match.txt)"
if grep -q '^[0-9]* files\?, \|^Current folder' one_match.txt; then
    fail "an empty path was taken for the current folder: $(cat one_match.txt)"
fi

# A card pulled in the middle of a copy: every block after is named, neighbours of one reason as
# one range on one line, and nothing hangs.
sim_options=(--pull-after 10)
mkdir pulled
(cd pulled && console "$images/fat12.img" 'copy Fragmented.bin') >pulled.txt
grep -q 'are zeros (blocks [0-9]* to [0-9]*: not read: the card stopped answering)' pulled.txt ||
    fail "a pulled card: $(cat pulled.txt)"
# One line a run of the file's blocks that failed for one reason, not one a block: the file lies
# in two runs, and the block that found the card gone fails on its own.
[ "$(grep -c ' is damaged: ' pulled.txt)" -le 3 ] ||
    fail "a pulled card, block by block: $(cat pulled.txt)"
# The same of a folder's blocks: a line a run of them, not one a block.
console "$images/fat12.img" 'ls /Many' >pulled_folder.txt
grep -q '^Folder damaged: folder blocks [0-9]* to [0-9]* could not be read (not read: the card stopped answering): their entries are missing\.$' \
    pulled_folder.txt || fail "a pulled card in a folder: $(cat pulled_folder.txt)"
[ "$(grep -c '^Folder damaged: ' pulled_folder.txt)" -le 4 ] ||
    fail "a pulled card in a folder, block by block: $(cat pulled_folder.txt)"
sim_options=()
# Ctrl-C in the middle of a copy: what was copied is kept and named as partial, and the console
# goes on with the next command.
mkfs.fat -C -F 16 big.img 32768 >/dev/null
head -c $((16 * 1024 * 1024)) /dev/urandom >big.bin
MTOOLS_SKIP_CHECK=1 mcopy -i big.img big.bin ::BIG.BIN
MTOOLS_SKIP_CHECK=1 mcopy -i big.img kept.txt ::KEPT.TXT
# The card's trace goes into a FIFO that the test reads until the copy has written to the file;
# then the test stops reading, and within a pipe's worth of trace the program waits for it, mid-copy,
# however fast the machine, until Ctrl-C has come.
mkdir stopped && cd stopped
mkfifo ../lines ../wire
"$sim" --trace ../wire ../big.img <../lines >../stopped.txt &
sim_pid=$!
exec 3>../lines
echo 'copy BIG.BIN' >&3
exec {wire}<../wire
until [ -s BIG.BIN ]; do
    [ "$(head -c 65536 <&"$wire" | wc -c)" -gt 0 ] || fail "the program ended before the copy wrote"
done
kill -INT "$sim_pid"
echo 'ls' >&3
exec 3>&-
cat <&"$wire" >/dev/null
exec {wire}<&-
wait "$sim_pid" || fail "the console ended with $? after Ctrl-C"
cd ..
copied=$(sed -n 's/^Interrupted: "BIG.BIN" is partial, \([0-9]*\) of 16777216 bytes; what was copied is kept.$/\1/p' stopped.txt)
[ -n "$copied" ] || fail "Ctrl-C: $(cat stopped.txt)"
[ "$(stat -c %s stopped/BIG.BIN)" = "$copied" ] || fail "Ctrl-C: the partial file is not what was said"
cmp -n "$copied" stopped/BIG.BIN big.bin || fail "Ctrl-C: the partial file differs"
# The listing after it is whole: the Ctrl-C of the copy is not taken for a stop request.
grep -q '^2 files, 16777221 bytes; 0 folders.$' stopped.txt || fail "Ctrl-C: the console did not go on"

# The session keeps what it read: a second listing sends no read to the card; after init the card
# is read afresh.
runs_of() {
    local trace=$1.trace
    shift
    sim_options=(--trace-commands --trace "$trace")
    console "$images/mbr.img" "$@" >/dev/null
    sim_options=()
    grep -c '^CMD18 ' "$trace" || true
}
once=$(runs_of once 'ls 5:/Nested')
twice=$(runs_of twice 'ls 5:/Nested' 'ls 5:/Nested' 'cd 5:/Nested' 'ls')
again=$(runs_of again 'ls 5:/Nested' init 'ls 5:/Nested')
if [ "$once" = 0 ] || [ "$twice" != "$once" ]; then
    fail "a second listing read the card again: $once runs once, $twice twice"
fi
[ "$again" = $((2 * once)) ] || fail "after init: $again runs, expected $((2 * once))"

# Words that only begin with a command's letters are no command.
console "$images/fat12.img" lsx copyx cdx >words.txt
[ "$(cat words.txt)" = Hello! ] || fail "lsx, copyx or cdx did something: $(cat words.txt)"
cd ..

echo "parts, ls, cd and copy agree with the tools on ${#volumes[@]} volumes"
