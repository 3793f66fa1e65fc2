// What the volume layer reads from: a count of 512-byte blocks and a function that reads a run of
// them. The console hands it the card's checked reader, the tests and the fuzz target an image
// file or bytes in memory; this layer knows no card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block/block_bytes.h"
#include "volume/result.h"

namespace mmcvol {

using ::BLOCK_BYTES;

// A block that could not be read, with the reason in words ("error token 0x08 (out of range)").
struct block_failure {
    std::uint64_t block;
    std::string reason;
};

// Reads count blocks from first into into (count * BLOCK_BYTES bytes) in one go, as one
// READ_MULTIPLE_BLOCK run on a card. Returns the blocks that could not be read, after whatever
// retries the reader makes; their bytes in into may be anything. Called with count >= 1 and
// first + count <= the device's block count only.
using read_function = std::function<std::vector<block_failure>(
    std::uint64_t first, std::uint32_t count, std::uint8_t* into)>;

// Takes the blocks of a stream one at a time, in order: a block's number and bytes, with its
// failure when it could not be read (its bytes then zeros). False stops the stream after it.
using block_taker = std::function<bool(std::uint64_t block, const std::uint8_t* bytes,
                                       const block_failure* failed)>;

// Reads count blocks from first as one run, as read does, giving each to take as it comes and
// reading none after the one take stopped at: a folder read up to its end mark costs no block more.
using stream_function =
    std::function<void(std::uint64_t first, std::uint32_t count, const block_taker& take)>;

// Writes count blocks from from (count * BLOCK_BYTES bytes) at first, in one go, as one
// WRITE_MULTIPLE_BLOCK run on a card; a block counts as written only once it was read back equal.
// Returns the first block that did not, with the reason; the blocks of the run after it may hold
// the new bytes, the old ones or anything. Called with count >= 1 and first + count <= the
// device's block count only.
using write_function = std::function<std::optional<block_failure>(
    std::uint64_t first, std::uint32_t count, const std::uint8_t* from)>;

struct block_device {
    std::uint64_t block_count = 0;
    read_function read;
    stream_function stream;  // may be empty: the device is then read in runs
    write_function write;    // empty: the device is read only
};

// An image file: its whole blocks, a partial last one left out. The file stays open while a copy
// of the device lives; a failed read names the file and the system's reason.
result<block_device> file_device(const std::string& path);

// Bytes in memory, whole blocks only.
block_device memory_device(std::vector<std::uint8_t> bytes);

// Bytes in memory that the device also writes, whole blocks only; the caller may look at them.
block_device writable_memory_device(std::shared_ptr<std::vector<std::uint8_t>> bytes);

}  // namespace mmcvol
