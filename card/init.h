// Reset into SPI mode and the way out of idle state, on the exchange of the port lines with the
// frames' checksums as the MMC sequence sends them.
#pragma once

#include <cstdint>

struct init_result {
    bool took_reset;         // GO_IDLE_STATE was answered 0x01 (idle)
    bool ready;              // SEND_OP_COND was answered 0x00
    std::uint8_t r1;         // the last answer polled
    std::uint32_t attempts;  // SEND_OP_COND frames sent
    // An answer to the last SEND_OP_COND that is neither ready nor idle (as an SD card of version 2
    // refuses it as an illegal command), which the poll went past; FILLER when there was none.
    std::uint8_t refused;
};

// Called before every SEND_OP_COND attempt, with the context given to card_init.
using init_attempt_hook = void (*)(void* context);

// Resets the card with GO_IDLE_STATE and repeats SEND_OP_COND while it answers idle, until the
// power_up_wait of its bus is over. before_attempt, when given, is called before each attempt. Chip select is
// high afterwards, except when GO_IDLE_STATE got no idle answer: then it stays low and nothing
// more is sent.
init_result card_init(init_attempt_hook before_attempt, void* context);
