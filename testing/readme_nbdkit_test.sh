#!/usr/bin/env bash
# The README's nbdkit lines can be typed one after another: a stopped nbdkit leaves its Unix socket,
# so each line that names a socket removes it first, or lets nbdkit make a fresh one (-U -). The
# lines on the simulated card's plugin run as printed, with the plugin built here.
# Usage: readme_nbdkit_test.sh README SIM_PLUGIN WORK_DIR
# NBDKIT_PRELOAD: libraries nbdkit must load first (the sanitizers' runtimes in a sanitized build).
# Without nbdkit, nbdinfo or nbdcopy the runs are skipped (status 77), except under CI=true, where
# they fail.
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
readme=$1
sim_plugin=$2
work=$3

lines=$(grep -E '(^|; )nbdkit .*-U ' "$readme" || true)
[ -n "$lines" ] || fail "the README has no nbdkit line with a socket"
while IFS= read -r line; do
    case $line in
    *"nbdkit -U - "*) ;;
    *)
        socket=$(sed -E 's/.*nbdkit -U ([^ ]+).*/\1/' <<<"$line")
        [[ $line == "rm -f $socket; nbdkit -U $socket "* ]] ||
            fail "this README line leaves an old $socket in its way: $line"
        ;;
    esac
done <<<"$lines"

for tool in nbdkit nbdinfo nbdcopy; do
    if ! command -v "$tool" >/dev/null; then
        [ "${CI:-}" = true ] && fail "$tool is missing (Debian packages nbdkit, libnbd-bin)"
        echo "readme_nbdkit_test: $tool is missing, the runs skipped"
        exit 77
    fi
done
fresh_work_dir "$work"
# The plugin by its path, as nbdkit takes a plugin not installed.
while IFS= read -r line; do
    command=${line%%#*}
    command=${command//nbdkit -U - mmcread-sim /nbdkit -U - $sim_plugin }
    echo "readme_nbdkit_test: $command"
    # NBDKIT_PRELOAD: the libraries nbdkit must load first in a sanitized build; the leaks of
    # nbdkit and the tools it runs are not this project's.
    timeout -s KILL 120 env ${NBDKIT_PRELOAD:+LD_PRELOAD="$NBDKIT_PRELOAD" ASAN_OPTIONS=detect_leaks=0} \
        bash -c "$command" >out.txt 2>&1 ||
        fail "the README's line failed: $line: $(cat out.txt)"
done < <(grep -E '^nbdkit -U - mmcread-sim ' "$readme")
[ -s camera.img ] || fail "the README's nbdcopy made no camera.img"
echo "readme_nbdkit_test: passed"
