// A whole card formatted: the erase boundary the card states (an SD card's allocation unit from
// SD_STATUS, an MMC's erase group), and a layout of volume/ put onto it through the one write
// engine, every block read back equal before it counts and its zero stretches erased where the
// card erases to zeros. Prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "card/result.h"
#include "session/checked_writes.h"
#include "volume/format_layout.h"

namespace session {

struct erase_boundary {
    std::uint64_t blocks = 0;  // 0: the card states none (or SD_STATUS did not come)
    bool from_sd_status = false;
    card_result read{};  // SD: how reading SD_STATUS went
};

// SD: SD_STATUS's AU_SIZE; MMC: the erase unit the write engine takes. The card must be open for
// writing.
erase_boundary card_erase_boundary(const write_target& target);

struct format_written {
    pieces_written pieces;
    std::uint64_t blocks = 0;                  // of the layout: from block 0 to its end
    std::optional<failed_block> first_failed;  // with pieces.failed: the lowest block that failed
    sample_check sample{};  // what was written, read again once every block settled
};

inline bool format_done(const format_written& w) {
    return !w.pieces.stop && w.pieces.failed == 0 && sample_passed(w.sample);
}

// Writes the layout from block 0 on. progress, when given, is told the blocks settled.
format_written write_layout(const write_target& target, const mmcvol::format_layout& layout,
                            const std::function<void(std::uint64_t settled)>& progress = {});

}  // namespace session
