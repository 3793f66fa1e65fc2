#!/usr/bin/env bash
# The README's raw port I/O build command, taken from the README itself and run as written on a
# machine without GoogleTest (CMake forbidden to find it), into a scratch build folder: it must
# build the programs and nothing else, the hardware program with raw port I/O, and no target may
# link GoogleTest. The same build installed under DESTDIR then puts the nbdkit plugins where
# MMCREAD_NBDKIT_PLUGINDIR says, under the prefix when it is relative.
# Usage: raw_io_build_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../test_lib.sh"
source_dir=$(cd "$1" && pwd)
work=$2

fresh_work_dir "$work"
work=$(pwd)
build=$work/build-raw

# The README's line that configures and builds build-raw.
# shellcheck disable=SC2016  # the backquotes are the README's code marks
command=$(sed -n '/^## Raw port I\/O build$/,/^## /{/^cmake -S \. -B build-raw /p}' \
    "$source_dir/README.md")
[ -n "$command" ] || fail "README.md has no raw port I/O build command (cmake -S . -B build-raw ...)"
echo "the README's command: $command"
[[ $command != *"'"* ]] || fail "the command holds a quote, which this test cannot place its folder in"
# Into the scratch folder, with GoogleTest out of CMake's reach.
command=${command//build-raw/\'$build\'}
command=${command/#cmake /cmake -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON }
(cd "$source_dir" && bash -c "$command") >build.log 2>&1 ||
    fail "the README's raw port I/O build failed: $(tail -n 30 build.log)"

# The programs, and the plugins where nbdkit's headers are there; nothing else is built.
built=$(cd "$build" && find . -path ./CMakeFiles -prune -o -type f -perm -u+x -print | sort)
expected=$(printf '%s\n' ./console/mmcread ./sim/mmcread-sim)
plugins=$(printf '%s\n' ./nbd/nbdkit-mmcread-plugin.so ./nbd/nbdkit-mmcread-sim-plugin.so)
if [ -e "$build/nbd/nbdkit-mmcread-sim-plugin.so" ]; then
    expected=$(printf '%s\n%s\n' "$expected" "$plugins" | sort)
fi
[ "$built" = "$expected" ] || fail "the build made $(echo "$built" | tr '\n' ' '), not $(echo "$expected" | tr '\n' ' ')"
! grep -qi 'gtest' "$build/build.ninja" || fail "a target of the build links GoogleTest"
# --help touches no port.
"$build/console/mmcread" --help | grep -qF "0xE800 (default 0x378" ||
    fail "build-raw/console/mmcread is not the raw port I/O program"

if [ ! -e "$build/nbd/nbdkit-mmcread-sim-plugin.so" ]; then
    echo "raw_io_build_test: no nbdkit plugins built (no nbdkit-plugin.h), their folder not checked"
    exit 0
fi
# The plugins' folder set, relative and absolute: only the install rules change, nothing is built
# again.
for plugindir in lib/nbdkit-test/plugins /srv/nbdkit-test/plugins; do
    cmake -S "$source_dir" -B "$build" -DMMCREAD_NBDKIT_PLUGINDIR="$plugindir" >>build.log 2>&1 ||
        fail "configuring with MMCREAD_NBDKIT_PLUGINDIR=$plugindir failed: $(tail -n 30 build.log)"
    rm -rf stage
    DESTDIR=$work/stage cmake --install "$build" --prefix /opt/mmcread >install.log 2>&1 ||
        fail "the install failed: $(cat install.log)"
    case $plugindir in
    /*) folder=stage$plugindir ;;
    *) folder=stage/opt/mmcread/$plugindir ;;
    esac
    for plugin in mmcread mmcread-sim; do
        [ -f "$folder/nbdkit-$plugin-plugin.so" ] ||
            fail "MMCREAD_NBDKIT_PLUGINDIR=$plugindir: nbdkit-$plugin-plugin.so is at $(cd stage && find . -name "nbdkit-$plugin-plugin.so")"
    done
done
echo "raw_io_build_test: all checks passed"
