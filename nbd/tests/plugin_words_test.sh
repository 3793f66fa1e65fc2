#!/usr/bin/env bash
# The plugins' words under the real nbdkit: --help in key=value words, every key apart from its
# help and each kind listed; load errors in the same words; a write-protected card's notice told as
# a notice while the server goes on; a port that cannot be reached not said to be gone on without;
# the build's version in --dump-plugin.
# Usage: plugin_words_test.sh SIM_PLUGIN HARDWARE_PLUGIN VERSION WORK_DIR
# NBDKIT_PRELOAD: libraries nbdkit must load first (the sanitizers' runtimes in a sanitized build).
# Without nbdkit the test is skipped (status 77), except under CI=true, where it fails.
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/test_lib.sh"
sim_plugin=$1
hardware_plugin=$2
version=$3
work=$4

if ! command -v nbdkit >/dev/null; then
    [ "${CI:-}" = true ] && fail "nbdkit is missing (Debian package nbdkit)"
    echo "plugin_words_test: nbdkit is missing, skipped"
    exit 77
fi
fresh_work_dir "$work"

# nbdkit as a sanitized plugin needs it: the runtimes loaded first, nbdkit's own leaks not ours.
nbdkit() {
    if [ -n "${NBDKIT_PRELOAD:-}" ]; then
        LD_PRELOAD="$NBDKIT_PRELOAD" ASAN_OPTIONS=detect_leaks=0 command nbdkit "$@"
    else
        command nbdkit "$@"
    fi
}

# nbdkit, bounded, its standard error in err.txt and its exit status in $status.
load() {
    run timeout -s KILL 30 env ${NBDKIT_PRELOAD:+LD_PRELOAD="$NBDKIT_PRELOAD" ASAN_OPTIONS=detect_leaks=0} \
        nbdkit -f -U "$work/sock" "$@" 2>err.txt
    rm -f "$work/sock"
}

for plugin in "$sim_plugin" $hardware_plugin; do
    nbdkit "$plugin" --help >help.txt 2>&1
    # The plugin's own lines: after the name of the plugin's file, key=VALUE and its help.
    sed -n '/^(.*\.so)$/,$p' help.txt | grep -E '^[[]?[a-z-]+[]]?=' >keys.txt ||
        fail "$plugin --help lists no key: $(cat help.txt)"
    if grep -nE -- '(^| |\()--[a-z]' keys.txt; then
        fail "$plugin --help speaks the command line's words, not keys"
    fi
    if grep -nvE '^[^ ]+=[^ ]* +[^ ]' keys.txt; then
        fail "$plugin --help runs a key into its help"
    fi
    nbdkit "$plugin" --dump-plugin >dump.txt
    grep -qx "version=$version" dump.txt || fail "$plugin --dump-plugin: $(grep version dump.txt)"
done
nbdkit "$sim_plugin" --help >help.txt 2>&1
grep -q '^card=KIND .*KIND: mmc, sd1, sd2 or sdhc' help.txt || fail "card= lists no kinds"
grep -q '^write-fault=KIND .*: error, crc, busy, stuck, lie or none' help.txt ||
    fail "write-fault= lists no kinds"

# Load errors, in key words.
while IFS='|' read -r words said; do
    # shellcheck disable=SC2086 # the card's words, split on purpose
    load "$sim_plugin" $words
    [ "$status" -ne 0 ] || fail "$words: nbdkit started"
    grep -qF "$said" err.txt || fail "$words: not '$said' but: $(cat err.txt)"
    if grep -E -- '(^| |\()--[a-z]' err.txt; then
        fail "$words: the error speaks the command line's words"
    fi
done <<'CASES'
fault=r1-error|fault=KIND needs fault-block=N, the block it hits
write-fault-block=4|write-fault-block=N[-M] needs write-fault=KIND
card=mmc erased-ones=1|applies to SD cards only (card=sd1, sd2 or sdhc)
ext-csd-rev=3|ext-csd-rev=N applies to an MMC of version 4 only (card=mmc mmc-version=4)
blocks=4194305|give card=sdhc for a larger SD card, mmc-version=4 for a larger MMC
CASES

# A write-protected card is served: its refusal of writes is a notice, not an error.
load "$sim_plugin" card=sd2 write-protect=tmp writable=1 --run true
[ "$status" -eq 0 ] || fail "the write-protected card was not served: $(cat err.txt)"
grep -qF "notice: the card is write-protected (TMP_WRITE_PROTECT in its CSD)" err.txt ||
    fail "no notice of the protection: $(cat err.txt)"
if grep -q "error:" err.txt; then
    fail "the protection is told as an error: $(cat err.txt)"
fi

# A port that cannot be opened ends the server: nothing says it goes on.
if [ -n "$hardware_plugin" ]; then
    load "$hardware_plugin" port=/dev/parport-none-here
    [ "$status" -ne 0 ] || fail "the hardware plugin served without its port"
    if grep -qi "going on" err.txt; then
        fail "the hardware plugin says it goes on, and nbdkit ends: $(cat err.txt)"
    fi
fi
echo "plugin_words_test: passed"
