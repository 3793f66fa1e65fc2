#include "console/info_command.h"

#include <cinttypes>

#include "card/registers.h"

namespace {

void print_hex(std::FILE* out, const char* label, const std::uint8_t* bytes, int length) {
    std::fputs(label, out);
    for (int i = 0; i < length; ++i) {
        std::fprintf(out, "%02X", bytes[i]);
    }
    std::fputc('\n', out);
}

void print_capacity(std::FILE* out, const card_info& card) {
    if (card.capacity_blocks == 0) {
        std::fputs("Capacity: more than 2 GB, given only in EXT_CSD (not read)\n", out);
        return;
    }
    const std::uint64_t bytes = card.capacity_blocks * BLOCK_SIZE;
    constexpr double MIB = 1024.0 * 1024.0;
    constexpr double GIB = MIB * 1024.0;
    const bool gib = static_cast<double>(bytes) >= GIB;
    std::fprintf(out, "Capacity: %" PRIu64 " blocks of 512 bytes (%" PRIu64 " bytes, %.2f %s)\n",
                 card.capacity_blocks, bytes, static_cast<double>(bytes) / (gib ? GIB : MIB),
                 gib ? "GiB" : "MiB");
}

}  // namespace

void command_info(session& s) {
    s.card_known = false;
    card_info card{};
    if (!card_identify(&card, s.out)) {
        return;
    }
    s.card = card;
    s.card_known = true;

    const card_identity id = decode_cid(card.type, card.csd, card.cid);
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
    if (card.type == card_type::sd_v2 || card.type == card_type::sdhc) {
        std::fprintf(s.out, "OCR: %08X\n", card.ocr);
    } else {
        std::fputs("OCR: not read (only SD v2 cards are asked)\n", s.out);
    }
}
