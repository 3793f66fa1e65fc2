// What both volume writers hand the device once a command is planned: the runs of its files'
// bytes, the clusters it took for new folders, and which of its paths reached the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "volume/block_device.h"
#include "volume/volume_writer.h"

namespace mmcvol {

// The longest run handed to the device at once: 1 MiB of a file in memory.
constexpr std::uint64_t MAX_WRITE_BLOCKS = 2048;

// Bytes of a local file going to card blocks in a row: count blocks from block, taken from the
// command's source number source at offset.
struct file_run {
    std::uint64_t block;
    std::uint64_t count;
    std::size_t source;
    std::uint64_t offset;
};

// A path a command plans, and the entry blocks that put it on the card.
struct planned_path {
    std::string path;
    std::set<std::uint64_t> blocks;
};

// One run written and read back, counted in report; its first failed block named there.
bool write_blocks(const write_function& write, std::uint64_t first, std::uint64_t count,
                  const std::uint8_t* bytes, commit_report& report);

// The files' runs, each read from its source and written in pieces of at most MAX_WRITE_BLOCKS;
// progress told the file bytes written so far. False at the first source or block that fails.
bool write_file_runs(const write_function& write, const std::vector<file_run>& runs,
                     const std::vector<put_source>& sources,
                     const std::function<void(std::uint64_t bytes)>& progress,
                     commit_report& report);

// A block of a cluster the command took, with the bytes planned for it.
struct fresh_block {
    std::uint64_t block;
    const std::uint8_t* bytes;
};

// The blocks of taken clusters, ascending, written in runs of neighbours; each that landed is
// put into written.
bool write_fresh_blocks(const write_function& write, const std::vector<fresh_block>& fresh,
                        std::set<std::uint64_t>& written, commit_report& report);

// Each path planned into report's done or undone: all done when the command went through, else
// those whose entry blocks all landed.
void sort_planned(const std::vector<planned_path>& planned, const std::set<std::uint64_t>& written,
                  commit_report& report);

}  // namespace mmcvol
