// The fast byte exchange for long transfers: the data register is read once when a transfer
// begins, and every write after that is made from the copy kept here, the other data bits as read.
// 3 port accesses a bit, 24 a byte, on every wiring: the least the port allows (clock low with the
// new data bit, clock high, sample DO).
#pragma once

#include <cstdint>

// The data register as last written by this transfer, and the wiring's masks fixed when it
// began, so that a bit costs no lookup and no branch. Valid only while nothing else writes the
// port: every line change of the transfer goes through the functions below.
struct fast_lines {
    std::uint8_t data;
    std::uint8_t cs, sck, mosi;  // data register bits
    std::uint8_t miso_shift;     // the status bit of MISO, by its number (7 for BUSY)
    std::uint8_t miso_flip;      // 1 when the port inverts that bit, else 0
};

// Starts a transfer on the link's wiring: one read of the data register.
fast_lines fast_begin();

// Chip select from the copy: one write. Low selects the card.
void fast_select(fast_lines* lines, int level);

// Sends out most significant bit first and returns the byte the card sent meanwhile, SPI mode 3 as
// spi_exchange. Data out is left at the last bit sent, the clock high.
std::uint8_t fast_exchange(fast_lines* lines, std::uint8_t out);

// count bytes of 0xFF out, the bytes received stored in order.
void fast_receive(fast_lines* lines, std::uint8_t* bytes, std::uint32_t count);

// count bytes out, the bytes received meanwhile discarded.
void fast_send(fast_lines* lines, const std::uint8_t* bytes, std::uint32_t count);

// count bytes out, most significant bit first, and DO never sampled: for what the host sends while
// the card's output does not matter (a block's data, its CRC16, a token). 2 port accesses a bit, 16
// a byte: clock low with the new data bit, clock high. Data out is left at the last bit sent, the
// clock high.
void fast_write(fast_lines* lines, const std::uint8_t* bytes, std::uint32_t count);

// Port accesses of one byte of fast_exchange and of fast_write.
constexpr std::uint32_t FAST_EXCHANGE_ACCESSES = 8 * 3;
constexpr std::uint32_t FAST_WRITE_ACCESSES = 8 * 2;
