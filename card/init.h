// Reset into SPI mode and the way out of idle state.
#pragma once

#include <cstdio>

// SEND_OP_COND attempts before giving up on a card that stays idle. An attempt is at least 468
// port accesses (deselect, one byte, select, the frame, one poll), about 0.47 ms on a legacy port
// at 1 us per access, so the limit gives a card well over one second to finish its power-up.
constexpr int OP_COND_ATTEMPTS = 2500;

// Resets the card with GO_IDLE_STATE and repeats SEND_OP_COND until it leaves idle state. Progress
// and failures go to out. True only when the card reported ready (R1 0x00). Chip select is high
// afterwards, except when GO_IDLE_STATE got no idle answer: then it stays low.
bool card_init(std::FILE* out);
