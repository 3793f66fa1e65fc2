// Reset into SPI mode and the way out of idle state.
#pragma once

#include <chrono>
#include <cstdio>

// A card may take up to 1 s after the reset to finish its power-up and leave idle state. Both
// limits must pass before a card that stays idle is given up: the attempt count is about 1.2 s on
// a legacy port (an attempt is at least 468 port accesses of about 1 us: deselect, one byte,
// select, the frame, one poll), and the clock keeps the second on a faster link, where 2500
// attempts go by in a few milliseconds.
constexpr int OP_COND_ATTEMPTS = 2500;
constexpr std::chrono::seconds OP_COND_TIME{1};

// Resets the card with GO_IDLE_STATE and repeats SEND_OP_COND until it leaves idle state. Progress
// and failures go to out. True only when the card reported ready (R1 0x00). Chip select is high
// afterwards, except when GO_IDLE_STATE got no idle answer: then it stays low.
bool card_init(std::FILE* out);
