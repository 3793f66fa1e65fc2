#!/usr/bin/env bash
# Runs mmcread.exe under Wine as an operator would: in a folder of its own, with a library beside it
# or none, typed lines piped in with CR LF line ends, and checks what it printed and wrote.
# Usage: wine_session_test.sh CASE MMCREAD_EXE [LIBRARY_DLL]
# Wine's settings (WINEPREFIX, WINEDEBUG, no display) come from tools/test-windows.
set -euo pipefail

case_name=$1
exe=$2
library=${3:-}
wine=${WINE:-wine}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/mmcread.exe"
if [ -n "$library" ]; then
    cp "$library" "$work/inpout32.dll"
fi
cd "$work"

fail() {
    echo "FAIL ($case_name): $*" >&2
    echo "--- standard output:" >&2
    cat stdout.txt >&2 || true
    echo "--- standard error:" >&2
    cat stderr.txt >&2 || true
    exit 1
}

# The program's own arguments, for the runs below.
program_args=()

# Runs the program on the lines given (LF line ends, sent as CR LF as a console delivers them).
# The C runtime writes each "\n" as CR LF, so stdout.txt is the output with every CR removed and
# stdout.raw the bytes as written.
run() {
    printf '%s' "$1" | sed 's/$/\r/' >input.txt
    status=0
    timeout 120 "$wine" mmcread.exe ${program_args[@]+"${program_args[@]}"} <input.txt \
        >stdout.raw 2>stderr.txt || status=$?
    tr -d '\r' <stdout.raw >stdout.txt
    [ "$status" -eq 0 ] || fail "exit status $status"
}

# Runs the program on exactly the bytes given (printf escapes: \r, \n), line ends and all.
run_bytes() {
    printf '%b' "$1" >input.txt
    status=0
    timeout 120 "$wine" mmcread.exe <input.txt >stdout.raw 2>stderr.txt || status=$?
    tr -d '\r' <stdout.raw >stdout.txt
    [ "$status" -eq 0 ] || fail "exit status $status"
}

expect_output() {
    diff -u <(printf '%s' "$1") stdout.txt >&2 || fail "standard output differs"
}

# Lines of stderr.txt that contain the text given, as a count.
count_messages() { grep -c -F -- "$1" stderr.txt || true; }

# A card of four blocks whose every byte depends on its block and its offset, so a block read from
# the wrong place, or half a block twice, shows.
make_card() {
    local block offset bytes
    for ((block = 0; block < 4; block++)); do
        bytes=
        for ((offset = 0; offset < 512; offset++)); do
            printf -v bytes '%s\\x%02x' "$bytes" \
                $(((0xEB + 0x51 * block + 0x8B * offset + 0x11 * (offset >> 8)) & 0xFF))
        done
        printf '%b' "$bytes"
    done >card.bin
}

# The first blocks of card.bin as one line of upper-case hex, as "read" prints block 0.
hex_of_blocks() { head -c $(($1 * 512)) card.bin | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F; }

# A card that is ready at once (--idle-attempts 0) takes this from "init".
INIT_OUTPUT=$'Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\nUspjeh: 1\n'
# The s with caron is the Windows-1250 byte 0x9A.
BLOCK_FAILED=$'Gre\x9aka!\n'

case $case_name in
    no_library | no_write_ordinal)
        # Nothing is loaded before a command needs the port.
        run $'exit\n'
        expect_output $'Hello!\n'
        [ "$(count_messages "inpout32.dll")" -eq 0 ] || fail "the library was looked for at start-up"

        # The port works as one with nothing attached; "exit" still ends the run, so the
        # last "get" is never carried out.
        run $'get\nresp\ninit\nget\nexit\nget\n'
        expect_output $'Hello!\nDobio: 1\nresponse: 0xFF\nUspjeh: 0\nDobio: 1\n'
        if [ "$case_name" = no_library ]; then
            problem="Cannot load inpout32.dll: "
        else
            problem="inpout32.dll has no port write function (ordinal 2): "
        fi
        [ "$(count_messages "$problem")" -eq 1 ] || fail "expected one line with \"$problem\""
        [ "$(count_messages "install them once, as administrator, and put inpout32.dll beside mmcread.exe")" -eq 1 ] ||
            fail "expected the installation advice once"
        ;;
    session)
        make_card
        export MMCSIM_OPTIONS="--idle-attempts 0 card.bin"
        run $'init\nread\nfile card.img\n3\nexit\nget\n'
        expect_output "Hello!"$'\n'"$INIT_OUTPUT$(hex_of_blocks 1)"$'\n'"Koliko blokova? Reading block 1/3...
Reading block 2/3...
Reading block 3/3...
Done!
"
        cmp <(head -c 1536 card.bin) card.img >&2 || fail "card.img is not the card's first 3 blocks"
        [ ! -s stderr.txt ] || fail "unexpected messages on standard error"
        ;;
    failing_block)
        make_card
        export MMCSIM_OPTIONS="--idle-attempts 0 --fault r1-error --fault-block 1 card.bin"
        run $'init\nfile card.img\n3\nexit\n'
        expect_output "Hello!"$'\n'"${INIT_OUTPUT}Koliko blokova? Reading block 1/3...
Reading block 2/3...
${BLOCK_FAILED}Done!
"
        # The message as bytes: "Gre", 0x9A for the s with caron (Windows-1250), "ka!", CR LF.
        od -An -v -tx1 stdout.raw | tr -d '\n' | tr -s ' ' | grep -q ' 47 72 65 9a 6b 61 21 0d 0a' ||
            fail "no Gre\\x9Aka! followed by CR LF in the raw output"
        cmp <(head -c 512 card.bin) card.img >&2 || fail "card.img is not the card's first block"
        ;;
    line_ends)
        # Input is taken as the bytes sent: only the CR directly before an LF belongs to the line
        # end, as on every platform. "exit" with CR CR LF is "exit" and a CR: not the end.
        run_bytes 'exit\r\r\nget\r\nexit\r\n'
        expect_output $'Hello!\nDobio: 1\n'
        # A lone CR stays in the line: "exit\rget" is neither command.
        run_bytes 'exit\rget\r\nget\nexit\n'
        expect_output $'Hello!\nDobio: 1\n'
        # A CR at the end of input stays too: "init\r" is not "init".
        run_bytes 'get\r\ninit\r'
        expect_output $'Hello!\nDobio: 1\n'
        # 99 characters with CR LF run; with CR CR LF the line is 100 characters, too long.
        long=get$(printf 'x%.0s' {1..96})
        run_bytes "$long\\r\\n$long\\r\\r\\nexit\\r\\n"
        expect_output $'Hello!\nDobio: 1\nLine too long (at most 99 characters), ignored.\n'
        [ ! -s stderr.txt ] || fail "unexpected messages on standard error"
        ;;
    dead_port)
        # The library loads and exports both functions, but nothing answers: said once, with what
        # to check, instead of looking like an empty socket.
        export MMCSIM_PORT=dead
        run $'get\ncs1\ncs0\ninit\nresp\nexit\n'
        expect_output $'Hello!\nDobio: 1\nUspjeh: 0\nresponse: 0xFF\n'
        problem="The data register at 0x0378 reads 0x00 after 0x01 was written: the port does not respond as a parallel port's data register does."
        [ "$(count_messages "$problem")" -eq 1 ] || fail "expected one line with \"$problem\""
        [ "$(count_messages "Check that the driver of inpout32.dll is installed")" -eq 1 ] ||
            fail "expected what to check, once"
        ;;
    info_dump)
        # info on an MMC, then dump on a declared 8 GiB SDHC card: block 1 against hexdump -C of
        # the image, a block past 4 GiB against the line pattern the card serves there.
        make_card
        export MMCSIM_OPTIONS="card.bin"
        run $'info\ndump 1\ndump 4\ndump\nexit\n'
        head -n 3 stdout.txt >head.txt
        diff -u <(printf 'Hello!\nCard: MMC\nCapacity: 4 blocks of 512 bytes (2048 bytes, 0.00 MiB)\n') \
            head.txt >&2 || fail "info does not start as expected"
        grep -q '^CSD: [0-9A-F]\{32\}$' stdout.txt || fail "no CSD line"
        grep -q '^CID: [0-9A-F]\{32\}$' stdout.txt || fail "no CID line"
        expected=$(hexdump -C -s 512 -n 512 card.bin)
        expected+=$'\nBlock 4 is past the end of the card (4 blocks, 0 to 3): nothing read.'
        expected+=$'\ndump needs a block number: dump N, N decimal from 0.'
        diff -u <(printf '%s\n' "$expected") <(sed -n '/^OCR: /,$p' stdout.txt | tail -n +2) >&2 ||
            fail "dump differs from hexdump -C"
        [ ! -s stderr.txt ] || fail "unexpected messages on standard error"

        export MMCSIM_OPTIONS="--card sdhc --blocks 16777216 card.bin"
        run $'dump 1\ndump 16777214\nexit\n'
        expected=$(hexdump -C -s 512 -n 512 card.bin)
        expected+=$'\n1fffffc00  62 6c 6f 63 6b 20 30 30  31 36 37 37 37 32 31 34  |block 0016777214|\n*\n1fffffe00'
        diff -u <(printf 'Hello!\n%s\n' "$expected") stdout.txt >&2 || fail "dump on SDHC differs"
        [ ! -s stderr.txt ] || fail "unexpected messages on standard error"
        ;;
    wiring)
        # Another cable: the card's socket on an STK200's pins (MISO on ACK, its buffer enabled by
        # pins 4 and 5 low), driven as such and found by detection.
        head -c $((64 * 512)) /dev/urandom >card.bin
        export MMCSIM_OPTIONS="--card-wiring stk200 card.bin"
        program_args=(--wiring stk200)
        run $'image card.img\nexit\n'
        grep -q -F 'Image "card.img" complete.' stdout.txt || fail "the copy on stk200 did not complete"
        cmp card.bin card.img >&2 || fail "card.img is not the card"
        program_args=(--wiring detect)
        run $'info\nexit\n'
        grep -q -F 'mmcread: found a card wired as stk200' stderr.txt || fail "stk200 was not found"
        grep -q '^CID: ' stdout.txt || fail "no CID after detection"
        # A dlc5's pins without its power on pin 6: nothing answers, and the wiring used is named.
        export MMCSIM_OPTIONS="--card-wiring dlc5 card.bin"
        program_args=(--wiring "cs=4,sck=3,mosi=2,miso=13")
        run $'info\nexit\n'
        grep -q -F 'as wired (custom): --wiring detect tries every known wiring' stdout.txt ||
            fail "the wiring used was not named"
        ;;
    image)
        # A whole card, then a copy resumed from a map of the earlier format that says it stopped
        # at block 20: files opened and replaced the Windows way, the map's CR LF-free text the
        # same as on Linux, its status line that of a finished rescue.
        head -c $((64 * 512)) /dev/urandom >card.bin
        export MMCSIM_OPTIONS="card.bin"
        run $'image card.img\nexit\n'
        grep -q -F 'Image "card.img" complete.' stdout.txt || fail "the copy did not complete"
        cmp card.bin card.img >&2 || fail "card.img is not the card"
        grep -q -x -E '0x00008000 +\+ +1' card.img.map || fail "the map does not say the copy is finished"
        ! grep -q $'\r' card.img.map || fail "the map has CR LF line ends"
        [ ! -e card.img.map.tmp ] || fail "the map's temporary file was left behind"

        run $'info\nexit\n'
        cid=$(sed -n 's/^CID: //p' stdout.txt)
        [ ${#cid} -eq 32 ] || fail "no CID from info"
        printf 'mmcread-image-map 1\ncid %s\ncapacity 64\nphase copy\nnext 20\nunreadable 0\nend\n' \
            "$cid" >card.img.map
        truncate -s $((20 * 512)) card.img
        run $'image card.img\nexit\n'
        grep -q -F 'Going on from "card.img.map": block 20' stdout.txt || fail "the copy did not resume"
        cmp card.bin card.img >&2 || fail "the resumed card.img is not the card"
        grep -q -x -E '0x00008000 +\+ +1' card.img.map || fail "the resumed map is not finished"

        run $'image card.img\nexit\n'
        grep -q -F '"card.img" is a finished image of this card' stdout.txt ||
            fail "a finished image was not reported as such"

        # Past 4 GiB with 64-bit offsets in the 32-bit program: an SDHC card 1024 blocks over,
        # resumed from a map 16 blocks below into a sparse image. Its blocks past the image
        # read as lines "block NNNNNNNNNN" that name the block.
        export MMCSIM_OPTIONS="--card sdhc --blocks 8389632 card.bin"
        run $'info\nexit\n'
        cid=$(sed -n 's/^CID: //p' stdout.txt)
        [ ${#cid} -eq 32 ] || fail "no CID from info"
        printf 'mmcread-image-map 1\ncid %s\ncapacity 8389632\nphase copy\nnext 8388592\nunreadable 0\nend\n' \
            "$cid" >big.img.map
        truncate -s $((8388592 * 512)) big.img
        run $'image big.img\nexit\n'
        grep -q -F 'Image "big.img" complete.' stdout.txt || fail "the copy past 4 GiB did not complete"
        [ "$(stat -c %s big.img)" -eq $((8389632 * 512)) ] || fail "big.img is not the card's size"
        for block in 8388592 8388608 8389631; do
            printf -v want 'block %010d' "$block"
            got=$(dd if=big.img bs=512 skip="$block" count=1 status=none | head -c 16)
            [ "$got" = "$want" ] || fail "block $block reads \"$got\", not \"$want\""
        done
        ;;
    image_in_use)
        # Two programs on one NAME, locked the Windows way (LockFileEx). The first copies into it,
        # every block from 200 on giving no token at 100 ms a try, so that its copy outlasts the
        # test; stopped (SIGSTOP) once its map is saved, it changes nothing meanwhile. The second
        # is refused naming it, and changes nothing in the store's folder. Killed, the first
        # leaves its lock file, which the next image takes over, going on from the first's map.
        head -c $((256 * 512)) /dev/urandom >card.bin
        mkdir store
        printf 'image store/card.img\r\nexit\r\n' >first.in
        MMCSIM_OPTIONS="--card sd2 --blocks 16384 --fault no-token --fault-block 200-16383 card.bin" \
            "$wine" mmcread.exe <first.in >first.out 2>first.err &
        first=$!
        trap 'kill -CONT "$first" 2>/dev/null || true; kill -KILL "$first" 2>/dev/null || true; rm -rf "$work"' EXIT
        # Two minutes bound a hang, far past what a slow machine takes.
        for _ in $(seq 1200); do
            [ -e store/card.img.map ] && break
            sleep 0.1
        done
        [ -e store/card.img.map ] || fail "the first saved no map: $(cat first.out first.err)"
        kill -STOP "$first"
        holder=$(cat store/card.img.lock)
        [[ $holder =~ ^([0-9]+)\ mmcread\.exe$ ]] || fail "the lock file holds \"$holder\""
        holder_pid=${BASH_REMATCH[1]}
        snapshot() { ls -A store && (cd store && sha256sum ./*); }
        before=$(snapshot)
        export MMCSIM_OPTIONS="--card sd2 --blocks 16384 card.bin"
        run $'image store/card.img\nexit\n'
        grep -q -x -F "\"store/card.img\" is in use by mmcread.exe (process $holder_pid), which holds \"store/card.img.lock\": nothing touched." stdout.txt ||
            fail "the second was not refused naming the first"
        [ "$(snapshot)" = "$before" ] || fail "the second changed the store's folder"

        kill -CONT "$first"
        kill -KILL "$first"
        wait "$first" 2>/dev/null || true
        [ "$(cat store/card.img.lock)" = "$holder" ] || fail "the killed first's lock file is gone"
        run $'image store/card.img\nexit\n'
        grep -q -F 'Going on from "store/card.img.map": block ' stdout.txt || fail "the copy did not go on"
        grep -q -F 'Image "store/card.img" complete.' stdout.txt || fail "the copy did not complete"
        [ ! -e store/card.img.lock ] || fail "the lock file outlived the copy"
        cmp <(head -c $((256 * 512)) store/card.img) card.bin >&2 || fail "the image is not the card"
        ;;
    *)
        echo "unknown case $case_name" >&2
        exit 2
        ;;
esac
echo "PASS ($case_name)"
