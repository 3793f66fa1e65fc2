// The words both front ends give for what the shared room returns: the console prints them on
// lines of their own, the plugin puts them in its log. Made here once; nothing here prints.
#pragma once

#include <string>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/identify.h"
#include "session/checked_writes.h"
#include "store/image_store.h"

namespace session {

// A failed identification: the step and what came, then, on a line of its own, what the data-in
// line did (data_in_text) when that says anything. No line end after the last line.
std::string identify_failure_text(const identify_result& failure);

// The sentence on the data-in line when it stayed low or high all through; when no port answers,
// that sentence instead: a missing port is not a missing card. Empty when the line changed.
std::string data_in_text(const line_watch& line);

// Why an image and its map were not opened for a rescue of card, in one line without its line
// end, ending in what was left alone.
std::string store_refusal_text(const store::opened& refused, const std::string& name,
                               const card_info& card);

// A card status (SEND_STATUS's R2, the R1 in its high byte) in words: "R1 0x00 (no error), status
// 0x20 (write protect violation)".
std::string status_words(std::uint16_t r2);

// Why a block was not written: "refused by the card", "read back different", "unreadable when
// read back".
const char* fault_words(block_fault fault);

// What the sample read again after a write found, for a card that states stated_blocks: a card
// that stores less than that (its most, and that probe finds its size), blocks that could not be
// read again, what is not taken as written. Sentences, with their full stops.
std::string sample_check_text(const sample_check& check, std::uint64_t stated_blocks);

// Why a write that goes on from its map does not take the card as the map left it, and what is
// written again. Sentences, with their full stops.
std::string resume_check_text(const resume_check& check);

}  // namespace session
