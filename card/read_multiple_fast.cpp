#include "card/read_multiple_fast.h"

#include <chrono>

#include "card/command.h"
#include "card/fast_frames.h"
#include "card/frame.h"

fast_read_result fast_run_begin(fast_lines* lines, std::uint64_t block, bool block_addressing) {
    const std::uint64_t address = block_addressing ? block : block * 512;
    fast_select(lines, 0);
    fast_frame(lines, CMD_READ_MULTIPLE_BLOCK, static_cast<std::uint32_t>(address));
    const fast_read_result result = fast_r1_result(fast_r1(lines));
    if (result.status != fast_read_status::ok) {
        fast_deselect(lines);
    }
    return result;
}

fast_read_result fast_run_next(fast_lines* lines, std::uint8_t* buffer) {
    return fast_data_block(lines, buffer);
}

bool fast_run_end(fast_lines* lines) {
    fast_frame(lines, CMD_STOP_TRANSMISSION, 0);
    // The byte after the frame is a stuff byte, whatever the card was sending: it may look like an
    // R1, so it is never taken as one.
    fast_exchange(lines, FILLER);
    const std::uint8_t r1 = fast_r1(lines);
    bool ready = (r1 & R1_NO_ANSWER) == 0;
    if (ready) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t n = 1; fast_exchange(lines, FILLER) == 0x00; ++n) {
            if (n >= BUSY_WAIT_MIN_BYTES && std::chrono::steady_clock::now() - start >=
                                                std::chrono::milliseconds(BUSY_WAIT_MS)) {
                ready = false;
                break;
            }
        }
    }
    fast_deselect(lines);
    return ready;
}
