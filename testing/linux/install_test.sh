#!/usr/bin/env bash
# Installs the build into a staging folder, checks that both programs, the nbdkit plugins and the
# manual page land where they belong and that the installed programs start, and renders the page
# with man, which must print no warning.
# Usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

"$cmake" --install "$build" --prefix "$stage" > "$stage/install.log"

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for program in mmcread mmcread-sim; do
    if [ ! -x "$stage/bin/$program" ]; then
        fail "bin/$program is not installed"
        continue
    fi
    # Starting and ending on "exit" needs no port access, so it is safe on any machine.
    greeting=$(printf 'exit\n' | "$stage/bin/$program")
    [ "$greeting" = "Hello!" ] || fail "installed $program printed '$greeting' instead of Hello!"
done

# The nbdkit plugins, where nbdkit finds them under this prefix, and nbdkit takes them.
for plugin in mmcread mmcread-sim; do
    file=$(find "$stage" -name "nbdkit-$plugin-plugin.so" | head -n 1)
    if [ -z "$file" ]; then
        fail "nbdkit-$plugin-plugin.so is not installed"
        continue
    fi
    case $file in
    "$stage"/lib*/nbdkit/plugins/*) ;;
    *) fail "nbdkit-$plugin-plugin.so is installed at ${file#"$stage"/}, not in lib/nbdkit/plugins" ;;
    esac
    if command -v nbdkit > /dev/null; then
        # Bounded: under the sanitizers' runtimes nbdkit can hang in a library's exit handler.
        LD_PRELOAD="${NBDKIT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
            timeout -s KILL 30 nbdkit "$file" --dump-plugin > "$stage/dump.txt" 2>&1 ||
            fail "nbdkit does not take $file: $(cat "$stage/dump.txt")"
    fi
done

page=$stage/share/man/man1/mmcread.1
if [ ! -f "$page" ]; then
    fail "share/man/man1/mmcread.1 is not installed"
    exit 1
fi
if ! command -v man > /dev/null; then
    fail "man is missing (Debian package man-db)"
    exit 1
fi
MANWIDTH=80 man --warnings -P cat -l "$page" > "$stage/page.txt" 2> "$stage/warnings.txt" ||
    fail "man could not render the page"
if [ -s "$stage/warnings.txt" ]; then
    fail "man warned about the page:"
    cat "$stage/warnings.txt" >&2
fi
for heading in NAME SYNOPSIS COMMANDS MESSAGES WIRING "SIMULATED CARD"; do
    grep -q "^$heading\$" "$stage/page.txt" || fail "the rendered page has no $heading section"
done
exit $status
