// The card layer's writes as the write engine takes them. In a file of its own, so that a program
// that never writes does not link the card layer's write side.
#include "card/busy.h"
#include "card/writes.h"
#include "session/checked_writes.h"

namespace session {

const card_writes& card_layer_writes() {
    static const card_writes writes = {
        write_run_begin,      write_run_next,      write_run_end,         write_single_block,
        send_status,          written_block_count, erase_blocks,          read_scr,
        csd_write_protection, erase_unit_blocks,   scr_erased_reads_ones, ready_again};
    return writes;
}

}  // namespace session
