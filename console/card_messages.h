// The console's words for what the card layer returns: initialisation's progress and outcome, a
// failed identification, what the data-in line did.
#pragma once

#include <cstdio>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/init.h"
#include "session/card_fault.h"
#include "session/open_card.h"

// Runs the card's MMC initialisation and prints its progress and outcome to out: a line before
// every SEND_OP_COND attempt, and whether the card became ready. True only when it did; the
// outcome in result, when given.
bool init_card(std::FILE* out, init_result* result = nullptr);

// After a failed init: a line naming the commands that read the card when it refused
// SEND_OP_COND as an illegal command, as SD cards of version 2 and SDHC cards do.
void print_init_hint(std::FILE* out, const init_result& result);

// A card the door refused, in words: the fault as a sentence, then ": " and the consequence
// ("nothing written") when one is given. A failed identification is its report alone.
void print_fault(std::FILE* out, const session::card_fault& fault, const char* consequence);

// The card opened to be identified, into info. On failure prints the report (the step, what
// came, what the data-in line did) to out and returns false.
bool identify_card(card_info* info, std::FILE* out);

// What a card that kept CRC checking on after close means for the next commands; nothing when
// closed is none.
void print_closing(std::FILE* out, const session::card_fault& closed);

// Closes card (CRC checking off again); false, with what the card answered and what to do
// printed, when it did not turn checking off.
bool closed_cleanly(std::FILE* out, session::open_card& card);

// What the data-in line did on a line of its own; nothing when it changed.
void print_data_in(std::FILE* out, const line_watch& line);
