#!/usr/bin/env bash
# format end to end on the simulated card's writable image: each kind on a few cards, the image's
# partition passed by fsck.fat or fsck.exfat, files put on the FAT ones with mcopy and read back by
# mtype and by the console's own ls; the refusals leave the image as it was.
# Usage: format_e2e_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
work=$2

PATH=$PATH:/usr/sbin:/sbin
for tool in fsck.fat fsck.exfat mcopy mtype mdir; do
    if ! command -v "$tool" >/dev/null; then
        if [ "${CI:-}" = true ]; then
            fail "$tool is missing (Debian packages dosfstools, exfatprogs and mtools)"
        fi
        echo "skipped: $tool is missing (Debian packages dosfstools, exfatprogs and mtools)"
        exit 0
    fi
done
export TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
fresh_work_dir "$work"

# The console's output for the lines given, on a writable card of the image.
console() {
    local image=$1 kind=$2
    shift 2
    printf '%s\n' "$@" | "$sim" --card "$kind" --writable "$image"
}

# The first block and the block count of partition 1, from parts' line.
partition_of() {
    sed -n 's/^  1  first block \([0-9]*\), \([0-9]*\) blocks.*/\1 \2/p' "$1"
}

# The cards: kind, size in MiB, format's arguments, the file system, its label as parts gives it.
cards=(
    "sd2|64|format|FAT12|"
    "sd1|64|format fat16 SYNTH|FAT16|SYNTH"
    "mmc|32|format fat16 cnc|FAT16|CNC"
    "sdhc|1100|format fat32 \"G CODE\"|FAT32|G CODE"
    "sdhc|1100|format|FAT32|"
    "sd2|64|format exFAT Šibenik|exFAT|Šibenik"
    "sdhc|1100|format exfat|exFAT|"
)
n=0
for row in "${cards[@]}"; do
    IFS='|' read -r kind mib line fs label <<<"$row"
    n=$((n + 1))
    image=card$n.img
    truncate -s "${mib}M" "$image"
    console "$image" "$kind" "$line" yes parts ls exit >format$n.txt
    grep -q '^The card is formatted: ' format$n.txt ||
        fail "$kind $line: not formatted: $(tail -n 5 format$n.txt)"
    grep -q '^Blocks written and read back equal: [0-9]*; erased: [0-9]* .*failed: 0\.' \
        format$n.txt || fail "$kind $line: no summary: $(tail -n 3 format$n.txt)"
    read -r first count < <(partition_of format$n.txt)
    [ -n "$first" ] || fail "$kind $line: parts shows no partition 1: $(cat format$n.txt)"
    wanted="$fs"
    [ -z "$label" ] || wanted="$wanted \"$label\""
    grep -q "^  1  first block $first, $count blocks, .*, type .*, $wanted\$" format$n.txt ||
        fail "$kind $line: parts does not show $fs \"$label\": $(grep '^  1 ' format$n.txt)"
    # The partition alone, for the tools that check a volume.
    dd if="$image" of=part$n.img bs=512 skip="$first" count="$count" conv=sparse status=none
    if [ "$fs" = exFAT ]; then
        fsck.exfat -n part$n.img >fsck$n.txt 2>&1 || fail "$kind $line: fsck.exfat: $(cat fsck$n.txt)"
        continue
    fi
    fsck.fat -n part$n.img >fsck$n.txt 2>&1 || fail "$kind $line: fsck.fat: $(cat fsck$n.txt)"
    # Files onto the new volume with mtools, read back by mtools and listed by the console.
    head -c 100000 /dev/urandom >noise$n.bin
    printf 'G1 X10 Y10\r\n' >job$n.nc
    offset=$((first * 512))
    mcopy -i "$image@@$offset" noise$n.bin ::NOISE.BIN
    mcopy -i "$image@@$offset" job$n.nc ::JOB.NC
    mtype -i "$image@@$offset" ::NOISE.BIN | cmp - noise$n.bin || fail "$kind $line: NOISE.BIN differs"
    mdir -i "$image@@$offset" :: >mdir$n.txt
    console "$image" "$kind" ls exit >ls$n.txt
    grep -q ' 100000  *NOISE.BIN$' ls$n.txt || fail "$kind $line: ls does not list NOISE.BIN: $(cat ls$n.txt)"
    grep -q ' 12  *JOB.NC$' ls$n.txt || fail "$kind $line: ls does not list JOB.NC: $(cat ls$n.txt)"
    dd if="$image" of=part$n.img bs=512 skip="$first" count="$count" conv=sparse status=none
    fsck.fat -n part$n.img >fsck$n.txt 2>&1 || fail "$kind $line: fsck.fat after mcopy: $(cat fsck$n.txt)"
done

# Refusals: the image is left as it was, byte for byte.
truncate -s 64M kept.img
truncate -s 16M small.img
console kept.img sd2 format yes exit >/dev/null
console small.img sd2 format yes exit >/dev/null
sha256sum kept.img small.img >kept.sum
refused() {
    local what=$1 words=$2
    shift 2
    "$@" >refused.txt
    grep -q "$words" refused.txt || fail "$what: not refused with \"$words\": $(cat refused.txt)"
    sha256sum -c --quiet kept.sum || fail "$what: the card was changed"
}
refused "answer no" 'format the card: Nothing written\.$' console kept.img sd2 format no exit
refused "end of input at the question" 'format the card: Nothing written\.$' \
    console kept.img sd2 format
refused "fat32 on 16 MiB" '^Cannot format: the card (16 MiB) is too small for FAT32.*Nothing written\.$' \
    console small.img sd2 "format fat32" yes exit
refused "a FAT label of 12" '^Cannot format: a FAT label holds at most 11 characters.*Nothing written\.$' \
    console kept.img sd2 "format ABCDEFGHIJKL" yes exit
refused "an exFAT label with a star" '^Cannot format: an exFAT label cannot hold .*Nothing written\.$' \
    console kept.img sd2 "format exfat A*B" yes exit
refused "three words" '^format takes a kind and a label at most' \
    console kept.img sd2 "format fat16 A B" yes exit
# No write or erase command reaches the card when the answer is not yes, nor a protected one.
no_writes_in() {
    if grep -E 'CMD(24|25|32|33|35|36|38) ' "$1"; then
        fail "$2: a write or an erase was sent"
    fi
}
printf 'format\nno\nexit\n' | "$sim" --card sd2 --writable --trace-commands --trace no.trace \
    kept.img >/dev/null
grep -q 'ACMD13 SD_STATUS' no.trace || fail "SD_STATUS was not asked: $(head -c 600 no.trace)"
no_writes_in no.trace "answer no"
printf 'format\nyes\nexit\n' | "$sim" --card sd2 --writable --write-protect tmp --trace-commands \
    --trace protected.trace kept.img >protected.txt
no_writes_in protected.trace "a protected card"
grep -q 'write-protected.*nothing written' protected.txt ||
    fail "a protected card is not refused: $(cat protected.txt)"
if grep -q 'Type yes' protected.txt; then
    fail "a protected card was asked about: $(cat protected.txt)"
fi
sha256sum -c --quiet kept.sum || fail "the protected card was changed"

# A block that will not write: the card is said not formatted, naming it, and the rest goes on.
truncate -s 64M failing.img
printf 'format\nyes\nexit\n' | "$sim" --card sd2 --writable --write-fault error \
    --write-fault-block 1024 failing.img >failing.txt
grep -q '^Block 1024 not written after 4 tries: .*\.$' failing.txt ||
    fail "the failed block's reason is not given: $(tail -n 3 failing.txt)"
grep -q '^1 block failed, the first of them block 1024: the card is not formatted\.$' failing.txt ||
    fail "a failed boot sector is not named: $(tail -n 3 failing.txt)"
grep -q '^Blocks written and read back equal: [0-9]*; .*; failed: 1\.' failing.txt ||
    fail "the failed block is not counted: $(tail -n 2 failing.txt)"
if grep -q 'The card is formatted' failing.txt; then
    fail "a card with a failed block is called formatted"
fi

# The question names what the card holds now.
console kept.img sd2 format no exit >asked.txt
grep -q '^It would erase everything the card holds now\. Partition table: MBR\.$' asked.txt ||
    fail "the question does not name the card's table: $(cat asked.txt)"
grep -q '^  1  first block 1024, .* FAT12$' asked.txt ||
    fail "the question does not name the partition: $(cat asked.txt)"
echo "format: every kind passed fsck, files read back, refusals left the card as it was"
