#!/usr/bin/env bash
# The console's own output failing in the middle of image: on a full device, and into a pipe whose
# reader has gone. Either is a stop request: the copy stops with its map saved, the console ends,
# and the program ends with status 1 and a line on standard error (never by SIGPIPE).
# Usage: output_failure_test.sh MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
sim=$1
fresh_work_dir "$2"

# The map says the copy stopped in its first phase, and vouches for blocks the image holds.
map_saved() {
    local name=$1
    [ -f "$name.map" ] || fail "$name: no map"
    local status
    status=$(ddrescuelog -t "$name.map") || fail "$name: ddrescuelog cannot read the map"
    grep -q 'current status: copying' <<<"$status" || fail "$name: $status"
    local rescued
    rescued=$(ddrescuelog -l+ "$name.map" | wc -l)
    [ "$rescued" -gt 0 ] || fail "$name: the map vouches for nothing"
    [ "$(stat -c %s "$name")" -ge $((rescued * 512)) ] || fail "$name: shorter than its map"
}

printf 'image full\nimage after\nexit\n' >full.in
run "$sim" --blocks 65536 <full.in >/dev/full 2>full.err
[ "$status" = 1 ] || fail "a full device: status $status"
grep -q "^mmcread-sim: the console's output could not be written: No space left on device$" \
    full.err || fail "a full device: $(cat full.err)"
map_saved full
[ ! -e after ] || fail "a full device: the console went on to the next command"

# The test takes the greeting and goes before it sends the commands, so that the next line the
# console writes fails with EPIPE whatever the machine's speed: through FIFOs of its own.
mkfifo gone.in gone.out
"$sim" --blocks 65536 <gone.in >gone.out 2>gone.err &
sim_pid=$!
exec {to_sim}>gone.in {from_sim}<gone.out
IFS= read -r -t 60 greeting <&"$from_sim" || true
[ "$greeting" = Hello! ] || fail "a reader that has gone: no greeting (got \"$greeting\")"
exec {from_sim}<&-
printf 'image gone\nimage after\nexit\n' >&"$to_sim"
exec {to_sim}>&-
run wait "$sim_pid"
[ "$status" = 1 ] || fail "a reader that has gone: status $status"
grep -q "^mmcread-sim: the console's output could not be written: Broken pipe$" gone.err ||
    fail "a reader that has gone: $(cat gone.err)"
map_saved gone
[ ! -e after ] || fail "a reader that has gone: the console went on to the next command"
echo "a failed output stops the copy with its map saved, status 1"
