// The console's words for what the card layer returns: initialisation's progress and outcome, a
// failed identification, what the data-in line did.
#pragma once

#include <cstdio>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/init.h"

// Runs the card's MMC initialisation and prints its progress and outcome to out: a line before
// every SEND_OP_COND attempt, and whether the card became ready. True only when it did; the
// outcome in result, when given.
bool init_card(std::FILE* out, init_result* result = nullptr);

// After a failed init: a line naming the commands that read the card when it refused
// SEND_OP_COND as an illegal command, as SD cards of version 2 and SDHC cards do.
void print_init_hint(std::FILE* out, const init_result& result);

// Identifies the card into info. On failure prints the report (the step, what came, what the
// data-in line did) to out and returns false.
bool identify_card(card_info* info, std::FILE* out);

// True, with the reason and then what cannot be done ("its files cannot be read") printed, when
// the card's blocks cannot be read by number.
bool blocks_refused(std::FILE* out, const card_info& card, const char* what_cannot);

// What the data-in line did on a line of its own; nothing when it changed.
void print_data_in(std::FILE* out, const line_watch& line);
