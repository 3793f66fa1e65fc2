// The console's words for what the card layer returns: initialisation's progress and outcome, a
// failed identification, what the data-in line did.
#pragma once

#include <cstdio>

#include "card/bus.h"
#include "card/card_info.h"

// Runs the card's MMC initialisation and prints its progress and outcome to out: a line before
// every SEND_OP_COND attempt, and whether the card became ready. True only when it did.
bool init_card(std::FILE* out);

// Identifies the card into info. On failure prints the report (the step, what came, what the
// data-in line did) to out and returns false.
bool identify_card(card_info* info, std::FILE* out);

// True, with the reason and then what cannot be done ("its files cannot be read") printed, when
// the card's blocks cannot be read by number.
bool blocks_refused(std::FILE* out, const card_info& card, const char* what_cannot);

// What the data-in line did on a line of its own; nothing when it changed.
void print_data_in(std::FILE* out, const line_watch& line);
