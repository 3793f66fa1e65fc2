// The card's answers to a frame: the R1 byte, the bytes that follow it in longer answers, and the
// busy time of an R1b.
#pragma once

#include <cstdint>

#include "card/bus.h"
#include "card/result.h"

// Which bytes end the poll for an R1.
enum class r1_rule : std::uint8_t {
    any_answer,     // any byte with bit 7 clear, as the standard defines an R1
    ready_or_idle,  // only 0x00 and 0x01: the console's own commands take nothing else
};

// Clocks 0xFF until a byte that rule accepts comes, at most RESPONSE_POLLS times (NCR is at most
// 8 bytes). Returns that byte, or the last byte received when none came.
std::uint8_t wait_r1(card_bus& bus, r1_rule rule);

// wait_r1, and into passed_over the first answer (bit 7 clear) that rule did not take, or FILLER
// when there was none: an R1 the console's rule polls past still says what the card thought.
std::uint8_t wait_r1_noting(card_bus& bus, r1_rule rule, std::uint8_t* passed_over);

// wait_r1 (any answer) as the outcome of command: ok only for 0x00, r1_error for another answer,
// no_response when none came.
card_result r1_answer(card_bus& bus, std::uint8_t command);

// wait_r1 on the exchange of the port lines, accepting only 0x00 and 0x01; chip select is left as
// it is and no command is sent first.
std::uint8_t wait_response();

// Clocks 0xFF while the card holds DO low after an R1b. False when it was still busy when
// BUSY_WAIT was over.
bool wait_not_busy(card_bus& bus);
