#!/usr/bin/env bash
# The plugins under the real nbdkit, read by the real libnbd tools over Unix sockets: the size of
# every kind of simulated card, a whole copy equal to the served image, bad blocks as EIO and the
# blocks beside them served, a pulled card, a FAT32 partition through nbdfuse and mtools with the
# blocks the card served counted, TLS with a pre-shared key, one owner of a store at a time, the
# card written (writable=1: a copy in, a FAT32 volume made and filled through nbdfuse, trim and
# zero, a protected card, failing blocks, a store kept equal, a store whose server is killed -9
# in a write) and the hardware plugin over the stand-in parallel-port device.
# Usage: nbdkit_test.sh SIM_PLUGIN HARDWARE_PLUGIN STANDIN_LIBRARY MMCREAD_SIM WORK_DIR
# NBDKIT_PRELOAD: libraries nbdkit must load first (the sanitizers' runtimes in a sanitized build).
set -euo pipefail
# shellcheck source=testing/test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../testing/test_lib.sh"
sim_plugin=$1
hardware_plugin=$2
standin=$3
mmcread_sim=$4
work=$5

for tool in nbdkit nbdinfo nbdcopy nbdfuse sfdisk mkfs.fat mcopy mdir ddrescuelog fallocate; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (Debian packages nbdkit, libnbd-bin, fdisk, dosfstools, mtools, gddrescue, util-linux)"
done

fresh_work_dir "$work"
export MTOOLS_SKIP_CHECK=1

# Stops the nbdkit of process pid serving plugin. The plugin saves the map of store= and gives up
# its lock file as it unloads, which a busy machine may be slow at: nbdkit is waited for as long as
# the plugin is in it, two minutes bounding a hang, and five seconds more once it let the plugin
# go. One still running then is killed and counted: the test fails at its end, after the rest of
# its checks, should any have hung.
hung_servers=0
stop_nbdkit() {
    local pid=$1 plugin=$2 waited=0 released=0
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 1200 ] && [ "$released" -lt 50 ]; do
        if ! grep -q -F "$plugin" "/proc/$pid/maps" 2>/dev/null; then
            released=$((released + 1))
        fi
        waited=$((waited + 1))
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        hung_servers=$((hung_servers + 1))
        kill -KILL "$pid" 2>/dev/null || true
    fi
}

server_pid=
server_plugin=
stop_server() {
    if [ -n "$server_pid" ]; then
        stop_nbdkit "$server_pid" "$server_plugin"
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
    rm -f sock
}
mounted=
# A server in the background and a console, each killed at the end should the test stop early.
daemon_pid=
console_pid=
cleanup() {
    if [ -n "$mounted" ]; then
        fusermount3 -u "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null || true
    fi
    stop_server
    for pid in $daemon_pid $console_pid; do
        kill -CONT "$pid" 2>/dev/null || true
        kill -KILL "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Starts nbdkit on the socket sock with the given plugin and parameters, and waits for it; with
# standin_preload set, the stand-in device loaded into it.
standin_preload=
serve() {
    stop_server
    # The sanitizers watch the plugin; nbdkit's own allocations at its exit are not the plugin's.
    LD_PRELOAD="${NBDKIT_PRELOAD:+$NBDKIT_PRELOAD:}$standin_preload" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        nbdkit -f -U sock --exit-with-parent "$@" 2>server.err &
    server_pid=$!
    server_plugin=$1
    # Waited for, not timed: two minutes bound a server that hangs before it listens.
    for _ in $(seq 1200); do
        [ -S sock ] && return 0
        kill -0 "$server_pid" 2>/dev/null || fail "nbdkit did not start: $(cat server.err)"
        sleep 0.1
    done
    fail "nbdkit did not listen: $(cat server.err)"
}
uri="nbd+unix:///?socket=sock"

# refused_start ERR_FILE WORDS COMMAND...: COMMAND (nbdkit, with the preload and the sanitizers'
# options of the server), which is to refuse to start saying WORDS on its standard error, into
# ERR_FILE. It must say them within two minutes and then end with a failure status within ten
# seconds: a server that hangs at its exit after refusing fails the test. status is its status.
refused_start() {
    local err=$1 words=$2 pid waited=0 said=0
    shift 2
    env LD_PRELOAD="${NBDKIT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@" 2>"$err" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if grep -qF "$words" "$err"; then
            said=$((said + 1))
        fi
        if [ "$said" -gt 100 ] || [ "$waited" -gt 1200 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            if [ "$said" -gt 0 ]; then
                fail "nbdkit refused to start but did not end: $(cat "$err")"
            fi
            fail "nbdkit neither refused to start nor ended: $(cat "$err")"
        fi
        waited=$((waited + 1))
        sleep 0.1
    done
    run wait "$pid"
    [ "$status" -ne 0 ] || fail "nbdkit started, it was to refuse: $(cat "$err")"
    grep -qF "$words" "$err" || fail "nbdkit did not refuse saying \"$words\": $(cat "$err")"
}

# A card image of 4 MiB of bytes that differ from block to block.
head -c $((4 * 1024 * 1024)) /dev/urandom >card.img
card_blocks=$((4 * 1024 * 1024 / 512))

# 1. The capacity of each kind, as the card states it.
for kind in mmc sd1 sd2 sdhc; do
    serve "$sim_plugin" card="$kind" card.img
    size=$(nbdinfo --size "$uri")
    # 4 MiB is a size every kind's CSD can state.
    [ "$size" = $((card_blocks * 512)) ] || fail "$kind: nbdinfo says $size bytes"
done

# 2. A whole copy equals the image.
serve "$sim_plugin" card=sdhc image=card.img
nbdcopy "$uri" copy.img
cmp card.img copy.img || fail "nbdcopy of the card differs from its image"
# Read only, whatever the client asks, unless writable=1.
head -c 4096 /dev/zero >zeros.img
for writable in "" writable=0; do
    serve "$sim_plugin" card=sdhc image=card.img $writable
    run nbdcopy zeros.img "$uri"
    [ "$status" -ne 0 ] || fail "a write to the card was taken (${writable:-no writable=})"
    nbdcopy "$uri" - | cmp - card.img || fail "the card changed after a write was asked"
done

# 3. A bad block: a read of its range fails with EIO, a read beside it is served.
serve "$sim_plugin" card=sd2 fault=error-token fault-block=100 card.img --filter=offset \
    offset=$((100 * 512)) range=512
run nbdcopy "$uri" bad.img
[ "$status" -ne 0 ] || fail "a read of the bad block succeeded"
grep -q "block 100 unreadable after 4 tries (error token 0x08 (out of range))" server.err ||
    fail "the server did not say why: $(cat server.err)"
serve "$sim_plugin" card=sd2 fault=error-token fault-block=100 card.img --filter=offset \
    offset=$((101 * 512)) range=$((20 * 512))
nbdcopy "$uri" beside.img
cmp beside.img <(tail -c +$((101 * 512 + 1)) card.img | head -c $((20 * 512))) ||
    fail "the blocks beside the bad one differ"

# 4. A pulled card: the copy fails, nothing passed off as data.
serve "$sim_plugin" card=mmc pull-after=1000 card.img
run nbdcopy "$uri" pulled.img
[ "$status" -ne 0 ] || fail "a copy of a pulled card succeeded"
grep -q "no answer to READ" server.err || fail "the pulled card was not named: $(cat server.err)"

# 5. A FAT32 partition through nbdfuse: mdir and mcopy read it, and the card serves only what
# they ask, counted by nbdkit's log filter.
truncate -s 40M part.img
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q part.img
mkfs.fat -F 32 -n NBDTEST --offset 2048 part.img $(((40 * 1024 * 1024 - 2048 * 512) / 1024)) \
    >/dev/null
head -c 300000 /dev/urandom >photo.jpg
mcopy -i part.img@@1M photo.jpg ::PHOTO.JPG
serve "$sim_plugin" card=sdhc part.img --filter=log logfile=reads.log
mkdir -p mnt
# The mount point mnt, holding the device as the one file mnt/card.
nbdfuse -r mnt/card "$uri" &
fuse_pid=$!
mounted=mnt
for _ in $(seq 1200); do
    [ -f mnt/card ] && break
    kill -0 "$fuse_pid" 2>/dev/null || fail "nbdfuse did not start"
    sleep 0.1
done
[ -f mnt/card ] || fail "nbdfuse did not mount"
mdir -i mnt/card@@1M ::PHOTO.JPG >mdir.txt || fail "mdir failed through nbdfuse"
grep -q "PHOTO" mdir.txt || fail "mdir does not list PHOTO.JPG: $(cat mdir.txt)"
mcopy -i mnt/card@@1M ::PHOTO.JPG photo.out
cmp photo.jpg photo.out || fail "PHOTO.JPG through nbdfuse differs"
fusermount3 -u mnt
wait "$fuse_pid" || true
mounted=
served=0
while read -r count; do
    served=$((served + count / 512))
done < <(grep ' Read ' reads.log | grep -o 'count=0x[0-9a-f]*' | cut -d= -f2)
echo "blocks the card served for mdir and mcopy of a 300000-byte file: $served"
[ "$served" -lt $((40 * 1024 * 1024 / 512)) ] || fail "the whole card was read ($served blocks)"

# 6. TLS with a pre-shared key: a client without the key is refused, one with it reads.
printf 'alice:%s\n' "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" >keys.psk
chmod 600 keys.psk
serve "$sim_plugin" card=sd1 card.img --tls=require --tls-psk=keys.psk
run nbdinfo --size "$uri"
[ "$status" -ne 0 ] || fail "a client without the key was served"
size=$(nbdinfo --size "nbds+unix://alice@/?socket=sock&tls-psk-file=keys.psk")
[ "$size" = $((card_blocks * 512)) ] || fail "the client with the key got size $size"

# 7. store=: what the card served is kept in a file with a map, a second read is served from the
# file (the card here answers every read with an error token), and the console's image on the same
# NAME copies only the rest.
serve "$sim_plugin" card=sd2 card.img store=kept.img --filter=offset offset=0 range=$((1000 * 512))
nbdcopy "$uri" first.img
stop_server
[ -f kept.img.map ] || fail "store= left no map"
ddrescuelog -t kept.img.map >kept.txt || fail "ddrescuelog refuses the store's map"
grep -q "rescued: *$((1000 * 512)) B" kept.txt || fail "the store's map: $(cat kept.txt)"
serve "$sim_plugin" card=sd2 card.img store=kept.img fault=error-token \
    fault-block=0-$((card_blocks - 1)) --filter=offset offset=0 range=$((1000 * 512))
nbdcopy "$uri" second.img
cmp second.img <(head -c $((1000 * 512)) card.img) || fail "the stored blocks served differ"
stop_server
printf 'image kept.img\nexit\n' | "$mmcread_sim" --card sd2 card.img >image.txt
grep -q "Image \"kept.img\" complete." image.txt || fail "image did not complete: $(cat image.txt)"
grep -q "Blocks read in this run: $((card_blocks - 1000)) in" image.txt ||
    fail "image read more than the rest: $(grep 'Blocks read' image.txt)"
cmp card.img kept.img || fail "the image made by store= and image differs from the card"

# 8. One owner of a store at a time, the server and the console in both orders: the second is
# refused, naming the first, and changes nothing in the store's folder, the first stopped
# (SIGSTOP) meanwhile so that it changes nothing either. A server in the background holds the
# lock in the process that serves, forked after the plugin took it, and names that process.
mkdir owned
# The names in a folder, and each file's checksum.
snapshot() {
    ls -A "$1"
    (cd "$1" && find . -maxdepth 1 -type f -exec sha256sum {} + | sort)
}
# Waits, at most about 15 s, until a file is there.
# Two minutes bound a hang, far past what a slow machine takes.
wait_for_file() {
    for _ in $(seq 1200); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    fail "$1 did not appear"
}

# The server first, in the foreground.
serve "$sim_plugin" card=sd2 card.img store=owned/kept.img
nbdcopy "$uri" served.img
[ "$(cat owned/kept.img.lock)" = "$server_pid nbdkit" ] ||
    fail "the lock file does not name the server: $(cat owned/kept.img.lock)"
kill -STOP "$server_pid"
before=$(snapshot owned)
printf 'image owned/kept.img\nexit\n' | "$mmcread_sim" --card sd2 card.img >second.txt
after=$(snapshot owned)
kill -CONT "$server_pid"
grep -qF "\"owned/kept.img\" is in use by nbdkit (process $server_pid), which holds \"owned/kept.img.lock\": nothing touched." second.txt ||
    fail "the console was not refused naming the server: $(cat second.txt)"
[ "$before" = "$after" ] || fail "the refused console changed the store's folder"
stop_server
[ ! -e owned/kept.img.lock ] || fail "the server left its lock file"

# The server in the background: the parent that took the lock ends by exit after the fork.
LD_PRELOAD="${NBDKIT_PRELOAD:-}" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    nbdkit -P daemon.pid -U daemon.sock "$sim_plugin" card=sd2 card.img store=owned/away.img \
    --filter=offset offset=0 range=$((1000 * 512)) 2>daemon.err ||
    fail "nbdkit did not start in the background: $(cat daemon.err)"
wait_for_file daemon.pid
daemon_pid=$(cat daemon.pid)
# Served once the server is past after_fork, where the plugin names the process that serves.
nbdcopy "nbd+unix:///?socket=daemon.sock" away.img
[ "$(cat owned/away.img.lock)" = "$daemon_pid nbdkit" ] ||
    fail "the lock file does not name the server in the background: $(cat owned/away.img.lock)"
printf 'image owned/away.img\nexit\n' | "$mmcread_sim" --card sd2 card.img >second.txt
grep -qF "\"owned/away.img\" is in use by nbdkit (process $daemon_pid)" second.txt ||
    fail "the console was not refused naming the server in the background: $(cat second.txt)"
stop_nbdkit "$daemon_pid" "$sim_plugin"
daemon_pid=
[ ! -e owned/away.img.lock ] || fail "the server in the background left its lock file"
# The map saved where the store is, though the server went on in "/".
grep -q "rescued: *$((1000 * 512)) B" <(ddrescuelog -t owned/away.img.map) ||
    fail "the background server's map: $(cat owned/away.img.map)"

# The console first: every block from 200 on gives no token, each try waiting 100 ms, so its copy
# holds the store far longer than the test takes.
printf 'image owned/copied.img\nexit\n' |
    "$mmcread_sim" --card sd2 --fault no-token --fault-block 200-$((card_blocks - 1)) card.img \
        >first.txt &
console_pid=$!
wait_for_file owned/copied.img.map
kill -STOP "$console_pid"
before=$(snapshot owned)
refused_start refused.err "nothing touched." \
    nbdkit -f -U refused.sock "$sim_plugin" card=sd2 card.img store=owned/copied.img
after=$(snapshot owned)
grep -qF "/owned/copied.img\" is in use by mmcread-sim (process $console_pid), which holds \"$(pwd)/owned/copied.img.lock\": nothing touched." refused.err ||
    fail "the server was not refused naming the console: $(cat refused.err)"
[ "$before" = "$after" ] || fail "the refused server changed the store's folder"
# Killed, the console leaves its lock file, and the server takes it over.
kill -CONT "$console_pid"
kill -KILL "$console_pid"
wait "$console_pid" 2>/dev/null || true
console_pid=
[ -e owned/copied.img.lock ] || fail "the killed console's lock file is gone"
serve "$sim_plugin" card=sd2 card.img store=owned/copied.img
[ "$(cat owned/copied.img.lock)" = "$server_pid nbdkit" ] ||
    fail "the server did not take over the killed console's lock file: $(cat owned/copied.img.lock)"
stop_server

# 9. writable=1: the simulated card's writes go into its image file, so that the file shows what
# the card holds once the server stopped.
head -c $((4 * 1024 * 1024)) /dev/urandom >source.img
cp card.img written.img
serve "$sim_plugin" card=sdhc written.img writable=1 verify=1
nbdcopy source.img "$uri"
nbdcopy "$uri" written_out.img
stop_server
cmp source.img written_out.img || fail "the card read back differs from what nbdcopy wrote"
cmp source.img written.img || fail "the card's image differs from what nbdcopy wrote"

# Mounts the served card as the one file mnt/card with nbdfuse, writable.
mount_card() {
    mkdir -p mnt
    nbdfuse mnt/card "$uri" &
    fuse_pid=$!
    mounted=mnt
    for _ in $(seq 1200); do
        [ -f mnt/card ] && return 0
        kill -0 "$fuse_pid" 2>/dev/null || fail "nbdfuse did not start"
        sleep 0.1
    done
    fail "nbdfuse did not mount"
}
unmount_card() {
    fusermount3 -u mnt
    wait "$fuse_pid" || true
    mounted=
}

# A FAT32 volume made on the card through nbdfuse, a file put in with mtools, and the console's
# copy reading it back off the card.
truncate -s 40M fat.img
serve "$sim_plugin" card=sdhc fat.img writable=1
mount_card
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q mnt/card
mkfs.fat -F 32 -n WRITTEN --offset 2048 mnt/card $(((40 * 1024 * 1024 - 2048 * 512) / 1024)) \
    >/dev/null
mcopy -i mnt/card@@1M photo.jpg ::PHOTO.JPG
unmount_card
stop_server
mkdir -p copied
(cd copied && printf 'copy PHOTO.JPG\nexit\n' | "$mmcread_sim" --card sdhc ../fat.img >copy.txt)
cmp photo.jpg copied/PHOTO.JPG ||
    fail "PHOTO.JPG written through nbdfuse and copied back differs: $(cat copied/copy.txt)"

# Trim and zero over blocks that hold data, on an MMC (whole erase groups erased) and an SD card
# whose erased blocks read as ones (zeros written): zeros there, the bytes around unchanged, and
# the requests arrived as trim and zero, as nbdkit's log filter shows.
for words in "card=mmc" "card=sd2 erased-ones=1"; do
    cp card.img trimmed.img
    # shellcheck disable=SC2086 # the card's words, split on purpose
    serve "$sim_plugin" $words trimmed.img writable=1 --filter=log logfile=trim.log
    mount_card
    fallocate -p -o 1M -l 1M mnt/card
    fallocate -z -o $((3 * 1024 * 1024 + 100)) -l 100000 mnt/card
    unmount_card
    stop_server
    grep -q ' Trim .*offset=0x100000 count=0x100000' trim.log || fail "$words: no trim arrived"
    grep -q ' Zero .*offset=0x300064 count=0x186a0' trim.log || fail "$words: no zero arrived"
    cmp -n $((1024 * 1024)) -i $((1024 * 1024)):0 trimmed.img /dev/zero ||
        fail "$words: the trimmed megabyte is not zeros"
    cmp -n 100000 -i $((3 * 1024 * 1024 + 100)):0 trimmed.img /dev/zero ||
        fail "$words: the zeroed bytes are not zeros"
    cmp -n $((1024 * 1024)) trimmed.img card.img || fail "$words: the bytes before the trim changed"
    cmp -n $((1024 * 1024 + 100)) -i $((2 * 1024 * 1024)) trimmed.img card.img ||
        fail "$words: the bytes between trim and zero changed"
    cmp -i $((3 * 1024 * 1024 + 100 + 100000)) trimmed.img card.img ||
        fail "$words: the bytes after the zero changed"
done

# Writes that fail: each case its name, the simulated card's words, what nbdcopy says (the NBD
# protocol carries the plugin's EROFS as EPERM) and what the server's log says.
while IFS='|' read -r name words client log; do
    cp card.img failing.img
    # shellcheck disable=SC2086 # the card's words, split on purpose
    serve "$sim_plugin" $words failing.img writable=1
    nbdcopy source.img "$uri" 2>client.err && fail "$name: the write succeeded"
    grep -qF "$client" client.err || fail "$name: nbdcopy did not say '$client': $(cat client.err)"
    grep -qF "$log" server.err || fail "$name: the server's log: $(cat server.err)"
    stop_server
done <<'CASES'
protected|card=sd2 write-protect=tmp|Operation not permitted|notice: the card is write-protected (TMP_WRITE_PROTECT in its CSD): served all the same, every write refused (EROFS)
protected for good|card=sdhc write-protect=perm|Operation not permitted|the card is write-protected for good (PERM_WRITE_PROTECT in its CSD): nothing written
refused block|card=sd2 write-fault=error write-fault-block=5|Input/output error|block 5 not written after 4 tries: refused by the card (data response 0x0D (write error)); card status R1 0x00 (no error), status 0x04 (error)
block read back different|card=mmc write-fault=lie write-fault-block=7|Input/output error|block 7 not written after 4 tries: read back different
CASES
# verify=0 is refused at load, saying why.
refused_start verify.err "verify=0 is not taken" \
    nbdkit -f -U refused.sock "$sim_plugin" card.img writable=1 verify=0
grep -qF "verify=0 is not taken: a block counts as written only once it was read back equal" \
    verify.err || fail "verify=0 was not refused saying why: $(cat verify.err)"

# store=: a block written is kept in the store too, which stays equal to the card.
cp card.img stored_card.img
serve "$sim_plugin" card=sd2 stored_card.img writable=1 store=written_store.img
nbdcopy source.img "$uri"
stop_server
cmp stored_card.img written_store.img || fail "the store differs from the card after writes"
ddrescuelog -t written_store.img.map >/dev/null || fail "ddrescuelog refuses the store's map"
grep -q "^0x00000000  $(printf '0x%08x' $((card_blocks * 512)))  +$" written_store.img.map ||
    fail "the store's map after writes: $(cat written_store.img.map)"

# store=, the server killed (-9) at a random moment of a write over blocks the store holds: every
# block its map on disk calls copied holds in the store what the card holds. The map leaves + for
# the blocks of a request before the card is written, and gets them back only after.
for round in 1 2 3 4 5 6; do
    cp card.img killed_card.img
    rm -f killed_store.img killed_store.img.map killed_store.img.lock
    serve "$sim_plugin" card=sd2 killed_card.img store=killed_store.img
    nbdcopy "$uri" killed_read.img
    # Stopped, the server saves the map with every block copied.
    stop_server
    serve "$sim_plugin" card=sd2 killed_card.img writable=1 store=killed_store.img
    nbdcopy --flush source.img "$uri" &
    copier=$!
    sleep "0.$((RANDOM % 9 + 1))"
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    wait "$copier" 2>/dev/null || true
    server_pid=
    rm -f sock
    [ -f killed_store.img.map ] || fail "round $round: the store's map is gone"
    copied=0
    while read -r pos size status; do
        case $pos in '#'* | '') continue ;; esac
        [ "$status" = "+" ] || continue
        copied=$((copied + size / 512))
        cmp -s -i "$((pos)):$((pos))" -n "$((size))" killed_store.img killed_card.img ||
            fail "round $round: the store calls copied $pos+$size, which the card holds otherwise"
    done < <(grep -v '^#' killed_store.img.map | tail -n +2)
    echo "nbdkit_test: killed round $round: $copied blocks copied in the store's map"
done

# 10. wiring=: the card served on another cable, by name and detected, equal to its image; the
# same pins without the cable's power give no card, named by its wiring; an impossible wiring is
# refused with the reason.
serve "$sim_plugin" card=sdhc wiring=rayer card.img
nbdcopy "$uri" rayer.img
cmp card.img rayer.img || fail "wiring=rayer: the copy differs from the card"
serve "$sim_plugin" card=sdhc card-wiring=dlc5 wiring=detect card.img
nbdcopy "$uri" detected.img
cmp card.img detected.img || fail "wiring=detect: the copy differs from the card"
stop_server
run timeout -s KILL 30 env LD_PRELOAD="${NBDKIT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
    nbdkit -f -U sock "$sim_plugin" card-wiring=dlc5 wiring=cs=4,sck=3,mosi=2,miso=13 card.img \
    2>unpowered.err
[ "$status" -ne 0 ] || fail "a cable without its power served a card"
grep -q "as wired (custom): --wiring detect tries every known wiring" unpowered.err ||
    fail "the wiring used was not named: $(cat unpowered.err)"
run timeout -s KILL 30 env LD_PRELOAD="${NBDKIT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
    nbdkit -f -U sock "$sim_plugin" wiring=cs=2,sck=3,mosi=4,miso=4 card.img 2>refused.err
[ "$status" -ne 0 ] || fail "an impossible wiring was taken"
grep -q "wiring=cs=2,sck=3,mosi=4,miso=4: mosi and miso both name pin 4" refused.err ||
    fail "the impossible wiring's reason was not given: $(cat refused.err)"

# 11. The hardware plugin over the stand-in parallel-port device.
if [ -n "$hardware_plugin" ]; then
    standin_preload=$standin
    MMCSIM_OPTIONS="--card sd2 $(pwd)/card.img" serve "$hardware_plugin"
    nbdcopy "$uri" hardware.img
    cmp card.img hardware.img || fail "the hardware plugin's copy differs from the card"
    # wiring= on the hardware: the cable that takes its enable from the control register.
    MMCSIM_OPTIONS="--card sd2 --card-wiring byteblastermv $(pwd)/card.img" \
        serve "$hardware_plugin" wiring=byteblastermv
    nbdcopy "$uri" hardware_wired.img
    cmp card.img hardware_wired.img || fail "the hardware plugin on byteblastermv differs"
    # writable=1: written through the parallel-port device, read back equal, into the image.
    cp card.img hardware_written.img
    MMCSIM_OPTIONS="--card sd2 --writable $(pwd)/hardware_written.img" serve "$hardware_plugin" \
        writable=1
    nbdcopy source.img "$uri"
    stop_server
    cmp source.img hardware_written.img ||
        fail "the hardware plugin's write differs from the source"
    # port= names the port as the console's --port does: here the device at a second path.
    export PARPORT_STANDIN_DEVICE=/dev/parport1
    MMCSIM_OPTIONS="--card sdhc $(pwd)/card.img" serve "$hardware_plugin" port=/dev/parport1
    nbdcopy "$uri" second.img
    cmp card.img second.img || fail "the card at port=/dev/parport1 differs from the card"
    stop_server
    # Where no port answers nbdkit does not start, and says so in the console's words, never that
    # the card is missing. Each case: its name, then the stand-in's settings and the plugin's
    # parameters.
    expect_no_port() {
        local name=$1
        shift
        NBDKIT_PRELOAD="${NBDKIT_PRELOAD:+$NBDKIT_PRELOAD:}$standin" \
            MMCSIM_OPTIONS="--card sdhc $(pwd)/card.img" \
            refused_start "$name.err" "No port answers there (" "$@"
        ! grep -q "Data in stayed" "$name.err" ||
            fail "$name: no port was taken for the card: $(cat "$name.err")"
    }
    # Without port= the plugin looks at /dev/parport0, where there is none.
    expect_no_port missing nbdkit -f -U sock "$hardware_plugin"
    grep -q "/dev/parport0" missing.err || fail "the missing port was not named: $(cat missing.err)"
    # The device is there, and no port behind it.
    expect_no_port dead PARPORT_STANDIN_PORT=dead nbdkit -f -U sock "$hardware_plugin" \
        port=/dev/parport1
    grep -q "the data register of /dev/parport1 reads 0xFF" dead.err ||
        fail "the device without a port was not named: $(cat dead.err)"
    unset PARPORT_STANDIN_DEVICE
    standin_preload=
fi
stop_server
[ "$hung_servers" -eq 0 ] || fail "nbdkit did not end when stopped, $hung_servers times"
echo "nbdkit_test: all checks passed"
