// The console's words for initialisation and identification, on card answers no real card gives,
// scripted on the recording port.
#include "console/card_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "card/crc.h"
#include "card/identify.h"
#include "testing/captured_output.h"
#include "testing/card_script.h"
#include "testing/case_table.h"
#include "testing/recording_port.h"
#include "testing/text.h"

namespace {

using fake::filler;
using fake::operator+;
using fake::wire;

struct init_case {
    const char* name;
    std::vector<std::uint8_t> card_sends;  // one byte per exchange, after 16 bytes of idle line
    std::string printed;
    std::string wire;
    std::uint8_t cs_after;  // chip select when card_init returns
};

class card_init_scripted : public ::testing::TestWithParam<init_case> {};

// Every scripted answer is a failure of card_init.
TEST_P(card_init_scripted, fails) {
    const init_case& c = GetParam();
    fake::port().reset();
    fake::port().script_input_bytes(filler(16) + c.card_sends);
    harness::captured_output out;
    EXPECT_FALSE(init_card(out.stream()));
    EXPECT_EQ(out.text(), c.printed);
    EXPECT_EQ(wire(), c.wire);
    EXPECT_EQ(fake::port().data & 0x01, c.cs_after);
}

const init_case init_cases[] = {
    // Only 0x01 means the card took the reset; 0x00 still ends the polling at once, and the card
    // stays selected.
    {"ready_answer_to_go_idle_is_a_failure",
     {0x00},
     "",
     "CS1 FFx10 CS0 40 00 00 00 00 95 FF>00",
     0},
    // A card that takes the reset and then goes silent: the silence ends the loop after one
    // attempt, and it is a failure, not "initialized".
    {"silence_after_reset_is_reported",
     {0x01},
     "Sending Command 1\n"
     "Card did not become ready (response 0xFF).\n",
     "CS1 FFx10 CS0 40 00 00 00 00 95 FF>01 CS1 FF CS0 41 00 FF C0 00 FFx10 CS1 FF",
     1},
    // A card that answers CMD1 with errors: the last of the nine polls is the answer named.
    {"error_answer_to_op_cond_is_named",
     std::vector<std::uint8_t>{0x01} + filler(8) + std::vector<std::uint8_t>{0x05} + filler(6) +
         std::vector<std::uint8_t>{0x04},
     "Sending Command 1\nCard did not become ready (response 0x04).\n",
     "CS1 FFx10 CS0 40 00 00 00 00 95 FF>01 CS1 FF CS0 41 00 FF C0 00 FF FF FF>05 FFx6 FF>04 CS1 "
     "FF",
     1},
};

INSTANTIATE_TEST_SUITE_P(answers, card_init_scripted, ::testing::ValuesIn(init_cases),
                         harness::case_name());

// What an SD version 1 card sends through identification, exchange by exchange: the host's frame
// bytes meet 0xFF, then the answer comes in the first poll, then one gap byte.
struct sd_v1_script {
    std::vector<std::uint8_t> bytes = filler(10);

    void answer(std::initializer_list<std::uint8_t> r) {
        bytes = bytes + filler(6) + std::vector<std::uint8_t>(r) + filler(1);
    }
    void register_block(std::vector<std::uint8_t> reg, std::uint16_t crc) {
        bytes = bytes + filler(6) + std::vector<std::uint8_t>{0x00, 0xFE} + reg +
                std::vector<std::uint8_t>{static_cast<std::uint8_t>(crc >> 8),
                                          static_cast<std::uint8_t>(crc)} +
                filler(1);
    }
    sd_v1_script() {
        answer({0x01});                          // GO_IDLE_STATE
        answer({0x05, 0xFF, 0xFF, 0xFF, 0xFF});  // SEND_IF_COND: illegal command
        answer({0x01});                          // APP_CMD
        answer({0x00});                          // SD_SEND_OP_COND: ready
        answer({0x00});                          // SET_BLOCKLEN
    }
};

// The CSD of a SanDisk SD256 (a published example); its own CRC7 is the last byte.
const std::vector<std::uint8_t> SD256_CSD = {0x00, 0x26, 0x00, 0x32, 0x1F, 0x59, 0x83, 0xC4,
                                             0xFE, 0xFA, 0xCF, 0xFF, 0x92, 0x40, 0x40, 0xC1};

struct checksum_case {
    const char* name;
    std::uint8_t flip_byte;  // of the CSD as sent
    bool block_crc_follows_flip;
    std::string report;
};

const checksum_case checksum_cases[] = {
    {"crc16_wrong", 3, false,
     "Card identification failed at SEND_CSD (CMD9): the register's CRC16 is 0x"},
    {"crc7_wrong", 3, true,
     "Card identification failed at SEND_CSD (CMD9): the register's own CRC7 is wrong (last "
     "byte 0xC1).\n"},
};

class register_checksum : public ::testing::TestWithParam<checksum_case> {};

TEST_P(register_checksum, is_checked) {
    const checksum_case& c = GetParam();
    std::vector<std::uint8_t> sent = SD256_CSD;
    sent[c.flip_byte] ^= 0x01;
    const std::vector<std::uint8_t>& crc_of = c.block_crc_follows_flip ? sent : SD256_CSD;
    sd_v1_script script;
    script.register_block(sent, crc16(crc_of.data(), crc_of.size()));
    fake::port().reset();
    fake::port().script_input_bytes(script.bytes);
    harness::captured_output out;
    card_info info{};
    EXPECT_FALSE(identify_card(&info, out.stream()));
    EXPECT_EQ(out.text().substr(0, c.report.size()), c.report);
    const std::string w = wire();
    EXPECT_EQ(w.substr(w.size() - 6), "CS1 FF");
}

INSTANTIATE_TEST_SUITE_P(card_identify_scripted, register_checksum,
                         ::testing::ValuesIn(checksum_cases), harness::case_name());

// What an MMC of SPEC_VERS 4 sends through identification up to SEND_EXT_CSD: SEND_IF_COND and
// SD_SEND_OP_COND refused, SEND_OP_COND ready, then the eMMC's CSD and CID of the register examples.
struct mmc_v4_script : sd_v1_script {
    mmc_v4_script() {
        bytes = filler(10);
        answer({0x01});                          // GO_IDLE_STATE
        answer({0x05, 0xFF, 0xFF, 0xFF, 0xFF});  // SEND_IF_COND: illegal command
        answer({0x05});                          // APP_CMD: illegal command
        answer({0x05});                          // SD_SEND_OP_COND: illegal command
        answer({0x00});                          // SEND_OP_COND: ready
        answer({0x00});                          // SET_BLOCKLEN
        register_block(EMMC_CSD, crc16(EMMC_CSD.data(), EMMC_CSD.size()));
        register_block(EMMC_CID, crc16(EMMC_CID.data(), EMMC_CID.size()));
    }
    static const std::vector<std::uint8_t> EMMC_CSD, EMMC_CID;
};
const std::vector<std::uint8_t> mmc_v4_script::EMMC_CSD = {
    0xD0, 0x0F, 0x00, 0x32, 0x0F, 0x59, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x92, 0x40, 0x40, 0x11};
const std::vector<std::uint8_t> mmc_v4_script::EMMC_CID = {
    0x45, 0x01, 0x00, 0x53, 0x45, 0x4D, 0x31, 0x36, 0x47, 0x90, 0xE0, 0x35, 0x06, 0xAE, 0xBF, 0x4D};

// The EXT_CSD of a 16 GB eMMC: EXT_CSD_REV 5, SEC_COUNT 30,777,344, the rest zero.
std::vector<std::uint8_t> emmc_16_gb_ext_csd() {
    std::vector<std::uint8_t> ext_csd(512, 0x00);
    ext_csd[192] = 5;  // EXT_CSD_REV
    ext_csd[212] = 0x00;
    ext_csd[213] = 0xA0;
    ext_csd[214] = 0xD5;
    ext_csd[215] = 0x01;  // SEC_COUNT 30,777,344: 16 GB
    return ext_csd;
}

const std::vector<std::uint8_t> EMMC_EXT_CSD = emmc_16_gb_ext_csd();
const std::uint16_t EMMC_EXT_CSD_CRC = crc16(EMMC_EXT_CSD.data(), EMMC_EXT_CSD.size());

// The answer to SEND_EXT_CSD and the register's data block, carrying crc.
std::vector<std::uint8_t> ext_csd_block(std::uint16_t crc) {
    return std::vector<std::uint8_t>{0x00, 0xFE} + EMMC_EXT_CSD +
           std::vector<std::uint8_t>{static_cast<std::uint8_t>(crc >> 8),
                                     static_cast<std::uint8_t>(crc)};
}

std::string crc16_wrong_report(std::uint16_t sent, std::uint16_t computed) {
    char hex[40];
    std::snprintf(hex, sizeof hex, "%04X, its 512 bytes give 0x%04X.\n", sent, computed);
    return "the register's CRC16 is 0x" + std::string(hex);
}

struct ext_csd_answer_case {
    const char* name;
    std::vector<std::uint8_t> card_sends;  // after SEND_EXT_CSD's frame
    std::string report;                    // empty: identified
};

const ext_csd_answer_case ext_csd_answer_cases[] = {
    {"identified", ext_csd_block(EMMC_EXT_CSD_CRC), ""},
    {"refused", {0x04}, "answer 0x04 (illegal command), expected 0x00.\n"},
    {"no_answer", filler(9), "no answer (last byte 0xFF), expected 0x00.\n"},
    {"error_token", {0x00, 0x08}, "error token 0x08 (out of range) instead of the register.\n"},
    {"crc16_wrong", ext_csd_block(static_cast<std::uint16_t>(EMMC_EXT_CSD_CRC ^ 1)),
     crc16_wrong_report(static_cast<std::uint16_t>(EMMC_EXT_CSD_CRC ^ 1), EMMC_EXT_CSD_CRC)},
};

class ext_csd_answer : public ::testing::TestWithParam<ext_csd_answer_case> {};

// SEND_EXT_CSD is CMD8 with argument 0, sent once the card is known to be an MMC; its data
// block's CRC16 is checked, and a failure names the MMC's command.
TEST_P(ext_csd_answer, ext_csd_of_an_mmc_version_4) {
    const ext_csd_answer_case& c = GetParam();
    mmc_v4_script script;
    script.bytes = script.bytes + filler(6) + c.card_sends + filler(1);
    fake::port().reset();
    fake::port().script_input_bytes(script.bytes);
    harness::captured_output out;
    card_info info{};
    const bool identified = identify_card(&info, out.stream());
    EXPECT_EQ(identified, c.report.empty());
    if (identified) {
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(info.type, card_type::mmc);
        EXPECT_TRUE(info.has_ext_csd);
        EXPECT_EQ(info.capacity_blocks, 30777344u);
        EXPECT_TRUE(info.block_addressing);
        EXPECT_EQ(std::vector<std::uint8_t>(info.ext_csd, info.ext_csd + 512), EMMC_EXT_CSD);
    } else {
        EXPECT_EQ(out.text(), "Card identification failed at SEND_EXT_CSD (CMD8): " + c.report);
    }
    // SEND_EXT_CSD is CMD8 with argument 0 and its CRC7, once, after the SD card's SEND_IF_COND;
    // the card is deselected at the end.
    const std::string w = wire();
    const std::uint8_t frame[] = {0x48, 0, 0, 0, 0};
    char cmd8[40];
    std::snprintf(cmd8, sizeof cmd8, "48 00 00 00 00 %02X ", (crc7(frame, 5) << 1) | 1);
    const std::size_t at = w.find(cmd8);
    ASSERT_NE(at, std::string::npos) << w;
    EXPECT_EQ(w.find("48 00 00 00 00", at + 1), std::string::npos);
    EXPECT_LT(w.find("48 00 00 01 AA"), at);
    EXPECT_EQ(w.substr(w.size() - 6), "CS1 FF");
}

INSTANTIATE_TEST_SUITE_P(card_identify_scripted, ext_csd_answer,
                         ::testing::ValuesIn(ext_csd_answer_cases), harness::case_name());

// DO held low by a wiring or power fault: the reset seems answered with 0x00, and the report says
// what the line did.
TEST(card_identify_scripted, data_in_stuck_low) {
    fake::port().reset();
    fake::port().status_idle = 0x80;  // bit 7 set: DO low
    harness::captured_output out;
    card_info info{};
    EXPECT_FALSE(identify_card(&info, out.stream()));
    EXPECT_EQ(out.text(),
              "Card identification failed at GO_IDLE_STATE (CMD0): answer 0x00 (no error), "
              "expected 0x01 (idle).\n"
              "Data in stayed low all through: a power or wiring fault (card power, pin 11 BUSY "
              "to the card's DO), as wired (default)"
              ": --wiring detect tries every known wiring, --wiring list shows them.\n");
    EXPECT_EQ(wire(), "CS1" + harness::repeated(" FF>00", 10) +
                          " CS0 40>00 00>00 00>00 00>00 00>00 95>00 FF>00 CS1 FF>00");
}

}  // namespace
