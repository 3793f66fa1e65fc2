// Command frames on the wire, and the clocks around them: the wake-up before the first frame and
// the byte after deselecting.
#pragma once

#include <cstdint>

#include "card/bus.h"

// The six bytes of the frame for index and argument into frame: start and transmission bits with
// the index, the argument big-endian, then checksum as given.
void build_frame(std::uint8_t index, std::uint32_t argument, std::uint8_t checksum,
                 std::uint8_t* frame);

// The checksum byte of a frame whose first five bytes are given: their CRC7 and the end bit.
std::uint8_t frame_crc(const std::uint8_t* frame);

// Sends the frame with its CRC7 computed, as a card with CRC checking on requires.
void send_frame(card_bus& bus, std::uint8_t index, std::uint32_t argument);

// Sends the frame with checksum as given, nothing before or after it.
void send_frame_with(card_bus& bus, std::uint8_t index, std::uint32_t argument,
                     std::uint8_t checksum);

// The frame on the exchange of the port lines, checksum as given; the bytes received are
// discarded. Chip select is the caller's.
void send_command(std::uint8_t index, std::uint32_t argument, std::uint8_t checksum);

// Chip select high and WAKE_UP_BYTES of 0xFF: the clocks a card needs before its first command.
void wake_up(card_bus& bus);

// Chip select high and one byte of 0xFF: eight clocks that let the card release DO.
void deselect(card_bus& bus);
