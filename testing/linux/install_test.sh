#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) under a prefix of its own, checks that both
# programs and the manual pages land under the prefix, the nbdkit plugins where nbdkit looks for
# them whatever the prefix, and that the installed programs start, and renders the page with man,
# which must print no warning.
# Usage: install_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

prefix=/opt/mmcread-install-test
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" > "$stage/install.log"
root=$stage$prefix

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for program in mmcread mmcread-sim; do
    if [ ! -x "$root/bin/$program" ]; then
        fail "bin/$program is not installed"
        continue
    fi
    # Starting and ending on "exit" needs no port access, so it is safe on any machine.
    greeting=$(printf 'exit\n' | "$root/bin/$program")
    [ "$greeting" = "Hello!" ] || fail "installed $program printed '$greeting' instead of Hello!"
done

# The folder nbdkit takes a plugin named without a path from, as its pkg-config file names it;
# without that file, lib/nbdkit/plugins under the prefix.
plugindir=$(pkg-config --variable=plugindir nbdkit 2>/dev/null || true)
if [ -n "$plugindir" ] && command -v nbdkit > /dev/null; then
    nbdkit_plugindir=$(nbdkit --dump-config | sed -n 's/^plugindir=//p')
    [ "$nbdkit_plugindir" = "$plugindir" ] ||
        fail "nbdkit looks for plugins in $nbdkit_plugindir, its pkg-config file names $plugindir"
fi

# The nbdkit plugins, there, and nbdkit takes them.
for plugin in mmcread mmcread-sim; do
    file=$(find "$stage" -name "nbdkit-$plugin-plugin.so" | head -n 1)
    if [ -z "$file" ]; then
        fail "nbdkit-$plugin-plugin.so is not installed"
        continue
    fi
    if [ -n "$plugindir" ]; then
        [ "$file" = "$stage$plugindir/nbdkit-$plugin-plugin.so" ] ||
            fail "nbdkit-$plugin-plugin.so is installed at ${file#"$stage"}, not in $plugindir"
    else
        case $file in
        "$root"/lib*/nbdkit/plugins/*) ;;
        *) fail "nbdkit-$plugin-plugin.so is installed at ${file#"$stage"}, not in $prefix/lib/nbdkit/plugins" ;;
        esac
    fi
    if command -v nbdkit > /dev/null; then
        # Bounded: under the sanitizers' runtimes nbdkit can hang in a library's exit handler.
        LD_PRELOAD="${NBDKIT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
            timeout -s KILL 30 nbdkit "$file" --dump-plugin > "$stage/dump.txt" 2>&1 ||
            fail "nbdkit does not take $file: $(cat "$stage/dump.txt")"
    fi
done

page=$root/share/man/man1/mmcread.1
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

for other in mmcread-sim nbdkit-mmcread-sim-plugin; do
    [ -f "$root/share/man/man1/$other.1" ] || fail "share/man/man1/$other.1 is not installed"
    MANWIDTH=80 man --warnings -P cat -l "$root/share/man/man1/$other.1" > /dev/null \
        2> "$stage/other_warnings.txt" || fail "man could not render $other.1"
    if [ -s "$stage/other_warnings.txt" ]; then
        fail "man warned about $other.1:"
        cat "$stage/other_warnings.txt" >&2
    fi
done

plugin_page=$root/share/man/man1/nbdkit-mmcread-plugin.1
if [ -f "$plugin_page" ]; then
    MANWIDTH=80 man --warnings -P cat -l "$plugin_page" > "$stage/plugin_page.txt" \
        2> "$stage/plugin_warnings.txt" || fail "man could not render the plugin's page"
    if [ -s "$stage/plugin_warnings.txt" ]; then
        fail "man warned about the plugin's page:"
        cat "$stage/plugin_warnings.txt" >&2
    fi
    for heading in NAME SYNOPSIS PARAMETERS ERRORS; do
        grep -q "^$heading\$" "$stage/plugin_page.txt" ||
            fail "the plugin's rendered page has no $heading section"
    done
else
    fail "share/man/man1/nbdkit-mmcread-plugin.1 is not installed"
fi
exit $status
