// The pieces the block reads on the fast exchange share: frames with their CRC7, the R1, a data
// block with its token and CRC16, the end of a selection.
#pragma once

#include <cstdint>

#include "card/read_fast.h"
#include "link/spi_fast.h"

// The six bytes of the frame for index and argument, the CRC7 computed from the first five.
void fast_frame(fast_lines* lines, std::uint8_t index, std::uint32_t argument);

// Clocks 0xFF until a byte with bit 7 clear comes, at most RESPONSE_POLLS bytes (NCR is at most 8).
// That byte, or the last one received.
std::uint8_t fast_r1(fast_lines* lines);

// An R1 as a read's outcome: ok, r1_error or no_answer.
fast_read_result fast_r1_result(std::uint8_t r1);

// Waits for the start token, then takes 512 bytes into buffer and checks their CRC16.
fast_read_result fast_data_block(fast_lines* lines, std::uint8_t* buffer);

// Chip select high and eight clocks, which let the card release DO.
void fast_deselect(fast_lines* lines);
