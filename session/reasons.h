// The words both front ends give for what the shared room returns: the console prints them on
// lines of their own, the plugin puts them in its log. Made here once; nothing here prints.
#pragma once

#include <string>

#include "card/bus.h"
#include "card/card_info.h"
#include "card/identify.h"
#include "session/card_fault.h"
#include "session/checked_reads.h"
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

// What the words of a fault may name besides the fault: the store's image, the card opened first.
struct fault_context {
    std::string store_name;
    const card_info* card = nullptr;
};

// A fault in words, as a clause that starts in lower case and has no full stop, so that a front
// end can add what follows from it ("...: nothing written."). A failed identification's report
// keeps its own lines and sentences (one_line joins them).
std::string fault_text(const card_fault& fault, const fault_context& context = {});

// The first letter of a clause made upper case: the start of a sentence.
std::string sentence(std::string clause);

// A report of several lines on one line, as a log wants it.
std::string one_line(std::string text);

// "the card is write-protected (TMP_WRITE_PROTECT in its CSD)".
std::string protection_text(write_refusal refusal);

// "block 7 not written after 4 tries: refused by the card (write error token 0x0D ...)".
std::string failed_block_text(const failed_block& failed);

// "block 7 unreadable after 4 tries (CRC16 mismatch: ...)".
std::string unreadable_text(std::uint64_t block, const tried_block& tried);

// Whether two blocks given up are told as one range: the same number of tries, failing the same
// way (a CRC16 mismatch is one way, whatever the checksums).
bool same_unreadable_reason(const tried_block& a, const tried_block& b);

// "blocks 7 to 9 unreadable after 4 tries (no data token ...)", with the reason of the first;
// unreadable_text for one block.
std::string unreadable_range_text(std::uint64_t first, std::uint64_t count,
                                  const tried_block& tried);

// What the sample read again after a write found, for a card that states stated_blocks: a card
// that stores less than that (its most, and that probe finds its size), blocks that could not be
// read again, what is not taken as written. Sentences, with their full stops.
std::string sample_check_text(const sample_check& check, std::uint64_t stated_blocks);

// Why a write that goes on from its map does not take the card as the map left it, and what is
// written again. Sentences, with their full stops.
std::string resume_check_text(const resume_check& check);

}  // namespace session
