#include "session/reasons.h"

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
    char text[160];
    describe_data_in(line, text, sizeof text);
    return text;
}

std::string identify_failure_text(const identify_result& failure) {
    char text[400];
    describe_identify_failure(failure, text, sizeof text);
    std::string report = text;
    const std::string line = data_in_text(failure.result.line);
    if (!line.empty()) {
        report += "\n" + line;
    }
    return report;
}

std::string store_refusal_text(const store::opened& refused, const std::string& name,
                               const card_info& card) {
    const std::string image = "\"" + name + "\"";
    const std::string map = "\"" + name + ".map\"";
    const std::string why = std::strerror(refused.error);
    switch (refused.status) {
    case store::open_status::created:
    case store::open_status::resumed:
        break;
    case store::open_status::in_use:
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
        const store::card_identity& of_map = *refused.map_card;
        // Addressing is named only where it is what tells the two apart.
        const bool by_addressing = std::memcmp(of_map.cid, card.cid, sizeof card.cid) == 0 &&
                                   of_map.capacity_blocks == card.capacity_blocks;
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

std::string status_words(std::uint16_t r2) {
    char r1[120];
    char bits[200];
    describe_r1(static_cast<std::uint8_t>(r2 >> 8), r1, sizeof r1);
    describe_status(static_cast<std::uint8_t>(r2 & 0xFF), bits, sizeof bits);
    char text[360];
    std::snprintf(text, sizeof text, "R1 0x%02X (%s), status 0x%02X (%s)", r2 >> 8, r1, r2 & 0xFF,
                  bits);
    return text;
}

const char* fault_words(block_fault fault) {
    switch (fault) {
    case block_fault::refused:
        return "refused by the card";
    case block_fault::differs:
        return "read back different";
    case block_fault::unreadable:
        break;
    }
    return "unreadable when read back";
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
