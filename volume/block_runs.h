// Runs of blocks, kept sorted and merged.
#pragma once

#include <cstdint>
#include <vector>

namespace mmcvol {

struct block_run {
    std::uint64_t first = 0;
    std::uint64_t count = 0;

    bool operator==(const block_run& other) const {
        return first == other.first && count == other.count;
    }
};

// Sorted by first block, overlapping and touching runs merged, empty ones dropped.
void normalize_runs(std::vector<block_run>& runs);

// The blocks of runs that are not in taken; both normalized.
std::vector<block_run> subtract_runs(const std::vector<block_run>& runs,
                                     const std::vector<block_run>& taken);

// Appends a run, joining it to the last one when it follows on.
void append_run(std::vector<block_run>& runs, std::uint64_t first, std::uint64_t count);

}  // namespace mmcvol
