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
            failures.push_back({block, "beyond the end of the card (" +
                                           std::to_string(device_.block_count) + " blocks)"});
            ++i;
            continue;
        }
        if (take_kept(block, at)) {
            ++i;
            continue;
        }
        // A run of blocks not kept, up to the device's end and the longest run.
        std::uint64_t run = 1;
        while (i + run < count && run < MAX_RUN_BLOCKS && block + run < device_.block_count &&
               index_.count(block + run) == 0) {
            ++run;
        }
        const std::size_t before = failures.size();
        read_device(block, static_cast<std::uint32_t>(run), at, keep, failures);
        std::sort(failures.begin() + static_cast<std::ptrdiff_t>(before), failures.end(),
                  [](const block_failure& a, const block_failure& b) { return a.block < b.block; });
        i += run;
    }
    return failures;
}

void block_cache::forget() {
    slots_.clear();
    index_.clear();
    ++generation_;
}

}  // namespace mmcvol
