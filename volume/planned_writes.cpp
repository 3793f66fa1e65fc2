#include "volume/planned_writes.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace mmcvol {

bool write_blocks(const write_function& write, std::uint64_t first, std::uint64_t count,
                  const std::uint8_t* bytes, commit_report& report) {
    ++report.writes;
    const std::optional<block_failure> failed =
        write(first, static_cast<std::uint32_t>(count), bytes);
    if (failed) {
        report.ok = false;
        report.failure = "block " + std::to_string(failed->block) + ": " + failed->reason;
        return false;
    }
    report.blocks_written += count;
    return true;
}

bool write_file_runs(const write_function& write, const std::vector<file_run>& runs,
                     const std::vector<put_source>& sources,
                     const std::function<void(std::uint64_t bytes)>& progress,
                     commit_report& report) {
    std::uint64_t bytes_done = 0;
    std::vector<std::uint8_t> buffer;
    for (const file_run& run : runs) {
        for (std::uint64_t done = 0; done < run.count;) {
            const std::uint64_t count = std::min(run.count - done, MAX_WRITE_BLOCKS);
            buffer.assign(count * BLOCK_BYTES, 0);
            const put_source& source = sources[run.source];
            const std::uint64_t offset = run.offset + done * BLOCK_BYTES;
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(count * BLOCK_BYTES, source.size - offset));
            std::string why;
            if (!source.read(offset, buffer.data(), length, why)) {
                report.ok = false;
                report.failure = why;
                return false;
            }
            if (!write_blocks(write, run.block + done, count, buffer.data(), report)) {
                return false;
            }
            report.data_blocks += count;
            bytes_done += length;
            done += count;
            if (progress) {
                progress(bytes_done);
            }
        }
    }
    return true;
}

bool write_fresh_blocks(const write_function& write, const std::vector<fresh_block>& fresh,
                        std::set<std::uint64_t>& written, commit_report& report) {
    for (std::size_t k = 0; k < fresh.size();) {
        std::size_t end = k + 1;
        while (end < fresh.size() && fresh[end].block == fresh[end - 1].block + 1 &&
               end - k < MAX_WRITE_BLOCKS) {
            ++end;
        }
        std::vector<std::uint8_t> run((end - k) * BLOCK_BYTES);
        for (std::size_t j = k; j < end; ++j) {
            std::memcpy(run.data() + (j - k) * BLOCK_BYTES, fresh[j].bytes, BLOCK_BYTES);
        }
        if (!write_blocks(write, fresh[k].block, end - k, run.data(), report)) {
            return false;
        }
        for (std::size_t j = k; j < end; ++j) {
            written.insert(fresh[j].block);
        }
        k = end;
    }
    return true;
}

void sort_planned(const std::vector<planned_path>& planned, const std::set<std::uint64_t>& written,
                  commit_report& report) {
    for (const planned_path& op : planned) {
        const bool on_card = std::all_of(op.blocks.begin(), op.blocks.end(),
                                         [&](std::uint64_t b) { return written.count(b) != 0; });
        (report.ok || (on_card && !op.blocks.empty()) ? report.done : report.undone)
            .push_back(op.path);
    }
}

}  // namespace mmcvol
