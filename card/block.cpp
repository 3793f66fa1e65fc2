#include "card/block.h"

#include "card/command.h"
#include "link/lines.h"
#include "link/spi.h"
#include "platform/port.h"

namespace {

// Every byte before the token is skipped, data error tokens included: only 0xFE ends the wait.
bool wait_start_token() {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 1;; ++n) {
        if (spi_exchange(FILLER) == TOKEN_START_BLOCK) {
            return true;
        }
        if (n >= TOKEN_WAIT_MIN_BYTES &&
            std::chrono::steady_clock::now() - start >= TOKEN_WAIT_TIME) {
            return false;
        }
    }
}

}  // namespace

bool read_block(std::uint8_t* buffer, std::uint32_t address, std::uint32_t length) {
    const std::uint32_t port_failures_before = port_failures();
    set_cs(0);
    send_command(CMD_SET_BLOCKLEN, length, CRC_NONE);
    if (wait_response() != R1_READY) {
        return false;
    }
    spi_exchange(FILLER);
    send_command(CMD_READ_SINGLE_BLOCK, address, CRC_NONE);
    if (wait_response() != R1_READY) {
        return false;
    }

    const bool token = wait_start_token();
    if (token) {
        for (std::uint32_t i = 0; i < length; ++i) {
            buffer[i] = spi_exchange(FILLER);
        }
        // CRC16 of the block: clocked out and ignored, SPI mode leaves CRC checking off.
        spi_exchange(FILLER);
        spi_exchange(FILLER);
    }
    set_cs(1);
    // Eight clocks after deselecting let the card release DO.
    spi_exchange(FILLER);
    // A failed port access read what an empty port reads, not what the card sent.
    return token && port_failures() == port_failures_before;
}
