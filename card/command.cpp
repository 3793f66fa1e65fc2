#include "card/command.h"

#include "link/spi.h"

void send_command(std::uint8_t index, std::uint32_t argument, std::uint8_t checksum) {
    spi_exchange(static_cast<std::uint8_t>(index | FRAME_START));
    spi_exchange(static_cast<std::uint8_t>(argument >> 24));
    spi_exchange(static_cast<std::uint8_t>(argument >> 16));
    spi_exchange(static_cast<std::uint8_t>(argument >> 8));
    spi_exchange(static_cast<std::uint8_t>(argument));
    spi_exchange(checksum);
}

std::uint8_t wait_response() {
    std::uint8_t r = FILLER;
    for (int tries = 0; tries < RESPONSE_POLLS; ++tries) {
        r = spi_exchange(FILLER);
        if (r == R1_READY || r == R1_IDLE) {
            break;
        }
    }
    return r;
}
