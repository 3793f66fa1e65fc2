// Full-duplex exchange of one byte with the card, bit-banged on the port lines.
#pragma once

#include <cstdint>

// The byte with its bit order reversed: bit 0 becomes bit 7 and so on.
std::uint8_t reverse_bits(std::uint8_t value);

// Sends out most significant bit first and returns the byte the card sent meanwhile. SPI mode 3:
// data changes while the clock is low and is taken on the rising edge. Leaves the clock and data
// out high. Chip select is the caller's.
std::uint8_t spi_exchange(std::uint8_t out);

// Port accesses of one spi_exchange: seven a bit (three read-modify-writes and a status read) and
// one read-modify-write of data out at the end.
constexpr std::uint32_t SPI_EXCHANGE_ACCESSES = 8 * 7 + 2;
