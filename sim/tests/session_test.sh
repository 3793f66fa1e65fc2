#!/usr/bin/env bash
# mmcread-sim end to end: the built program with its console fed through a pipe. A card image given
# on the command line must come out of a session unchanged, bytes and modification time.
# Usage: session_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/test_lib.sh"
sim=$1
work=$2
fresh_work_dir "$work"

# --help, bad options, an image that cannot be opened.
run "$sim" --help >help.txt
[ "$status" -eq 0 ] || fail "--help exited with $status"
grep -q '^Usage: mmcread-sim \[options\] \[IMAGE\]' help.txt || fail "--help shows no usage line"
for option in '--writable' '--write-busy-bytes N' '--erased-ones' '--write-protect KIND' \
    '--write-fault KIND' '--write-fault-block N\[-M\]' '--fake-capacity N'; do
    grep -q "^  $option " help.txt || fail "--help does not list $option"
done

run "$sim" --ncr 9 </dev/null >out.txt 2>err.txt
[ "$status" -eq 2 ] || fail "a bad option exited with $status, not 2"
grep -q -- '--ncr takes a number from 0 to 8' err.txt || fail "bad option message: $(cat err.txt)"
[ ! -s out.txt ] || fail "a bad option still started the console"

run "$sim" missing.img </dev/null >out.txt 2>err.txt
[ "$status" -eq 1 ] || fail "a missing image exited with $status, not 1"
grep -q 'missing.img: No such file or directory' err.txt || fail "missing image: $(cat err.txt)"

# The card image: 1 MiB of the built-in sample, copied with the console itself.
printf 'init\nfile card.img\n2048\nexit\n' | "$sim" --sample-size 1 >make.txt
grep -q '^Done!$' make.txt || fail "copying the sample did not finish"
[ "$(stat -c %s card.img)" -eq 1048576 ] || fail "the sample copy is $(stat -c %s card.img) bytes"
if command -v fsck.fat >/dev/null; then
    fsck.fat -n card.img >fsck.txt || fail "fsck.fat rejects the sample copy: $(cat fsck.txt)"
fi

# An old modification time, so that a rewrite within the same second would still show.
touch -d '2001-02-03 04:05:06' card.img
chmod a-w card.img
sum_before=$(sha256sum <card.img)
time_before=$(stat -c %y card.img)

# The session also asks for a copy onto the image itself, which must be refused: chmod protects
# nothing when the tests run as root, as they do in CI.
printf 'init\nread\nfile card.img\n1\nfile copy.img\n3\nexit\n' |
    "$sim" --trace trace.txt card.img >session.txt 2>session_err.txt
[ "$(sha256sum <card.img)" = "$sum_before" ] || fail "the session changed the image's bytes"
[ "$(stat -c %y card.img)" = "$time_before" ] || fail "the session changed the image's time"
[ ! -s session_err.txt ] || fail "the session complained: $(cat session_err.txt)"

grep -q '^Uspjeh: 1$' session.txt || fail "init did not succeed: $(head -c 300 session.txt)"
hex=$(od -An -v -tx1 -N512 card.img | tr -d ' \n' | tr a-f A-F)
grep -qx "$hex" session.txt || fail "read did not print block 0 of the image"
grep -q '^Koliko blokova? Cannot write image file "card.img": it is the image the simulated' session.txt ||
    fail "the copy onto the image was not refused"
grep -q 'Reading block 3/3\.\.\.' session.txt || fail "the copy did not reach block 3"
grep -q '^Done!$' session.txt || fail "the copy did not finish"
cmp -s copy.img <(head -c 1536 card.img) || fail "the copy is not the image's first 3 blocks"
grep -qx 'CMD17 READ_SINGLE_BLOCK arg 0x00000400 -> R1 0x00' trace.txt ||
    fail "the trace lacks the read of block 2"
grep -qx 'byte FF -> FE' trace.txt || fail "the trace lacks the start token"

# A failing block ends the copy after the blocks before it.
printf 'init\nfile short.img\n3\nexit\n' |
    "$sim" --fault r1-error --fault-block 1 card.img >fault.txt
[ "$(stat -c %s short.img)" -eq 512 ] || fail "the copy over a bad block is $(stat -c %s short.img) bytes"
grep -aq $'^Gre\x9aka!$' fault.txt || fail "the failed block was not reported"

# A trace file that is the image would truncate it: refused.
run "$sim" --trace card.img card.img </dev/null >out.txt 2>err.txt
[ "$status" -eq 2 ] || fail "a trace onto the image exited with $status, not 2"
[ "$(sha256sum <card.img)" = "$sum_before" ] || fail "the trace option damaged the image"

# The trace and the waveform where they cannot go: refused before the console starts, or, when a
# write fails during the session (a full disk), reported with the system's reason and status 1
# after the console's work is done. Each case: status, message, options.
touch t.txt
while IFS='|' read -r want message options; do
    read -ra args <<<"$options"
    run "$sim" "${args[@]}" <<<$'init\nread\nexit' >out.txt 2>err.txt
    [ "$status" -eq "$want" ] || fail "$options: exit status $status, not $want"
    grep -qF "mmcread-sim: $message" err.txt || fail "$options: $(cat err.txt)"
    [ "$(sha256sum <card.img)" = "$sum_before" ] || fail "$options damaged the image"
    if [[ $message == writing* ]]; then
        grep -q '^Uspjeh: 1$' out.txt || fail "$options: the console did not run to the end"
    else
        [ ! -s out.txt ] || fail "$options: the console started all the same"
    fi
done <<'CASES'
2|the VCD file card.img is the card image|--vcd card.img card.img
2|the VCD file ./t.txt is the trace file|--trace t.txt --vcd ./t.txt
1|cannot create VCD file no/such/dir.vcd: No such file or directory|--vcd no/such/dir.vcd
1|cannot create trace file no/such/dir.txt: No such file or directory|--trace no/such/dir.txt
1|writing the VCD file /dev/full failed: No space left on device|--vcd /dev/full card.img
1|writing the trace file /dev/full failed: No space left on device|--trace /dev/full card.img
CASES

echo "mmcread-sim session: all checks passed"
