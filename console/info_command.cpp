/*
 * Identifies the card in the socket, records it in the console state and prints a report of its
 * registers. The record is filled first, and the print helpers then work from the local card_info,
 * so they depend on nothing but the stream and that one structure. EXT_CSD lines appear only for a
 * card that has one, and the OCR value only for the two SD v2 types.
 */
#include "console/info_command.h"

#include <cinttypes>

#include "card/registers.h"
#include "console/card_messages.h"

namespace {

void print_hex(std::FILE* out, const char* label, const std::uint8_t* bytes, int length) {
    std::fputs(label, out);
    for (int i = 0; i < length; ++i) {
        std::fprintf(out, "%02X", bytes[i]);
    }
    std::fputc('\n', out);
}

void print_capacity(std::FILE* out, const card_info& card) {
    const std::uint64_t bytes = card.capacity_blocks * BLOCK_BYTES;
    constexpr double MIB = 1024.0 * 1024.0;
    constexpr double GIB = MIB * 1024.0;
    // The unit changes at exactly 1 GiB. With blocks of 512 bytes, 2097152 blocks print as 1.00
    // GiB, and one block less still prints in MiB, rounded to 1024.00.
    const bool gib = static_cast<double>(bytes) >= GIB;
    std::fprintf(out, "Capacity: %" PRIu64 " blocks of %u bytes (%" PRIu64 " bytes, %.2f %s)\n",
                 card.capacity_blocks, static_cast<unsigned>(BLOCK_BYTES), bytes,
                 static_cast<double>(bytes) / (gib ? GIB : MIB), gib ? "GiB" : "MiB");
}

// EXT_CSD_REV and its version, the raw bytes from EXT_CSD_REV to the end of SEC_COUNT, and what
// SEC_COUNT made of the card.
void print_ext_csd(std::FILE* out, const card_info& card) {
    const ext_csd_fields fields = decode_ext_csd(card.ext_csd);
    std::fprintf(out, "EXT_CSD_REV: %u (MMC %s)\n", static_cast<unsigned>(fields.rev),
                 ext_csd_rev_version(fields.rev));
    char label[40];
    // end is one past the last byte of SEC_COUNT: the label shows end - 1, while the length passed
    // to print_hex is end - EXT_CSD_REV.
    const int end = EXT_CSD_SEC_COUNT + EXT_CSD_SEC_COUNT_BYTES;
    std::snprintf(label, sizeof label, "EXT_CSD bytes %d-%d: ", EXT_CSD_REV, end - 1);
    print_hex(out, label, card.ext_csd + EXT_CSD_REV, end - EXT_CSD_REV);
    // A zero has two meanings, told apart by the revision: the field did not exist yet, or the
    // card left it at 0.
    if (fields.sec_count == 0) {
        std::fprintf(out, "SEC_COUNT: %s: the CSD gives the capacity\n",
                     fields.rev < EXT_CSD_REV_SEC_COUNT ? "none before EXT_CSD_REV 2" : "0");
        return;
    }
    std::fprintf(out, "SEC_COUNT: %u sectors, %s\n", static_cast<unsigned>(fields.sec_count),
                 card.block_addressing ? "sector addressed (over 2 GiB)" : "byte addressed");
}

}  // namespace

// card_known goes false before the attempt and s.card is assigned only after it succeeds, so a
// failed identification leaves the old record in place but marked as not known.
void command_info(console_state& s) {
    s.card_known = false;
    // Another card may be in the socket now: what was read of the last one no longer holds.
    s.files.forget();
    card_info card{};
    if (!identify_card(&card, s.out)) {
        return;
    }
    s.card = card;
    s.card_known = true;

    const card_identity id =
        decode_cid(card.type, card.csd, card.cid, card.has_ext_csd ? card.ext_csd : nullptr);
    std::fprintf(s.out, "Card: %s\n", card_type_name(card.type));
    print_capacity(s.out, card);
    std::fprintf(s.out, "Manufacturer ID: 0x%02X\n", id.manufacturer);
    std::fprintf(s.out, "OEM: %s\n", id.oem[0] != '\0' ? id.oem : "none in this CID layout");
    std::fprintf(s.out, "Product: %s\n", id.product);
    std::fprintf(s.out, "Revision: %d.%d\n", id.revision_major, id.revision_minor);
    std::fprintf(s.out, "Serial number: 0x%08X\n", id.serial);
    std::fprintf(s.out, "Manufactured: %04d-%02d\n", id.year, id.month);
    print_hex(s.out, "CSD: ", card.csd, 16);
    print_hex(s.out, "CID: ", card.cid, 16);
    if (card.has_ext_csd) {
        print_ext_csd(s.out, card);
    }
    if (card.type == card_type::sd_v2 || card.type == card_type::sdhc) {
        std::fprintf(s.out, "OCR: %08X\n", card.ocr);
    } else {
        std::fputs("OCR: not read (only SD v2 cards are asked)\n", s.out);
    }
}
