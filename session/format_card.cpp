#include "session/format_card.h"

#include <algorithm>
#include <cstring>

#include "card/bus.h"
#include "card/sd_status.h"

namespace session {

namespace {

// The layout's blocks, from 0 to its end, as pieces: zeros but where the layout says otherwise.
class layout_book final : public piece_book {
  public:
    layout_book(const mmcvol::format_layout& layout,
                const std::function<void(std::uint64_t)>& progress, written_sample& sample)
        : layout_(layout), progress_(progress), sample_(sample), end_(layout.end_block()) {}

    std::optional<mmcvol::block_run> next(std::uint64_t from) override {
        if (from >= end_) {
            return std::nullopt;
        }
        return mmcvol::block_run{from, end_ - from};
    }
    piece_blocks fill(std::uint64_t first, std::uint64_t count, std::uint8_t* data) override {
        std::memset(data, 0, static_cast<std::size_t>(count * BLOCK_BYTES));
        const auto& blocks = layout_.blocks;
        auto it = std::lower_bound(
            blocks.begin(), blocks.end(), first,
            [](const mmcvol::layout_block& b, std::uint64_t n) { return b.block < n; });
        for (; it != blocks.end() && it->block < first + count; ++it) {
            std::memcpy(data + (it->block - first) * BLOCK_BYTES, it->bytes.data(), BLOCK_BYTES);
        }
        return piece_blocks{0, count};
    }
    bool before(std::uint64_t, std::uint64_t) override { return true; }
    bool after(std::uint64_t first, const std::uint8_t* data, const range_written& done) override {
        for (const failed_block& f : done.failed) {
            if (!first_failed || f.block < first_failed->block) {
                first_failed = f;
            }
        }
        sample_.add(first, done.done, data);
        settled_ = first + done.done;
        report(settled_);
        return true;
    }
    void progress(std::uint64_t first, std::uint64_t settled) override { report(first + settled); }

    std::optional<failed_block> first_failed;

  private:
    void report(std::uint64_t settled) {
        if (progress_) {
            progress_(settled);
        }
    }

    const mmcvol::format_layout& layout_;
    const std::function<void(std::uint64_t)>& progress_;
    written_sample& sample_;
    std::uint64_t end_;
    std::uint64_t settled_ = 0;
};

}  // namespace

erase_boundary card_erase_boundary(const write_target& target) {
    erase_boundary b;
    if (target.card.type == card_type::mmc) {
        b.blocks = target.erase_unit;
        return b;
    }
    std::uint8_t status[SD_STATUS_BYTES] = {};
    std::uint8_t r2 = 0;
    card_bus bus = fast_bus();
    b.read = read_sd_status(bus, status, &r2);
    if (card_ok(b.read)) {
        b.blocks = sd_status_au_blocks(status);
        b.from_sd_status = true;
    }
    return b;
}

format_written write_layout(const write_target& target, const mmcvol::format_layout& layout,
                            const std::function<void(std::uint64_t settled)>& progress) {
    format_written w;
    w.blocks = layout.end_block();
    written_sample sample;
    layout_book book(layout, progress, sample);
    w.pieces = write_pieces(target, book);
    w.first_failed = book.first_failed;
    if (!w.pieces.stop && w.pieces.failed == 0) {
        w.sample = check_sample(target, sample);
    }
    return w;
}

}  // namespace session
