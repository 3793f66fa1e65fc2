// The card layer's writes as the write engine takes them. In a file of its own, so that a program
// that never writes does not link the card layer's write side.
#include "card/frames.h"
#include "card/protocol.h"
#include "card/wait.h"
#include "card/writes.h"
#include "session/checked_writes.h"

namespace session {

namespace {

// The card holds its data out line low while it programs: every byte clocked then reads other
// than 0xFF. Given WRITE_BUSY_WAIT, as a block's own busy time is.
card_result wait_ready(card_bus& bus) {
    card_result result{};
    bus_select(bus, 0);
    wait_clock clock = start_wait();
    bool busy = bus_exchange(bus, FILLER) != FILLER;
    while (busy && !wait_over(clock, WRITE_BUSY_WAIT)) {
        busy = bus_exchange(bus, FILLER) != FILLER;
    }
    deselect(bus);
    result.detail = clock.polls;
    if (busy) {
        result.status = card_status::busy_timeout;
    }
    return result;
}

}  // namespace

const card_writes& card_layer_writes() {
    static const card_writes writes = {
        write_run_begin,      write_run_next,      write_run_end,         write_single_block,
        send_status,          written_block_count, erase_blocks,          read_scr,
        csd_write_protection, erase_unit_blocks,   scr_erased_reads_ones, wait_ready};
    return writes;
}

}  // namespace session
