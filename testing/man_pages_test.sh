#!/usr/bin/env bash
# Every option and key the programs and plugins print is in its manual page: each option of
# mmcread --help and mmcread-sim --help, each console command of help, each key of nbdkit PLUGIN
# --help, an entry of the page as man renders it.
# Usage: man_pages_test.sh MAN_DIR MMCREAD_SIM [MMCREAD] [SIM_PLUGIN] [HARDWARE_PLUGIN]
# Without man (or nbdkit, for the plugins' pages) that part is skipped (status 77), except under
# CI=true, where it fails.
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
man_dir=$1
mmcread_sim=$2
mmcread=${3:-}
sim_plugin=${4:-}
hardware_plugin=${5:-}

missing() {
    [ "${CI:-}" = true ] && fail "$1 is missing ($2)"
    echo "man_pages_test: $1 is missing, skipped"
    exit 77
}
command -v man >/dev/null || missing man "Debian package man-db"

status=0
# The page as a terminal shows it, wide, without hyphenation or overstriking.
rendered() {
    MANWIDTH=250 LC_ALL=C man --nh --nj -P cat -l "$man_dir/$1" 2>/dev/null | col -b
}
# Each word (one a line on standard input) is in page, else a failure naming it.
in_page() {
    local page=$1 text word
    text=$(rendered "$page")
    [ -n "$text" ] || fail "$page does not render"
    while read -r word; do
        [ -n "$word" ] || continue
        # An entry of its own: the word begins a line, or follows the other name of the entry
        # ("-h, --help"); a key ends in its "=".
        local after='([ =,]|$)'
        [ "${word: -1}" != "=" ] || after=
        if ! grep -qE -- "^ +([^ ]+, |\\[)?$word$after" <<<"$text"; then
            echo "FAIL: $page lacks $word" >&2
            status=1
        fi
    done
}
# The options a --help names: --word, and -h.
options_of() {
    grep -oE -- '(^|[ [(|])(--[a-z][a-z0-9-]*|-h)([],.:;) |]|$)' | sed -E 's/^[ [(|]//; s/[],.:;) |]$//' |
        sort -u
}

in_page mmcread-sim.1 < <("$mmcread_sim" --help | options_of)
if [ -n "$mmcread" ]; then
    in_page mmcread.1 < <("$mmcread" --help | options_of)
fi
# The console's commands, as help gives each: its first word ("csN", "copy"), up to the blank line
# before the wiring's.
in_page mmcread.1 < <(printf 'help\nexit\n' | "$mmcread_sim" | tail -n +2 | awk 'NF == 0 { exit } { print $1 }')

if [ -n "$sim_plugin$hardware_plugin" ]; then
    command -v nbdkit >/dev/null || missing nbdkit "Debian package nbdkit"
    for pair in "$sim_plugin:nbdkit-mmcread-sim-plugin.1" "$hardware_plugin:nbdkit-mmcread-plugin.1"; do
        plugin=${pair%%:*}
        [ -f "$plugin" ] || continue
        in_page "${pair#*:}" < <(nbdkit "$plugin" --help | sed -n '/^(.*\.so)$/,$p' |
            sed -nE 's/^\[?([a-z][a-z0-9-]*)\]?=.*/\1=/p')
    done
fi
[ "$status" -eq 0 ] && echo "man_pages_test: every option and key is in its page"
exit "$status"
