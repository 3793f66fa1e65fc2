#!/usr/bin/env bash
# The last line of a staged run (tools/stages.sh, as test-all and .ci/run use it): everything
# passed, or the stage that failed with its status kept, and for a test suite the tests that failed.
# Usage: stages_test.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=testing/test_lib.sh
. "$here/../../testing/test_lib.sh"
stages=$here/../stages.sh

fresh_work_dir "$1"
work=$(pwd)

# A suite of its own for ctest: NAME:COMMAND per test.
suite() {
    local dir=$work/$1 entry
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    for entry in "$@"; do
        echo "add_test(${entry%%:*} \"${entry#*:}\")" >>"$dir/CTestTestfile.cmake"
    done
}
suite mixed pass:true broken_one:false broken_two:false
suite many pass:true f1:false f2:false f3:false f4:false f5:false f6:false f7:false
suite green pass:true

# name @ the run's body @ its status @ its last line
cases=(
    "all pass@stage one; true; stage two; true@0@t: everything passed (2 stages)"
    "a stage fails@stage one; true; stage two; false; stage three@1@t: FAILED at two, status 1"
    "an exit keeps its status@stage one; exit 3@3@t: FAILED at one, status 3"
    "before any stage@false@1@t: FAILED before its first stage, status 1"
    "a suite names its failed tests@stage suite; ctest_stage $work/mixed@8@t: FAILED at suite (2 failed: broken_one, broken_two), status 8"
    "a long list is cut@stage suite; ctest_stage $work/many -j2@8@t: FAILED at suite (7 failed: f1, f2, f3, f4, f5 and 2 more), status 8"
    "a green suite goes on@stage suite; ctest_stage $work/green; stage after; false@1@t: FAILED at after, status 1"
    "a failed suite's tests are not named at a later stage@stage suite; ctest_stage $work/mixed || true; stage after; false@1@t: FAILED at after, status 1"
)
for entry in "${cases[@]}"; do
    IFS='@' read -r name body want_status want_line <<<"$entry"
    run bash -c "set -euo pipefail; . '$stages'; stages_begin t; $body" >out.txt 2>&1
    [ "$status" = "$want_status" ] || fail "$name: status $status, not $want_status: $(cat out.txt)"
    last=$(tail -n 1 out.txt)
    [ "$last" = "$want_line" ] || fail "$name: the last line is \"$last\", not \"$want_line\""
done
echo "stages_test: all cases passed"
