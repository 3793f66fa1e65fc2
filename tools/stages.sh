# shellcheck shell=bash
# Named stages of a long run whose last line says how it ended: that everything passed, or the
# stage that failed and, for a test suite, the tests that failed in it. Sourced by tools/test-all
# under set -e; the line comes from the EXIT trap, so it is the last one whatever stops the run.

stages_done=()
current_stage=""
failed_tests=""

# stage NAME: what runs from here on.
stage() {
    if [ -n "$current_stage" ]; then
        stages_done+=("$current_stage")
    fi
    current_stage=$1
    failed_tests=""
    echo "== $1"
}

# ctest_stage BUILD_DIR [CTEST ARGUMENTS...]: the suite of BUILD_DIR; when it fails, the names of
# the tests that failed (CTest keeps them in Testing/Temporary/LastTestsFailed.log as NUMBER:NAME).
ctest_stage() {
    local dir=$1 log status=0 names count
    shift
    log=$dir/Testing/Temporary/LastTestsFailed.log
    rm -f "$log"
    ctest --test-dir "$dir" "$@" || status=$?
    if [ "$status" -ne 0 ]; then
        if [ -s "$log" ]; then
            count=$(grep -c . "$log")
            names=$(cut -d: -f2- "$log" | head -n 5 | paste -sd, - | sed 's/,/, /g')
            if [ "$count" -gt 5 ]; then
                names="$names and $((count - 5)) more"
            fi
            failed_tests="$count failed: $names"
        fi
        return "$status"
    fi
}

stages_summary() {
    local status=$1
    if [ "$status" -eq 0 ]; then
        if [ -n "$current_stage" ]; then
            stages_done+=("$current_stage")
        fi
        echo "${stages_name:-run}: everything passed (${#stages_done[@]} stages)"
    elif [ -n "$current_stage" ]; then
        echo "${stages_name:-run}: FAILED at ${current_stage}${failed_tests:+ ($failed_tests)}, status $status" >&2
    else
        echo "${stages_name:-run}: FAILED before its first stage, status $status" >&2
    fi
}

# stages_begin NAME: NAME starts the last line.
stages_begin() {
    stages_name=$1
    trap 'stages_summary $?' EXIT
}
