// A block device that keeps a log of what it is asked, and fails the blocks a test names, for
// tests of what the volume layer reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "volume/block_device.h"

namespace voltest {

struct device_log {
    struct call {
        std::uint64_t first;
        std::uint32_t count;
    };
    std::vector<call> calls;
    std::map<std::uint64_t, int> reads;  // block -> times asked
    std::set<std::uint64_t> failing;     // blocks that fail every read
    // From this block on every block fails for one reason, as after a pulled card.
    std::uint64_t pulled_from = ~0ull;

    // Why block fails, or empty.
    std::string fault(std::uint64_t block) const {
        if (block >= pulled_from) {
            return "test card pulled";
        }
        return failing.count(block) != 0 ? "test fault at block " + std::to_string(block) : "";
    }

    std::uint64_t blocks() const {
        std::uint64_t total = 0;
        for (const call& c : calls) {
            total += c.count;
        }
        return total;
    }
    void clear() {
        calls.clear();
        reads.clear();
    }
};

inline mmcvol::block_device logged(mmcvol::block_device inner, std::shared_ptr<device_log> log) {
    mmcvol::block_device device;
    device.block_count = inner.block_count;
    device.read = [inner, log](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        log->calls.push_back({first, count});
        std::vector<mmcvol::block_failure> failures = inner.read(first, count, into);
        for (std::uint64_t block = first; block < first + count; ++block) {
            ++log->reads[block];
            if (!log->fault(block).empty()) {
                failures.push_back({block, log->fault(block)});
            }
        }
        return failures;
    };
    // As a card gives a run, a block at a time, none after the one take stopped at.
    device.stream = [inner, log](std::uint64_t first, std::uint32_t count,
                                 const mmcvol::block_taker& take) {
        log->calls.push_back({first, 0});
        for (std::uint64_t block = first; block < first + count; ++block) {
            ++log->calls.back().count;
            ++log->reads[block];
            std::uint8_t bytes[mmcvol::BLOCK_BYTES];
            std::vector<mmcvol::block_failure> failures = inner.read(block, 1, bytes);
            if (!log->fault(block).empty()) {
                failures.push_back({block, log->fault(block)});
            }
            if (!take(block, bytes, failures.empty() ? nullptr : &failures.front())) {
                return;
            }
        }
    };
    return device;
}

// count blocks, each holding its own number in its first eight bytes.
inline mmcvol::block_device numbered_blocks(std::uint64_t count) {
    std::vector<std::uint8_t> bytes(count * mmcvol::BLOCK_BYTES);
    for (std::uint64_t block = 0; block < count; ++block) {
        for (int i = 0; i < 8; ++i) {
            bytes[block * mmcvol::BLOCK_BYTES + i] = static_cast<std::uint8_t>(block >> (8 * i));
        }
    }
    return mmcvol::memory_device(std::move(bytes));
}

}  // namespace voltest
