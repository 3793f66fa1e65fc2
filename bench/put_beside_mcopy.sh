#!/usr/bin/env bash
# A 1 MiB file put onto the same simulated SDHC card (64 MiB, MBR and FAT32 as mkfs.fat makes
# them) two ways: the console's put (bench/put_bench), and mcopy through the writable plugin and
# nbdfuse. For mcopy the blocks the client read and wrote are counted by nbdkit's log filter; the
# plugin reads every written block back as put does, and the card's port accesses go with the
# blocks, so blocks and requests compare the two. A benchmark, run by hand: it prints figures.
# Usage: put_beside_mcopy.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in nbdkit nbdfuse fusermount3 sfdisk mkfs.fat mcopy; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing (Debian packages nbdkit, nbdfuse, fuse3, fdisk, dosfstools, mtools)" >&2
        exit 1
    }
done
work=$(mktemp -d)
fuse_pid=
server_pid=
cleanup() {
    fusermount3 -u "$work/mnt" 2>/dev/null || true
    [ -z "$fuse_pid" ] || kill "$fuse_pid" 2>/dev/null || true
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export MTOOLS_SKIP_CHECK=1

"$build/bench/put_bench"
echo

truncate -s 64M card.img
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q card.img
mkfs.fat -F 32 --offset 2048 card.img $(((64 * 1024 * 1024 - 2048 * 512) / 1024)) >/dev/null
head -c 1048576 /dev/urandom >big.bin

nbdkit -f -U sock --exit-with-parent "$build/nbd/nbdkit-mmcread-sim-plugin.so" card=sdhc \
    card.img writable=1 --filter=log logfile=requests.log 2>server.err &
server_pid=$!
for _ in $(seq 600); do
    [ -S sock ] && break
    sleep 0.1
done
mkdir mnt
nbdfuse mnt/card "nbd+unix:///?socket=sock" &
fuse_pid=$!
for _ in $(seq 600); do
    [ -f mnt/card ] && break
    sleep 0.1
done
start=$(date +%s.%N)
mcopy -i mnt/card@@1M big.bin ::BIG.BIN
sync mnt/card
end=$(date +%s.%N)
fusermount3 -u mnt
wait "$fuse_pid" || true
fuse_pid=

blocks_of() {
    local kind=$1 total=0 count
    while read -r count; do
        total=$((total + count / 512))
    done < <(grep " $kind " requests.log | grep -o 'count=0x[0-9a-f]*' | cut -d= -f2)
    echo "$total"
}
read_blocks=$(blocks_of Read)
written_blocks=$(blocks_of Write)
reads=$(grep -c ' Read ' requests.log || true)
writes=$(grep -c ' Write ' requests.log || true)
flushes=$(grep -c ' Flush ' requests.log || true)
echo "mcopy of the same 1 MiB file through the writable plugin and nbdfuse, on the same card:"
printf '%-40s %10s %10s %10s %10s\n' "" written read "write req" "read req"
printf '%-40s %10s %10s %10s %10s\n' "mcopy big.bin ::BIG.BIN (client's asks)" "$written_blocks" \
    "$read_blocks" "$writes" "$reads"
echo "($flushes flushes; $(echo "$end - $start" | bc) s on the simulated card; the card sends each written block back once more as the plugin reads it back)"
