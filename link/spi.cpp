#include "link/spi.h"

#include "link/lines.h"

std::uint8_t reverse_bits(std::uint8_t value) {
    std::uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        result = static_cast<std::uint8_t>((result << 1) | (value & 1));
        value = static_cast<std::uint8_t>(value >> 1);
    }
    return result;
}

// No delay anywhere: the bit rate is whatever the port access costs (LEGACY_PORT_ACCESS on the
// slowest port), which keeps SCK far below the card's limit. SPI_EXCHANGE_ACCESSES a byte.
std::uint8_t spi_exchange(std::uint8_t out) {
    std::uint8_t rx = 0;
    std::uint8_t tx = reverse_bits(out);
    for (int i = 0; i < 8; ++i) {
        const int bit = tx & 1;
        tx = static_cast<std::uint8_t>(tx >> 1);
        set_clock(0);
        set_data(bit);
        set_clock(1);
        rx = static_cast<std::uint8_t>(rx | get_input());
        if (i < 7) {
            rx = static_cast<std::uint8_t>(rx << 1);
        }
    }
    // DI idles high between bytes, as the card expects.
    set_data(1);
    return rx;
}
