#include "session/reasons.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "card/protocol.h"
#include "card/result.h"
#include "card/writes.h"
#include "platform/port.h"

namespace session {

namespace {

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

}  // namespace

std::string data_in_text(const line_watch& line) {
    // Without a port the line levels are whatever an empty bus reads, or what a port out of reach
    // is taken to read: they say nothing of a card or its wiring.
    if (!port_answers()) {
        return "No port answers there (it could not be reached, or its data register does not hold "
               "what is written to it), so what was read says nothing about a card: see the "
               "message on standard error, and mmcread --list-ports.";
    }
    char text[320];
    describe_data_in(line, text, sizeof text);
    return text;
}

std::string identify_failure_text(const identify_result& failure) {
    char text[400];
    describe_identify_failure(failure, text, sizeof text);
    std::string report = text;
    const std::string line = data_in_text(failure.result.line);
    // An empty description adds no line, so the report never ends in a bare newline.
    if (!line.empty()) {
        report += "\n" + line;
    }
    return report;
}

std::string store_refusal_text(const store::opened& refused, const std::string& name,
                               const card_info& card) {
    const std::string image = "\"" + name + "\"";
    const std::string map = "\"" + name + ".map\"";
    // Copied into a string at once, because a later strerror call may overwrite the buffer it
    // returns. Only the cases that append it depend on the error number.
    const std::string why = std::strerror(refused.error);
    switch (refused.status) {
    // These two are no refusals: they leave the switch and give the empty string at the end.
    case store::open_status::created:
    case store::open_status::resumed:
        break;
    case store::open_status::in_use:
        // A process number of 0 stands for a holder that is not known, so the program and number
        // are left out.
        if (refused.holder.pid != 0) {
            return image + " is in use by " + refused.holder.program + " (process " +
                   number(refused.holder.pid) + "), which holds \"" + refused.lock_path +
                   "\": nothing touched.";
        }
        return image + " is in use by another process, which holds \"" + refused.lock_path +
               "\" and has not written its name there: nothing touched.";
    case store::open_status::lock_failed:
        return "Cannot make lock file \"" + refused.lock_path + "\" for " + image + ": " + why +
               ". Nothing touched.";
    case store::open_status::map_unreadable:
        return "Cannot read map file " + map + ": " + why;
    case store::open_status::map_damaged:
        return "Map file " + map + " cannot be used (" + refused.detail + "). Nothing touched.";
    case store::open_status::other_card: {
        // Relies on map_card holding a value whenever the status is other_card; it is dereferenced
        // without a test.
        const store::card_identity& of_map = *refused.map_card;
        // Addressing is named only where it is what tells the two apart.
        const bool by_addressing = std::memcmp(of_map.cid, card.cid, sizeof card.cid) == 0 &&
                                   of_map.capacity_blocks == card.capacity_blocks;
        // Gives empty text unless CID and capacity both match. With the same CID and 1000 blocks
        // on both sides, a map made by block numbers and a card using byte addresses read "1000
        // blocks, read by block numbers" and "1000 blocks, read by byte addresses"; without this
        // the two descriptions would be identical.
        const auto addressing = [by_addressing](bool block_numbers) {
            return !by_addressing  ? ""
                   : block_numbers ? ", read by block numbers"
                                   : ", read by byte addresses";
        };
        return map + " is the map of another card: CID " + store::cid_text(of_map.cid) + ", " +
               number(of_map.capacity_blocks) + " blocks" + addressing(of_map.block_addressing) +
               ". This card: CID " + store::cid_text(card.cid) + ", " +
               number(card.capacity_blocks) + " blocks" + addressing(card.block_addressing) +
               ". Nothing touched.";
    }
    case store::open_status::image_missing:
        return "Cannot open image file " + image + " that " + map + " describes: " + why;
    case store::open_status::image_short:
        return "Image file " + image + " holds " + number(refused.image_bytes) +
               " bytes, less than the " + number(refused.needed_bytes) + " that " + map +
               " vouches for. Nothing touched.";
    case store::open_status::image_long:
        return "Image file " + image + " holds " + number(refused.image_bytes) +
               " bytes, more than the card's " + number(card.capacity_blocks * BLOCK_BYTES) +
               ". Nothing touched.";
    case store::open_status::exists_without_map:
        return image + " is there and has no map " + map +
               ": it is not overwritten. Give another name, or move the file away.";
    case store::open_status::not_created:
        return "Cannot create image file " + image + ": " + why;
    }
    return std::string();
}

// The high byte is R1 and the low byte the status bits: 0x0402 gives R1 0x04 and status 0x02.
std::string status_words(std::uint16_t r2) {
    char r1[120];
    char bits[200];
    describe_r1(static_cast<std::uint8_t>(r2 >> 8), r1, sizeof r1);
    describe_status(static_cast<std::uint8_t>(r2 & 0xFF), bits, sizeof bits);
    // Holds the longest result: 119 and 199 characters from the two buffers, 26 of fixed text and
    // hex digits, and the terminator make 345.
    char text[360];
    std::snprintf(text, sizeof text, "R1 0x%02X (%s), status 0x%02X (%s)", r2 >> 8, r1, r2 & 0xFF,
                  bits);
    return text;
}

// The words are string literals, so the pointer stays valid and is not to be freed.
const char* fault_words(block_fault fault) {
    switch (fault) {
    case block_fault::refused:
        return "refused by the card";
    case block_fault::differs:
        return "read back different";
    // Leaves the switch for the final return, which also covers a value outside the enumeration.
    case block_fault::unreadable:
        break;
    }
    return "unreadable when read back";
}

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

std::string protection_text(write_refusal refusal) {
    switch (refusal) {
    case write_refusal::none:
        break;
    case write_refusal::temporary_protection:
        return "the card is write-protected (TMP_WRITE_PROTECT in its CSD)";
    case write_refusal::permanent_protection:
        return "the card is write-protected for good (PERM_WRITE_PROTECT in its CSD)";
    }
    // Only a server started without writable=1 refuses writes with nothing said against them.
    return "the card is served read only (writable=1 not given)";
}

std::string crc_answer_text(const char* what, const card_result& answer) {
    char meaning[96];
    describe_r1(answer.r1, meaning, sizeof meaning);
    char text[200];
    std::snprintf(text, sizeof text,
                  "the card did not turn CRC checking %s (%s, CMD%u, answer 0x%02X: %s)", what,
                  command_name(CMD_CRC_ON_OFF), static_cast<unsigned>(CMD_CRC_ON_OFF), answer.r1,
                  meaning);
    return text;
}

std::string failed_block_text(const failed_block& failed) {
    char why[200];
    describe_card_result(failed.last, why, sizeof why);
    char text[400];
    std::snprintf(text, sizeof text, "block %" PRIu64 " not written after %d tries: %s",
                  failed.block, failed.tries, fault_words(failed.fault));
    std::string out = text;
    // A block read back different was read whole: the read has nothing to say.
    if (failed.fault != block_fault::differs) {
        out += std::string(" (") + why + ")";
    }
    return out;
}

std::string unreadable_text(std::uint64_t block, const tried_block& tried) {
    char reason[200];
    describe_card_result(tried.last, reason, sizeof reason);
    char text[300];
    std::snprintf(text, sizeof text, "block %" PRIu64 " unreadable after %d tries (%s)", block,
                  tried.tries, reason);
    return text;
}

bool same_unreadable_reason(const tried_block& a, const tried_block& b) {
    if (a.tries != b.tries || a.last.status != b.last.status) {
        return false;
    }
    if (a.last.status == card_status::crc_mismatch) {
        return true;
    }
    char reason_a[200], reason_b[200];
    describe_card_result(a.last, reason_a, sizeof reason_a);
    describe_card_result(b.last, reason_b, sizeof reason_b);
    return std::strcmp(reason_a, reason_b) == 0;
}

std::string unreadable_range_text(std::uint64_t first, std::uint64_t count,
                                  const tried_block& tried) {
    if (count == 1) {
        return unreadable_text(first, tried);
    }
    char reason[200];
    if (tried.last.status == card_status::crc_mismatch) {
        // Each block's checksums differ: the range names the fault, not the numbers.
        std::snprintf(reason, sizeof reason,
                      "CRC16 mismatch: the CRC16 the card sent is not that of the data");
    } else {
        describe_card_result(tried.last, reason, sizeof reason);
    }
    char text[300];
    std::snprintf(text, sizeof text,
                  "blocks %" PRIu64 " to %" PRIu64 " (%" PRIu64 ") unreadable after %d tries (%s)",
                  first, first + count - 1, count, tried.tries, reason);
    return text;
}

namespace {

std::string write_failed_text(const card_fault& f) {
    std::string out = failed_block_text(f.failed);
    if (f.noted) {
        char why[200];
        if (!card_ok(f.note.fault) && f.note.fault.status != f.failed.last.status) {
            describe_card_result(f.note.fault, why, sizeof why);
            out += std::string("; the write: ") + why;
        }
        if (f.note.status_known && f.note.r2 != 0) {
            out += "; card status " + status_words(f.note.r2);
        }
    }
    if (f.failures > 1) {
        out += "; " + std::to_string(f.failures - 1) + " more blocks of the request not written";
    }
    return out;
}

}  // namespace

std::string fault_text(const card_fault& f, const fault_context& context) {
    const std::string store = "\"" + context.store_name + "\"";
    char text[300];
    switch (f.kind) {
    case fault_kind::none:
        break;
    case fault_kind::no_card:
        return identify_failure_text(f.identified);
    case fault_kind::no_capacity:
        return "the card does not say its capacity";
    case fault_kind::beyond_byte_addresses:
        return "the card says it is larger than byte addresses reach (4 GiB)";
    case fault_kind::crc_refused:
        return crc_answer_text("on", f.card);
    case fault_kind::crc_not_off:
        return crc_answer_text("off again", f.card);
    case fault_kind::write_protected:
        return protection_text(f.protection);
    case fault_kind::card_gone:
        return "the card does not answer: " + identify_failure_text(f.identified);
    case fault_kind::other_card:
        return "another card is in the socket (CID " + store::cid_text(f.now.cid) +
               (context.card != nullptr
                    ? "); the card opened before is CID " + store::cid_text(context.card->cid)
                    : std::string(")"));
    case fault_kind::unreadable:
        return unreadable_text(f.block, f.tried);
    case fault_kind::write_failed:
        return write_failed_text(f);
    case fault_kind::write_stopped:
        std::snprintf(text, sizeof text,
                      "the card stopped answering while it was written: blocks from %" PRIu64
                      " on may hold the old bytes or the new",
                      f.block);
        return text;
    case fault_kind::status_error:
        if (!card_ok(f.card)) {
            char reason[200];
            describe_card_result(f.card, reason, sizeof reason);
            return std::string("the card's status could not be read: ") + reason;
        }
        return "the card's status after writing: " + status_words(f.r2);
    case fault_kind::sample_failed:
        return sample_check_text(f.sample, context.card != nullptr ? context.card->capacity_blocks
                                                                   : f.found.capacity_blocks);
    case fault_kind::still_busy:
        std::snprintf(text, sizeof text, "the card stayed busy longer than %lld ms",
                      static_cast<long long>(WRITE_BUSY_WAIT.min_time.count()));
        return text;
    case fault_kind::store_refused:
        return store_refusal_text(f.refusal, context.store_name,
                                  context.card != nullptr ? *context.card : f.found);
    case fault_kind::store_not_saved:
        return "the map of " + store + " could not be saved: " + std::strerror(f.error);
    case fault_kind::store_unreadable:
        return store + " could not be read: " + std::strerror(f.error);
    case fault_kind::store_unwritable:
        return store + " could not be written: " + std::strerror(f.error);
    }
    return std::string();
}

std::string sentence(std::string clause) {
    if (!clause.empty() && clause[0] >= 'a' && clause[0] <= 'z') {
        clause[0] = static_cast<char>(clause[0] - 'a' + 'A');
    }
    return clause;
}

std::string sample_check_text(const sample_check& check, std::uint64_t stated_blocks) {
    if (check.stop) {
        return check.stop == write_stop::interrupted
                   ? "Interrupted while blocks written were read again: the write is not taken "
                     "as done."
                   : "The card stopped answering while blocks written were read again: the "
                     "write is not taken as done.";
    }
    std::string text;
    if (!check.changed.empty()) {
        text = "The card stores less than it states: of " + number(check.sampled) +
               " blocks written and read again, " + number(check.changed.size()) +
               " read back changed (the first: block " + number(check.changed.front()) +
               ") after later blocks were written, which the card keeps in the same place. It "
               "holds at most " +
               number(check.holds_at_most) + " blocks, not the " + number(stated_blocks) +
               " it states; probe finds its size.";
    }
    if (!check.unreadable.empty()) {
        text += std::string(text.empty() ? "" : " ") + "Of " + number(check.sampled) +
                " blocks written and read again, " + number(check.unreadable.size()) +
                " could not be read (the first: block " + number(check.unreadable.front()) + ").";
    }
    std::uint64_t blocks = 0;
    for (const mmcvol::block_run& r : check.not_written) {
        blocks += r.count;
    }
    return text + " The " + number(blocks) + " blocks they stand for are not taken as written.";
}

std::string resume_check_text(const resume_check& check) {
    if (check.stop) {
        return check.stop == write_stop::interrupted
                   ? "Interrupted while the card was compared with what the map says is written."
                   : "The card stopped answering while it was compared with what the map says "
                     "is written.";
    }
    if (check.image_error != 0) {
        return std::string("The image could not be read to compare the card with it: ") +
               std::strerror(check.image_error) + ".";
    }
    std::string text = "Of " + number(check.sampled) +
                       " blocks the map says are written, read again to tell that this is the "
                       "card it was written to, ";
    if (check.differ > 0) {
        text += number(check.differ) + " read back other than the image";
    }
    if (check.unreadable > 0) {
        text += std::string(check.differ > 0 ? " and " : "") + number(check.unreadable) +
                " could not be read";
    }
    text += " (the first: block " + number(check.first_differing.value_or(0)) +
            "): another card with the same CID, or this one changed since. The " +
            number(check.rewritten) + " blocks around them are written again.";
    return text;
}

}  // namespace session
