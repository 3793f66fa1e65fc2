#include "store/probe_undo.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/store_files.h"

namespace store {

namespace {

const char HEADING[] = "mmcread probe undo 1\n";
constexpr std::size_t HEADING_BYTES = sizeof HEADING - 1;
// Heading, CID, capacity, key, count; each block's number and bytes; the checksum.
constexpr std::size_t FIXED_BYTES = HEADING_BYTES + 16 + 8 + 8 + 4;
constexpr std::size_t RECORD_BYTES = 8 + BLOCK_BYTES;
constexpr std::size_t CHECKSUM_BYTES = 8;

// FNV-1a, 64 bits: enough to tell a whole file from a torn or altered one.
constexpr std::uint64_t FNV_OFFSET = 0xCBF29CE484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001B3ULL;

std::uint64_t checksum(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    std::uint64_t hash = FNV_OFFSET;
    for (std::size_t i = 0; i < count; ++i) {
        hash = (hash ^ bytes[i]) * FNV_PRIME;
    }
    return hash;
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

std::uint64_t get(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | in[i];
    }
    return value;
}

std::vector<std::uint8_t> encode(const probe_undo& undo) {
    std::vector<std::uint8_t> out(HEADING, HEADING + HEADING_BYTES);
    out.insert(out.end(), undo.cid, undo.cid + 16);
    put(out, undo.capacity_blocks, 8);
    put(out, undo.key, 8);
    put(out, undo.blocks.size(), 4);
    for (const undo_block& b : undo.blocks) {
        put(out, b.block, 8);
        out.insert(out.end(), b.data.begin(), b.data.end());
    }
    put(out, checksum(out, out.size()), 8);
    return out;
}

}  // namespace

std::string probe_undo_path(const std::uint8_t cid[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string name = "probe-";
    for (int i = 0; i < 16; ++i) {
        name += digits[cid[i] >> 4];
        name += digits[cid[i] & 0x0F];
    }
    return name + ".undo";
}

int save_probe_undo(const std::string& path, const probe_undo& undo) {
    if (undo.blocks.size() > UNDO_MAX_BLOCKS) {
        return EINVAL;
    }
    const std::vector<std::uint8_t> bytes = encode(undo);
    return save_whole(path, path + ".tmp",
                      [&bytes](std::FILE* out) {
                          return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
                      })
        .error;
}

undo_loaded load_probe_undo(const std::string& path) {
    undo_loaded got;
    const existing_file f = open_existing(path);
    if (!f.file) {
        got.status = f.error == ENOENT ? undo_status::missing : undo_status::unreadable;
        got.error = f.error;
        return got;
    }
    // Read to its end, but never more than the largest file a probe writes and one byte; grown as
    // it comes, since most files are a small part of that.
    constexpr std::size_t LARGEST = FIXED_BYTES + UNDO_MAX_BLOCKS * RECORD_BYTES + CHECKSUM_BYTES;
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    while (size <= LARGEST) {
        const std::size_t want = std::min(PIECE, LARGEST + 1 - size);
        bytes.resize(size + want);
        const std::size_t got_now = std::fread(bytes.data() + size, 1, want, f.file.get());
        size += got_now;
        if (got_now < want) {
            break;
        }
    }
    bytes.resize(size);
    const bool failed = std::ferror(f.file.get()) != 0;
    const int read_error = errno;
    if (failed) {
        got.status = undo_status::unreadable;
        got.error = read_error;
        return got;
    }
    got.status = undo_status::damaged;
    if (size < FIXED_BYTES + CHECKSUM_BYTES ||
        std::memcmp(bytes.data(), HEADING, HEADING_BYTES) != 0) {
        return got;
    }
    const std::uint8_t* at = bytes.data() + HEADING_BYTES;
    std::memcpy(got.undo.cid, at, 16);
    got.undo.capacity_blocks = get(at + 16, 8);
    got.undo.key = get(at + 24, 8);
    const std::uint64_t count = get(at + 32, 4);
    if (count > UNDO_MAX_BLOCKS || size != FIXED_BYTES + count * RECORD_BYTES + CHECKSUM_BYTES ||
        get(bytes.data() + size - CHECKSUM_BYTES, 8) != checksum(bytes, size - CHECKSUM_BYTES)) {
        return got;
    }
    at = bytes.data() + FIXED_BYTES;
    for (std::uint64_t i = 0; i < count; ++i, at += RECORD_BYTES) {
        undo_block b{};
        b.block = get(at, 8);
        std::memcpy(b.data.data(), at + 8, BLOCK_BYTES);
        got.undo.blocks.push_back(b);
    }
    got.status = undo_status::loaded;
    return got;
}

}  // namespace store
