#!/usr/bin/env bash
# tools/wire-picture up to its WaveDrom source: the first two selections of an init, each with its
# command, bytes and answer as sigrok's decoders found them. Exits 77 (skipped) without sigrok-cli
# or node, except under CI=true.
# Usage: wire_picture_test.sh WIRE_PICTURE MMCREAD_SIM WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/test_lib.sh"
tool=$1
sim=$2
work=$3

for needed in sigrok-cli node; do
    if ! command -v "$needed" >/dev/null; then
        if [ "${CI:-}" = true ]; then
            echo "FAIL: $needed is missing; .ci/run installs it" >&2
            exit 1
        fi
        echo "skipped: $needed is missing"
        exit 77
    fi
done

rm -rf "$work"
mkdir -p "$work"

bash "$tool" "$sim" "$work/diagram.json" >/dev/null
json=$(tr -d ' \n' <"$work/diagram.json")
# In order: the first group's command, its bytes and answer, then the second group's.
pattern='"CMD0GO_IDLE_STATE".*"data":\["40","00","00","00","00","95","FF","FF"\].*"data":\["CMD0GO_IDLE_STATE","R10x01"\].*"CMD1SEND_OP_COND".*"data":\["41","00","FF","C0","00","FF","FF","FF"\].*"data":\["FF","FF","FF","FF","FF","FF","FF","00"\].*"data":\["CMD1SEND_OP_COND","R10x00"\]'
grep -Eq "$pattern" <<<"$json" || fail "the diagram lacks the commands and answers: $json"
[ "$(grep -o '"name":"sck"' <<<"$json" | wc -l)" -eq 2 ] || fail "not two groups of lines"

bash "$tool" "$sim" "$work/diagram.gif" >/dev/null 2>"$work/err.txt" && fail "a .gif was accepted"
grep -q 'must end in .png, .svg or .json' "$work/err.txt" || fail "bad name: $(cat "$work/err.txt")"

echo "wire-picture: all checks passed"
