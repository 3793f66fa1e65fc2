# shellcheck shell=bash
# What the shell tests share; sourced by them, never run on its own.

# Says what went wrong on standard error and ends the test.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command, keeping its exit status in $status instead of stopping the script.
run() {
    set +e
    "$@"
    # shellcheck disable=SC2034  # read by the test that sourced this file
    status=$?
    set -e
}

# An empty folder of the test's own, made the current folder.
fresh_work_dir() {
    rm -rf "$1"
    mkdir -p "$1"
    cd "$1"
}
