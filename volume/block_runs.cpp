#include "volume/block_runs.h"

#include <algorithm>

namespace mmcvol {

void normalize_runs(std::vector<block_run>& runs) {
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [](const block_run& run) { return run.count == 0; }),
               runs.end());
    std::sort(runs.begin(), runs.end(),
              [](const block_run& a, const block_run& b) { return a.first < b.first; });
    std::vector<block_run> merged;
    for (const block_run& run : runs) {
        if (!merged.empty() && run.first <= merged.back().first + merged.back().count) {
            const std::uint64_t end =
                std::max(merged.back().first + merged.back().count, run.first + run.count);
            merged.back().count = end - merged.back().first;
        } else {
            merged.push_back(run);
        }
    }
    runs = std::move(merged);
}

std::vector<block_run> subtract_runs(const std::vector<block_run>& runs,
                                     const std::vector<block_run>& taken) {
    std::vector<block_run> left;
    std::size_t t = 0;
    for (const block_run& run : runs) {
        std::uint64_t at = run.first;
        const std::uint64_t end = run.first + run.count;
        while (t < taken.size() && taken[t].first + taken[t].count <= at) {
            ++t;
        }
        std::size_t k = t;
        while (at < end && k < taken.size() && taken[k].first < end) {
            if (taken[k].first > at) {
                left.push_back({at, taken[k].first - at});
            }
            at = std::max(at, taken[k].first + taken[k].count);
            ++k;
        }
        if (at < end) {
            left.push_back({at, end - at});
        }
    }
    return left;
}

void append_run(std::vector<block_run>& runs, std::uint64_t first, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    if (!runs.empty() && runs.back().first + runs.back().count == first) {
        runs.back().count += count;
    } else {
        runs.push_back({first, count});
    }
}

}  // namespace mmcvol
