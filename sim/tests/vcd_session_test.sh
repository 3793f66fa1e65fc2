#!/usr/bin/env bash
# mmcread-sim --vcd judged by decoders we did not write: sigrok-cli's spi decoder (SPI mode 3, MSB
# first, CS active low) must find in the waveform of a whole session every byte the card's own trace
# lists, both directions, and its sdcard_spi decoder must name the commands with their arguments and
# answers. Damaged copies of the waveform (wrong SPI mode, bits reversed, one clock pulse missing)
# must fail the same comparison. Exits 77 (skipped) without sigrok-cli, except under CI=true.
# Usage: vcd_session_test.sh MMCREAD_SIM VCD_DAMAGE WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/test_lib.sh"
sim=$1
damage=$2
work=$3

if ! command -v sigrok-cli >/dev/null; then
    if [ "${CI:-}" = true ]; then
        echo "FAIL: sigrok-cli is missing; .ci/run installs it" >&2
        exit 1
    fi
    echo "skipped: sigrok-cli is missing (Debian package sigrok-cli)"
    exit 77
fi

fresh_work_dir "$work"

# init, read, a copy of two blocks, resp, then a copy that fails at block 2 (R1 0x20). One filler
# byte before every answer, as real cards give: sdcard_spi takes the byte right after a command for
# that gap and would miss an answer that came in it. Ready at the first SEND_OP_COND, so the first
# four commands are four different ones.
printf 'init\nread\nfile copy.img\n2\nresp\nfile fail.img\n3\nexit\n' |
    "$sim" --ncr 1 --idle-attempts 0 --fault r1-error --fault-block 2 --trace trace.txt --vcd session.vcd \
        >session.txt 2>session_err.txt
[ ! -s session_err.txt ] || fail "the session complained: $(cat session_err.txt)"
grep -q '^Done!$' session.txt || fail "the copy of two blocks did not finish"
grep -qx 'CMD17 READ_SINGLE_BLOCK arg 0x00000400 -> R1 0x20' trace.txt ||
    fail "the trace lacks the failed read"
grep -qxF "\$timescale 1 us \$end" session.vcd || fail "the VCD has no 1 us timescale"

spi="spi:clk=sck:mosi=mosi:miso=miso:cs=cs:cpol=1:cpha=1:bitorder=msb-first:cs_polarity=active-low"

# One byte a line, upper-case hex.
hex_lines() {
    od -An -v -tx1 | tr -s ' ' '\n' | sed '/^$/d' | tr a-f A-F
}

# What the card's trace says it exchanged with CS low, "MOSI MISO" a line; deselected bytes are the
# power-up clocks and the trailing clocks, which an SPI decoder rightly ignores.
sed -n 's/^byte \([0-9A-F][0-9A-F]\) -> \([0-9A-F][0-9A-F]\)$/\1 \2/p' trace.txt >expected_bytes.txt
grep '^CMD' trace.txt >expected_commands.txt
head -c 512 copy.img | hex_lines >expected_block.txt
[ "$(wc -l <expected_bytes.txt)" -gt 1000 ] || fail "the trace lists too few bytes"

# The spi decoder's bytes, "MOSI MISO" a line.
decoded_bytes() {
    sigrok-cli -i "$1" -I vcd -P "$spi" -B spi=mosi >"$1.mosi" ||
        fail "sigrok-cli cannot decode $1"
    sigrok-cli -i "$1" -I vcd -P "$spi" -B spi=miso >"$1.miso" ||
        fail "sigrok-cli cannot decode $1"
    paste -d ' ' <(hex_lines <"$1.mosi") <(hex_lines <"$1.miso")
}

# sdcard_spi's commands written as the trace writes them, and the first block it saw.
decoded_commands() {
    local cmd='' name='' arg='' rest values
    while IFS= read -r rest; do
        case $rest in
        'Command: CMD'*)
            rest=${rest#Command: CMD}
            cmd=${rest%% *}
            name=${rest#* (}
            name=${name%)}
            arg=''
            ;;
        'Argument: 0x'*) arg=${rest#Argument: } ;;
        'R1: 0x'*)
            if [ -z "$cmd" ] || [ -z "$arg" ]; then
                continue
            fi
            printf 'CMD%d %s arg 0x%08X -> R1 0x%02X\n' "$cmd" "$name" "$arg" "${rest#R1: }"
            cmd=''
            ;;
        'Block data: ['*)
            rest=${rest#Block data: [}
            read -ra values <<<"${rest//[],]/ }"
            printf '%02X\n' "${values[@]}" >"$2"
            ;;
        esac
    done < <(sigrok-cli -i "$1" -I vcd -P "$spi,sdcard_spi" -A sdcard_spi | sed 's/^sdcard_spi-1: //')
}

# 0 when the waveform VCD decodes to what the trace says; otherwise says how it differs.
matches_trace() {
    local vcd=$1 line
    decoded_bytes "$vcd" >"$vcd.bytes"
    if ! cmp -s expected_bytes.txt "$vcd.bytes"; then
        line=$(cmp expected_bytes.txt "$vcd.bytes" 2>&1 | sed -n 's/.* line \([0-9]*\).*/\1/p')
        echo "$vcd: spi bytes differ from the trace from byte ${line:-?} on" \
            "($(wc -l <"$vcd.bytes") decoded, $(wc -l <expected_bytes.txt) traced)"
        return 1
    fi
    : >"$vcd.block"
    decoded_commands "$vcd" "$vcd.block" >"$vcd.commands"
    # sdcard_spi (libsigrokdecode 0.5.3) keeps its read state after the first READ_SINGLE_BLOCK's
    # data, so it follows a session only that far: it must name the first four commands, and what it
    # names after them must agree with the trace.
    if [ "$(head -n 4 "$vcd.commands" | cut -d' ' -f1 | tr '\n' ' ')" != "CMD0 CMD1 CMD16 CMD17 " ] ||
        ! cmp -s "$vcd.commands" <(head -n "$(wc -l <"$vcd.commands")" expected_commands.txt); then
        echo "$vcd: sdcard_spi commands differ from the trace:"
        diff "$vcd.commands" expected_commands.txt | head -n 8
        return 1
    fi
    if ! cmp -s "$vcd.block" expected_block.txt; then
        echo "$vcd: sdcard_spi's first block is not block 0 of the card"
        return 1
    fi
}

matches_trace session.vcd || fail "the session's waveform does not match its trace"
[ "$(head -n 4 session.vcd.commands)" = "$(head -n 4 expected_commands.txt)" ] ||
    fail "sdcard_spi did not name CMD0, CMD1, CMD16 and CMD17 with their arguments"

# The damage tool changes nothing but what it damages.
"$damage" copy session.vcd copy.vcd
cmp -s session.vcd copy.vcd || fail "vcd_damage copy does not give the file back"

for mode in mode1 lsb-first missing-edge; do
    "$damage" "$mode" session.vcd "$mode.vcd"
    ! cmp -s session.vcd "$mode.vcd" || fail "vcd_damage $mode changed nothing"
    if report=$(matches_trace "$mode.vcd"); then
        fail "a waveform damaged by $mode still matches the trace"
    fi
    echo "damaged ($mode), caught: $report" | head -n 1
done

# SIGTERM, SIGINT or SIGHUP while the console waits for input: the files are completed, as at the end of
# input, and the program then ends by the signal. The copy's image, flushed when the copy is done,
# says the console has got that far; console output to a file is buffered and says nothing.
printf 'init\nread\nfile whole.img\n1\n' | "$sim" --vcd whole.vcd --trace whole.txt >/dev/null
for signal in TERM INT HUP; do
    rm -f input.fifo stopped.vcd stopped.txt stopped.img
    mkfifo input.fifo
    "$sim" --vcd stopped.vcd --trace stopped.txt <input.fifo >/dev/null 2>&1 &
    pid=$!
    exec 7>input.fifo
    printf 'init\nread\nfile stopped.img\n1\n' >&7
    # Two minutes bound a session that hangs, far past what a slow machine takes.
    for _ in $(seq 2400); do
        [ "$(stat -c %s stopped.img 2>/dev/null)" = 512 ] && break
        sleep 0.05
    done
    [ "$(stat -c %s stopped.img 2>/dev/null)" = 512 ] || fail "the session on a pipe did not copy"
    kill "-$signal" "$pid"
    run wait "$pid"
    exec 7>&-
    expected=$((128 + $(kill -l "$signal")))
    [ "$status" -eq "$expected" ] || fail "SIG$signal: exit status $status, not $expected"
    cmp -s stopped.vcd whole.vcd || fail "SIG$signal: the VCD is not that of the whole session"
    cmp -s stopped.txt whole.txt || fail "SIG$signal: the trace is not that of the whole session"
done

# A write: the waveform of a whole write session (identification, the reads before the question, a
# WRITE_MULTIPLE_BLOCK run of two blocks, its read-back) decodes to the bytes the trace lists, and in
# what the host sent the spi decoder finds each block after its 0xFC token.
head -c 1024 /dev/urandom >source.img
printf 'write source.img\nyes\nexit\n' |
    "$sim" --ncr 1 --idle-attempts 0 --trace write.txt --vcd write.vcd >write_session.txt 2>&1
grep -qF '"source.img" is on the card: 2 blocks.' write_session.txt ||
    fail "the write did not finish: $(cat write_session.txt)"
for line in 'CMD25 WRITE_MULTIPLE_BLOCK arg 0x00000000 -> R1 0x00' 'data token 0xFC, block 0' \
    'data response 0x05 (accepted), block 1' 'stop token 0xFD'; do
    grep -qxF "$line" write.txt || fail "the write's trace lacks \"$line\""
done
sed -n 's/^byte \([0-9A-F][0-9A-F]\) -> \([0-9A-F][0-9A-F]\)$/\1 \2/p' write.txt >write_expected.txt
decoded_bytes write.vcd >write.vcd.bytes
cmp -s write_expected.txt write.vcd.bytes ||
    fail "the write's waveform does not decode to the bytes of its trace"
cut -d' ' -f1 write.vcd.bytes | tr '\n' ' ' >write_mosi.txt
for block in 0 1; do
    data=$(tail -c +$((block * 512 + 1)) source.img | head -c 512 | hex_lines | tr '\n' ' ')
    grep -qF "FC $data" write_mosi.txt || fail "block $block is not in the waveform after 0xFC"
done

echo "mmcread-sim --vcd: all checks passed"
