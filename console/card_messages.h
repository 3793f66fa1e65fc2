// The console's words for what the card layer returns: initialisation's progress and outcome, a
// failed identification, what the data-in line did.
#pragma once

#include <cstdio>
#include <string>

#include "card/card_info.h"
#include "card/result.h"

// Runs the card's MMC initialisation and prints its progress and outcome to out: a line before
// every SEND_OP_COND attempt, and whether the card became ready. True only when it did.
bool init_card(std::FILE* out);

// Identifies the card into info. On failure prints the report (the step, what came, what the
// data-in line did) to out and returns false.
bool identify_card(card_info* info, std::FILE* out);

// The same, the report (its lines joined by line ends, the last without one) into report.
bool identify_card(card_info* info, std::string* report);

// The sentence on the data-in line when it stayed low or high all through; when no port answers,
// that sentence instead: a missing port is not a missing card. Empty when the line changed.
std::string data_in_text(const line_watch& line);

// data_in_text on a line of its own; nothing when it is empty.
void print_data_in(std::FILE* out, const line_watch& line);
