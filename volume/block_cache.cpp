#include "volume/block_cache.h"

#include <algorithm>
#include <cstring>

namespace mmcvol {

block_cache::block_cache(block_device device, std::size_t capacity)
    : device_(std::move(device)), capacity_(capacity) {}

bool block_cache::take_kept(std::uint64_t block, std::uint8_t* into) {
    const auto found = index_.find(block);
    if (found == index_.end()) {
        return false;
    }
    slots_.splice(slots_.begin(), slots_, found->second);
    std::memcpy(into, found->second->bytes.data(), BLOCK_BYTES);
    return true;
}

block_failure block_cache::beyond_end(std::uint64_t block) const {
    return {block,
            "beyond the end of the card (" + std::to_string(device_.block_count) + " blocks)"};
}

std::uint64_t block_cache::run_from(std::uint64_t block, std::uint64_t left) const {
    std::uint64_t run = 1;
    while (run < left && run < MAX_RUN_BLOCKS && block + run < device_.block_count &&
           index_.count(block + run) == 0) {
        ++run;
    }
    return run;
}

void block_cache::keep_block(std::uint64_t block, const std::uint8_t* bytes) {
    if (capacity_ == 0 || index_.count(block) != 0) {
        return;
    }
    if (index_.size() >= capacity_) {
        index_.erase(slots_.back().block);
        slots_.pop_back();
    }
    slots_.emplace_front();
    slots_.front().block = block;
    std::memcpy(slots_.front().bytes.data(), bytes, BLOCK_BYTES);
    index_[block] = slots_.begin();
}

void block_cache::read_device(std::uint64_t first, std::uint32_t count, std::uint8_t* into,
                              bool keep, std::vector<block_failure>& failures) {
    ++counts_.calls;
    counts_.blocks += count;
    std::vector<block_failure> failed = device_.read(first, count, into);
    // The reader's report is taken as a set of blocks inside the run, whatever its order.
    std::vector<bool> bad(count, false);
    for (block_failure& failure : failed) {
        if (failure.block >= first && failure.block - first < count &&
            !bad[failure.block - first]) {
            bad[failure.block - first] = true;
            std::memset(into + (failure.block - first) * BLOCK_BYTES, 0, BLOCK_BYTES);
            failures.push_back(std::move(failure));
        }
    }
    if (keep) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!bad[i]) {
                keep_block(first + i, into + static_cast<std::size_t>(i) * BLOCK_BYTES);
            }
        }
    }
}

std::vector<block_failure> block_cache::read(std::uint64_t first, std::uint64_t count,
                                             std::uint8_t* into, bool keep) {
    std::vector<block_failure> failures;
    std::uint64_t i = 0;
    while (i < count) {
        const std::uint64_t block = first + i;
        std::uint8_t* at = into + i * BLOCK_BYTES;
        if (block < first || block >= device_.block_count) {
            std::memset(at, 0, BLOCK_BYTES);
            failures.push_back(beyond_end(block));
            ++i;
            continue;
        }
        if (take_kept(block, at)) {
            ++i;
            continue;
        }
        const std::uint64_t run = run_from(block, count - i);
        const std::size_t before = failures.size();
        read_device(block, static_cast<std::uint32_t>(run), at, keep, failures);
        std::sort(failures.begin() + static_cast<std::ptrdiff_t>(before), failures.end(),
                  [](const block_failure& a, const block_failure& b) { return a.block < b.block; });
        i += run;
    }
    return failures;
}

void block_cache::read_each(std::uint64_t first, std::uint64_t count, const block_taker& take) {
    // A device without a stream is read in runs of this many: enough for one call to carry a
    // small folder, few enough that stopping early wastes little.
    constexpr std::uint64_t PIECE_BLOCKS = 8;
    std::uint8_t block_bytes[BLOCK_BYTES];
    std::uint64_t i = 0;
    while (i < count) {
        const std::uint64_t block = first + i;
        if (block < first || block >= device_.block_count) {
            std::memset(block_bytes, 0, BLOCK_BYTES);
            const block_failure beyond = beyond_end(block);
            if (!take(block, block_bytes, &beyond)) {
                return;
            }
            ++i;
            continue;
        }
        if (take_kept(block, block_bytes)) {
            if (!take(block, block_bytes, nullptr)) {
                return;
            }
            ++i;
            continue;
        }
        const std::uint64_t run = run_from(block, count - i);
        if (device_.stream) {
            bool stopped = false;
            std::uint64_t given = 0;
            ++counts_.calls;
            device_.stream(
                block, static_cast<std::uint32_t>(run),
                [&](std::uint64_t b, const std::uint8_t* bytes, const block_failure* failed) {
                    ++given;
                    ++counts_.blocks;
                    if (failed == nullptr) {
                        keep_block(b, bytes);
                    }
                    stopped = !take(b, bytes, failed);
                    return !stopped;
                });
            if (stopped) {
                return;
            }
            // A stream that gave fewer than it was asked for: the rest were not read.
            for (std::uint64_t k = given; k < run; ++k) {
                std::memset(block_bytes, 0, BLOCK_BYTES);
                const block_failure missing{block + k, "not read: the device gave no more"};
                if (!take(block + k, block_bytes, &missing)) {
                    return;
                }
            }
            i += run;
            continue;
        }
        const std::uint64_t piece = std::min(run, PIECE_BLOCKS);
        std::vector<std::uint8_t> bytes(piece * BLOCK_BYTES);
        std::vector<block_failure> failures;
        read_device(block, static_cast<std::uint32_t>(piece), bytes.data(), true, failures);
        for (std::uint64_t k = 0; k < piece; ++k) {
            const block_failure* failed = nullptr;
            for (const block_failure& f : failures) {
                if (f.block == block + k) {
                    failed = &f;
                }
            }
            if (!take(block + k, bytes.data() + k * BLOCK_BYTES, failed)) {
                return;
            }
        }
        i += piece;
    }
}

void block_cache::forget() {
    slots_.clear();
    index_.clear();
    ++generation_;
}

}  // namespace mmcvol
