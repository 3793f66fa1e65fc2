#include <cstdio>

#include "sim/trace.h"

namespace mmcsim {

namespace {

struct named_command {
    std::uint8_t index;
    const char* name;
};

// The commands of an MMC or SD card in SPI mode, by their names in the standards.
constexpr named_command COMMAND_NAMES[] = {
    {0, "GO_IDLE_STATE"},
    {1, "SEND_OP_COND"},
    {8, "SEND_IF_COND"},
    {9, "SEND_CSD"},
    {10, "SEND_CID"},
    {12, "STOP_TRANSMISSION"},
    {13, "SEND_STATUS"},
    {16, "SET_BLOCKLEN"},
    {17, "READ_SINGLE_BLOCK"},
    {18, "READ_MULTIPLE_BLOCK"},
    {24, "WRITE_BLOCK"},
    {25, "WRITE_MULTIPLE_BLOCK"},
    {27, "PROGRAM_CSD"},
    {28, "SET_WRITE_PROT"},
    {29, "CLR_WRITE_PROT"},
    {30, "SEND_WRITE_PROT"},
    {32, "ERASE_WR_BLK_START"},
    {33, "ERASE_WR_BLK_END"},
    {34, "UNTAG_SECTOR"},
    {35, "ERASE_GROUP_START"},
    {36, "ERASE_GROUP_END"},
    {37, "UNTAG_ERASE_GROUP"},
    {38, "ERASE"},
    {42, "LOCK_UNLOCK"},
    {55, "APP_CMD"},
    {56, "GEN_CMD"},
    {58, "READ_OCR"},
    {59, "CRC_ON_OFF"},
};

// Where an MMC's command differs from the SD card's of the same index.
constexpr named_command MMC_COMMAND_NAMES[] = {
    {8, "SEND_EXT_CSD"},
    {32, "TAG_SECTOR_START"},
    {33, "TAG_SECTOR_END"},
};

const char* data_response_meaning(std::uint8_t response) {
    switch (response & 0x1F) {
    case 0x05:
        return "accepted";
    case 0x0B:
        return "CRC error";
    case 0x0D:
        return "write error";
    default:
        return "unknown";
    }
}

// The SD application commands, sent after APP_CMD.
constexpr named_command APPLICATION_COMMAND_NAMES[] = {
    {13, "SD_STATUS"},       {22, "SEND_NUM_WR_BLOCKS"},  {23, "SET_WR_BLK_ERASE_COUNT"},
    {41, "SD_SEND_OP_COND"}, {42, "SET_CLR_CARD_DETECT"}, {51, "SEND_SCR"},
};

}  // namespace

const char* command_name(std::uint8_t index, bool application, bool mmc) {
    if (mmc && !application) {
        for (const named_command& c : MMC_COMMAND_NAMES) {
            if (c.index == index) {
                return c.name;
            }
        }
    }
    if (application) {
        for (const named_command& c : APPLICATION_COMMAND_NAMES) {
            if (c.index == index) {
                return c.name;
            }
        }
    }
    for (const named_command& c : COMMAND_NAMES) {
        if (c.index == index) {
            return c.name;
        }
    }
    return nullptr;
}

std::string describe(const trace_event& event) {
    char line[128];
    switch (event.what) {
    case trace_event::kind::chip_select:
        std::snprintf(line, sizeof line, "CS %d", event.level);
        break;
    case trace_event::kind::byte:
        std::snprintf(line, sizeof line, "byte %02X -> %02X%s", event.mosi, event.miso,
                      event.selected ? "" : " (deselected)");
        break;
    case trace_event::kind::command: {
        const char* name = command_name(event.index, event.application, event.mmc);
        char answer[40];
        if (event.answer < 0) {
            std::snprintf(answer, sizeof answer, "no answer");
        } else if (event.has_trailer && event.index == 13 && !event.application) {
            std::snprintf(answer, sizeof answer, "R1 0x%02X R2 0x%02X", event.answer & 0xFF,
                          static_cast<unsigned>(event.trailer & 0xFF));
        } else if (event.has_trailer) {
            // READ_OCR answers R3, SEND_IF_COND R7.
            std::snprintf(answer, sizeof answer, "R1 0x%02X %s 0x%08lX", event.answer & 0xFF,
                          event.index == 8 ? "R7" : "R3",
                          static_cast<unsigned long>(event.trailer));
        } else {
            std::snprintf(answer, sizeof answer, "R1 0x%02X", event.answer & 0xFF);
        }
        std::snprintf(line, sizeof line, "%sCMD%u%s%s arg 0x%08lX -> %s",
                      event.application ? "A" : "", unsigned{event.index}, name ? " " : "",
                      name ? name : "", static_cast<unsigned long>(event.argument), answer);
        break;
    }
    case trace_event::kind::write_token:
        if (event.value == 0xFD) {
            std::snprintf(line, sizeof line, "stop token 0xFD");
        } else {
            std::snprintf(line, sizeof line, "data token 0x%02X, block %llu", event.value,
                          static_cast<unsigned long long>(event.number));
        }
        break;
    case trace_event::kind::data_response:
        std::snprintf(line, sizeof line, "data response 0x%02X (%s), block %llu", event.value,
                      data_response_meaning(event.value),
                      static_cast<unsigned long long>(event.number));
        break;
    case trace_event::kind::busy:
        std::snprintf(line, sizeof line, "busy %llu bytes",
                      static_cast<unsigned long long>(event.number));
        break;
    case trace_event::kind::setup_violation:
        std::snprintf(line, sizeof line, "setup violation: DI changed with the rising clock edge");
        break;
    default:
        line[0] = '\0';
        break;
    }
    return line;
}

}  // namespace mmcsim
