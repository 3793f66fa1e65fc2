// The card's own CRC checking of frames and data in SPI mode, off after reset.
#pragma once

#include <cstdint>

// Sends CRC_ON_OFF (CMD59) with argument 1 (on) or 0 (off) in a selection of its own and returns
// the R1, 0xFF-ish (bit 7 set) when none came. While it is on, the card rejects frames with a
// wrong CRC7 and sends real CRC16s; while it is off, a card may send any checksum with its data.
std::uint8_t card_crc_checking(bool on);
