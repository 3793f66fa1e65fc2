// Writes, erases and the write-side registers against answers a real card can give, scripted on
// the recording port: every data response, busy times short and endless, R2 bits, a wrong CRC16,
// and the frames each operation puts on the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "card/crc.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/writes.h"
#include "testing/card_script.h"
#include "testing/case_table.h"
#include "testing/recording_port.h"

namespace {

using fake::filler;
using fake::operator+;
using fake::wire;

using bytes = std::vector<std::uint8_t>;

// A frame as the wire text shows it, its CRC7 computed.
std::string frame_text(std::uint8_t index, std::uint32_t argument) {
    std::uint8_t frame[FRAME_BYTES];
    build_frame(index, argument, 0, frame);
    frame[5] = frame_crc(frame);
    std::string text;
    char buf[4];
    for (const std::uint8_t b : frame) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(buf);
    }
    return text;
}

// What the card sends for a frame answered with r1 at the first poll.
bytes answered(std::uint8_t r1) {
    return filler(FRAME_BYTES) + bytes{r1};
}

std::string describe(const card_result& result) {
    char text[160];
    describe_card_result(result, text, sizeof text);
    return text;
}

card_info card_of(card_type type, bool block_addressing, const char* csd_hex = nullptr) {
    card_info card{};
    card.type = type;
    card.block_addressing = block_addressing;
    for (int i = 0; csd_hex != nullptr && i < REGISTER_BYTES; ++i) {
        card.csd[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(csd_hex + 2 * i, 2), nullptr, 16));
    }
    return card;
}

// A block of 0xFF bytes: its CRC16 is 0x7FA1.
const bytes ERASED_BLOCK(BLOCK_BYTES, 0xFF);

struct data_response_case {
    const char* name;
    bytes card;  // what the card sends after the CRC16: the data response, the busy time
    card_status status;
    std::uint8_t token;
    const char* words;  // describe_card_result
};

const data_response_case data_response_cases[] = {
    {"accepted", {0xE5, 0x00, 0x00}, card_status::ok, 0xE5, "read"},
    {"accepted_upper_bits_clear", {0x05}, card_status::ok, 0x05, "read"},
    {"accepted_after_two_idle_bytes", {0xFF, 0xFF, 0xE5}, card_status::ok, 0xE5, "read"},
    {"crc_error", {0x0B}, card_status::data_response, 0x0B, "data response 0x0B (CRC error)"},
    {"write_error",
     {0xED, 0x00},
     card_status::data_response,
     0xED,
     "data response 0xED (write error)"},
    {"garbage",
     {0x3F},
     card_status::data_response,
     0x3F,
     "data response 0x3F (not a data response)"},
    {"dropped_bit",
     {0xE4},
     card_status::data_response,
     0xE4,
     "data response 0xE4 (not a data response)"},
    {"none", {}, card_status::data_response, 0xFF, "data response 0xFF (not a data response)"},
};

class write_single_block_response : public ::testing::TestWithParam<data_response_case> {};

// The block goes out write-only after WRITE_BLOCK's R1: a gap byte, 0xFE, the data, its CRC16;
// only a data response whose low five bits are 00101 takes it. The busy time is waited out
// either way and the card deselected.
TEST_P(write_single_block_response, only_an_accepted_response_takes_the_block) {
    const data_response_case& c = GetParam();
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + c.card);
    card_bus bus = fast_bus();
    const card_result got = write_single_block(bus, false, 1, ERASED_BLOCK.data());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.command, CMD_WRITE_BLOCK);
    EXPECT_EQ(describe(got), c.words);
    const std::string w = wire(0x01);
    const std::string head =
        "CS0 " + frame_text(CMD_WRITE_BLOCK, 0x200) + " FF>00 FF FE FFx512 7F A1";
    EXPECT_EQ(w.substr(0, head.size()), head);
    EXPECT_EQ(w.substr(w.size() - 7), " CS1 FF");
    EXPECT_TRUE(fake::port().status.empty()) << "the busy time was not waited out";
}

INSTANTIATE_TEST_SUITE_P(write_single_block_scripted, write_single_block_response,
                         ::testing::ValuesIn(data_response_cases), harness::case_name());

// A card that never releases DO after taking the block: the wait gives up once WRITE_BUSY_WAIT is
// over, however long DO stays low, and says how many polls it made.
TEST(write_single_block_scripted, busy_for_ever_is_a_bounded_busy_timeout) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + bytes{0xE5});
    fake::port().status_idle = 0x80;  // DO low from here on
    card_bus bus = fast_bus();
    const card_result got = write_single_block(bus, true, 7, ERASED_BLOCK.data());
    EXPECT_EQ(got.status, card_status::busy_timeout);
    EXPECT_GE(got.detail, WRITE_BUSY_WAIT.polls);
    EXPECT_EQ(describe(got), "still busy after " + std::to_string(got.detail) + " polls");
    EXPECT_EQ(fake::port().data & 0x01, 0x01) << "card deselected";
}

// Busy for a while, then DO released in the middle of a byte: that byte ends the wait.
TEST(write_single_block_scripted, busy_then_ready_counts_its_polls) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + bytes{0xE5, 0x00, 0x00, 0x00, 0x00, 0x0F});
    card_bus bus = line_bus();
    // The exchange of the port lines reads a byte for each one it sends: the card sends 0xFF
    // meanwhile.
    fake::port().status.clear();
    fake::port().script_input_bytes(answered(0x00) + filler(2 + BLOCK_BYTES + CRC16_BYTES) +
                                    bytes{0xE5, 0x00, 0x00, 0x00, 0x00, 0x0F});
    const card_result got = write_single_block(bus, true, 7, ERASED_BLOCK.data());
    EXPECT_EQ(got.status, card_status::ok);
    EXPECT_EQ(got.detail, 4u);
    EXPECT_TRUE(fake::port().status.empty());
    const std::string w = wire(0x01);
    EXPECT_EQ(w.substr(w.size() - 42), "FF>E5 FF>00 FF>00 FF>00 FF>00 FF>0F CS1 FF");
}

// A byte-addressed card cannot take a block at 4 GiB or beyond: nothing is sent.
TEST(write_single_block_scripted, beyond_byte_addressing_sends_nothing) {
    fake::port().reset(0x01);
    card_bus bus = line_bus();
    const card_result got =
        write_single_block(bus, false, BYTE_ADDRESSED_BLOCKS, ERASED_BLOCK.data());
    EXPECT_EQ(got.status, card_status::out_of_range);
    EXPECT_TRUE(fake::port().log.empty());
}

struct run_begin_case {
    const char* name;
    card_type type;
    bool block_addressing;
    std::uint64_t block;
    std::uint32_t pre_erase;
    std::string frames;  // what goes out after CS0, with the card answering 0x00 at once
};

const run_begin_case run_begin_cases[] = {
    {"sd_pre_erase_then_run_at_a_byte_address", card_type::sd_v2, false, 3, 8,
     frame_text(CMD_APP_CMD, 0) + " FF>00 FF " + frame_text(ACMD_SET_WR_BLK_ERASE_COUNT, 8) +
         " FF>00 FF " + frame_text(CMD_WRITE_MULTIPLE_BLOCK, 0x600) + " FF>00"},
    {"sdhc_pre_erase_capped_at_23_bits", card_type::sdhc, true, 0x12345678, 0xFFFFFFFF,
     frame_text(CMD_APP_CMD, 0) + " FF>00 FF " + frame_text(ACMD_SET_WR_BLK_ERASE_COUNT, 0x7FFFFF) +
         " FF>00 FF " + frame_text(CMD_WRITE_MULTIPLE_BLOCK, 0x12345678) + " FF>00"},
    {"sd_without_pre_erase", card_type::sd_v1, false, 1, 0,
     frame_text(CMD_WRITE_MULTIPLE_BLOCK, 0x200) + " FF>00"},
    {"mmc_never_pre_erased", card_type::mmc, true, 9, 64,
     frame_text(CMD_WRITE_MULTIPLE_BLOCK, 9) + " FF>00"},
};

class write_run_begin_frames : public ::testing::TestWithParam<run_begin_case> {};

// SET_WR_BLK_ERASE_COUNT only on an SD card and only when asked, each after its APP_CMD, then
// WRITE_MULTIPLE_BLOCK with the block's argument; the card is left selected for the run.
TEST_P(write_run_begin_frames, sends_the_commands_of_the_card_kind) {
    const run_begin_case& c = GetParam();
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x00) + filler(1) +
                                    answered(0x00));
    card_bus bus = fast_bus();
    const card_info card = card_of(c.type, c.block_addressing);
    const card_result got = write_run_begin(bus, card, c.block, c.pre_erase);
    EXPECT_EQ(got.status, card_status::ok);
    EXPECT_EQ(wire(0x01), "CS0 " + c.frames);
}

INSTANTIATE_TEST_SUITE_P(write_run_begin_scripted, write_run_begin_frames,
                         ::testing::ValuesIn(run_begin_cases), harness::case_name());

// A card that does not know SET_WR_BLK_ERASE_COUNT: no run is started, the card is deselected and
// the words name the application command.
TEST(write_run_begin_scripted, a_refused_pre_erase_starts_no_run) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x04));
    card_bus bus = fast_bus();
    const card_result got = write_run_begin(bus, card_of(card_type::sd_v2, false), 0, 16);
    EXPECT_EQ(got.status, card_status::r1_error);
    EXPECT_EQ(describe(got), "SET_WR_BLK_ERASE_COUNT (ACMD23) answered 0x04 (illegal command)");
    EXPECT_EQ(wire(0x01), "CS0 " + frame_text(CMD_APP_CMD, 0) + " FF>00 FF " +
                              frame_text(ACMD_SET_WR_BLK_ERASE_COUNT, 16) + " FF>04 CS1 FF");
}

// A block of a run: 0xFC before the data, the response and busy time as for one block; the stop
// token ends the run, the stuff byte after it is never taken for the end of busy, and the card's
// busy time after the token is waited out before the card is deselected.
TEST(write_run_scripted, a_block_then_the_stop_token_and_its_busy_time) {
    fake::port().reset(0x00);
    fake::port().script_input_bytes(bytes{0xE5, 0x00, 0xFF} + bytes{0x00, 0x00, 0x00, 0x00, 0x80});
    card_bus bus = fast_bus();
    const card_result block = write_run_next(bus, ERASED_BLOCK.data());
    EXPECT_EQ(block.status, card_status::ok);
    EXPECT_EQ(block.detail, 1u);
    const card_result end = write_run_end(bus);
    EXPECT_EQ(end.status, card_status::ok);
    EXPECT_EQ(end.detail, 3u);
    EXPECT_EQ(wire(0x00),
              "FF FC FFx512 7F A1 FF>E5 FF>00 FF FF FD FF>00 FF>00 FF>00 FF>00 FF>80 CS1 FF");
}

TEST(write_run_scripted, a_stop_token_busy_for_ever_times_out_and_deselects) {
    fake::port().reset(0x00);
    fake::port().status_idle = 0x80;  // DO low
    card_bus bus = fast_bus();
    const card_result end = write_run_end(bus);
    EXPECT_EQ(end.status, card_status::busy_timeout);
    EXPECT_GE(end.detail, WRITE_BUSY_WAIT.polls);
    EXPECT_EQ(fake::port().data & 0x01, 0x01) << "card deselected";
}

struct status_case {
    const char* name;
    bytes card;  // after SEND_STATUS's frame
    card_status status;
    std::uint16_t r2;
};

const status_case status_cases[] = {
    {"clear", {0x00, 0x00}, card_status::ok, 0x0000},
    {"write_protect_violation_and_error", {0x00, 0x24}, card_status::ok, 0x0024},
    {"r1_bits_in_the_high_byte", {0x04, 0x81}, card_status::ok, 0x0481},
    {"answer_late_in_its_window", {0xFF, 0xFF, 0xFF, 0x00, 0x01}, card_status::ok, 0x0001},
    {"no_answer", filler(RESPONSE_POLLS), card_status::no_response, 0xBEEF},
};

class send_status_r2 : public ::testing::TestWithParam<status_case> {};

// The R1 and the byte after it, whatever their bits; nothing set when no R1 came.
TEST_P(send_status_r2, gives_both_bytes_of_the_r2) {
    const status_case& c = GetParam();
    fake::port().reset(0x01);
    fake::port().script_input_bytes(filler(FRAME_BYTES) + c.card);
    card_bus bus = fast_bus();
    std::uint16_t r2 = 0xBEEF;
    const card_result got = send_status(bus, &r2);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(r2, c.r2);
    const std::string w = wire(0x01);
    EXPECT_EQ(w.substr(0, 21), "CS0 " + frame_text(CMD_SEND_STATUS, 0));
    EXPECT_EQ(w.substr(w.size() - 7), " CS1 FF");
}

INSTANTIATE_TEST_SUITE_P(send_status_scripted, send_status_r2, ::testing::ValuesIn(status_cases),
                         harness::case_name());

struct status_words_case {
    const char* name;
    std::uint8_t bits;
    const char* words;
};

const status_words_case status_words_cases[] = {
    {"none", 0x00, "no error"},
    {"card_locked", R2_CARD_LOCKED, "card locked"},
    {"wp_erase_skip", R2_WP_ERASE_SKIP, "write protect erase skip or lock/unlock failed"},
    {"error", R2_ERROR, "error"},
    {"cc_error", R2_CC_ERROR, "CC error"},
    {"card_ecc_failed", R2_CARD_ECC_FAILED, "card ECC failed"},
    {"wp_violation", R2_WP_VIOLATION, "write protect violation"},
    {"erase_param", R2_ERASE_PARAM, "erase parameter"},
    {"out_of_range", R2_OUT_OF_RANGE, "out of range or CSD overwrite"},
    {"two_bits_low_first", R2_WP_VIOLATION | R2_ERROR, "error, write protect violation"},
};

class describe_status_words : public ::testing::TestWithParam<status_words_case> {};

TEST_P(describe_status_words, names_each_bit_set) {
    const status_words_case& c = GetParam();
    char text[200];
    describe_status(c.bits, text, sizeof text);
    EXPECT_STREQ(text, c.words);
}

INSTANTIATE_TEST_SUITE_P(describe_status, describe_status_words,
                         ::testing::ValuesIn(status_words_cases), harness::case_name());

TEST(describe_status, cut_short_to_fit_and_terminated) {
    char text[12];
    describe_status(0xFF, text, sizeof text);
    EXPECT_STREQ(text, "card locked");
}

// An SCR of a SanDisk card whose erased blocks read as ones, sent as a data block after
// SEND_SCR's APP_CMD.
const bytes SCR = {0x02, 0xB5, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};

bytes with_crc16(const bytes& data, std::uint16_t flip = 0) {
    const std::uint16_t crc = static_cast<std::uint16_t>(crc16(data.data(), data.size()) ^ flip);
    return data + bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

TEST(read_scr_scripted, reads_the_register_after_app_cmd) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x00) + bytes{0xFE} +
                                    with_crc16(SCR));
    card_bus bus = fast_bus();
    std::uint8_t scr[8] = {};
    const card_result got = read_scr(bus, scr);
    ASSERT_EQ(got.status, card_status::ok);
    EXPECT_EQ(bytes(scr, scr + 8), SCR);
    EXPECT_TRUE(scr_erased_reads_ones(scr));
    const std::string w = wire(0x01);
    EXPECT_EQ(w.substr(0, 48),
              "CS0 " + frame_text(CMD_APP_CMD, 0) + " FF>00 FF " + frame_text(ACMD_SEND_SCR, 0));
}

TEST(read_scr_scripted, a_wrong_crc16_is_a_crc_mismatch) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x00) + bytes{0xFE} +
                                    with_crc16(SCR, 0x0100));
    card_bus bus = fast_bus();
    std::uint8_t scr[8] = {};
    const card_result got = read_scr(bus, scr);
    EXPECT_EQ(got.status, card_status::crc_mismatch);
    EXPECT_EQ(got.crc_received ^ got.crc_computed, 0x0100);
}

TEST(scr_erased_reads_ones, is_bit_55) {
    std::uint8_t scr[8] = {0x02, 0x35, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(scr_erased_reads_ones(scr));
    scr[1] = 0x80;
    EXPECT_TRUE(scr_erased_reads_ones(scr));
    scr[1] = 0x7F;
    scr[0] = 0xFF;
    scr[2] = 0xFF;
    EXPECT_FALSE(scr_erased_reads_ones(scr));
}

// The count comes as four bytes, most significant first, in a data block with its CRC16.
TEST(written_block_count_scripted, reads_the_count_after_app_cmd) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x00) + bytes{0xFE} +
                                    with_crc16({0x00, 0x01, 0x02, 0x03}));
    card_bus bus = fast_bus();
    std::uint32_t count = 0;
    const card_result got = written_block_count(bus, &count);
    ASSERT_EQ(got.status, card_status::ok);
    EXPECT_EQ(count, 0x00010203u);
    const std::string w = wire(0x01);
    EXPECT_EQ(w.substr(0, 48), "CS0 " + frame_text(CMD_APP_CMD, 0) + " FF>00 FF " +
                                   frame_text(ACMD_SEND_NUM_WR_BLOCKS, 0));
    EXPECT_EQ(w.substr(w.size() - 7), " CS1 FF");
}

TEST(written_block_count_scripted, a_wrong_crc16_leaves_the_count) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x00) + bytes{0xFE} +
                                    with_crc16({0x00, 0x00, 0x00, 0x05}, 0x0001));
    card_bus bus = fast_bus();
    std::uint32_t count = 77;
    EXPECT_EQ(written_block_count(bus, &count).status, card_status::crc_mismatch);
    EXPECT_EQ(count, 77u);
}

// The eMMC of registers_test.cpp: erase groups of 1,024 blocks, sector addressed. The MMC of
// 16 MB: groups of 16 blocks (ERASE_GRP_MULT 15, write blocks counted as 512 bytes), byte
// addressed.
constexpr const char* EMMC_16GB_CSD = "D00F00320F5903FFFFFFFFFF92404011";
constexpr const char* MMC_16MB_CSD = "480E012A0FF981EAECB101E000000085";

struct erase_case {
    const char* name;
    card_info card;
    std::uint64_t first, last;
    std::string frames;  // after CS0; empty: refused with nothing sent
};

std::string erase_frames(std::uint8_t start, std::uint32_t a, std::uint8_t end, std::uint32_t b) {
    return frame_text(start, a) + " FF>00 FF " + frame_text(end, b) + " FF>00 FF " +
           frame_text(CMD_ERASE, 0) + " FF>00 FF>00 FF>00 FF CS1 FF";
}

const erase_case erase_cases[] = {
    {"sd_blocks_as_byte_addresses", card_of(card_type::sd_v2, false), 5, 9,
     erase_frames(CMD_ERASE_WR_BLK_START, 5 * 512, CMD_ERASE_WR_BLK_END, 9 * 512)},
    {"sdhc_blocks_as_numbers", card_of(card_type::sdhc, true), 5, 5,
     erase_frames(CMD_ERASE_WR_BLK_START, 5, CMD_ERASE_WR_BLK_END, 5)},
    {"mmc_groups_by_their_first_sectors", card_of(card_type::mmc, true, EMMC_16GB_CSD), 1024, 3071,
     erase_frames(CMD_ERASE_GROUP_START, 1024, CMD_ERASE_GROUP_END, 2048)},
    {"mmc_one_group_by_byte_address", card_of(card_type::mmc, false, MMC_16MB_CSD), 16, 31,
     erase_frames(CMD_ERASE_GROUP_START, 16 * 512, CMD_ERASE_GROUP_END, 16 * 512)},
    {"mmc_first_not_on_a_group", card_of(card_type::mmc, true, EMMC_16GB_CSD), 1, 1023, ""},
    {"mmc_last_short_of_a_group_end", card_of(card_type::mmc, true, EMMC_16GB_CSD), 0, 1022, ""},
    {"mmc_last_past_a_group_end", card_of(card_type::mmc, false, MMC_16MB_CSD), 0, 16, ""},
    {"first_after_last", card_of(card_type::sd_v2, false), 9, 5, ""},
    {"beyond_byte_addressing", card_of(card_type::sd_v1, false), 0, BYTE_ADDRESSED_BLOCKS, ""},
};

class erase_blocks_frames : public ::testing::TestWithParam<erase_case> {};

// The start and end commands of the card's kind with the arguments of its addressing, then ERASE
// and its busy time; a range an MMC would have to round out to whole groups is refused before
// anything is sent, since the card would erase the groups whole.
TEST_P(erase_blocks_frames, sends_the_range_or_nothing) {
    const erase_case& c = GetParam();
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x00) + filler(1) +
                                    answered(0x00) + bytes{0x00, 0x00});
    card_bus bus = fast_bus();
    const card_result got = erase_blocks(bus, c.card, c.first, c.last);
    if (c.frames.empty()) {
        EXPECT_EQ(got.status, card_status::out_of_range);
        EXPECT_EQ(fake::port().log.size(), 1u) << "only fast_bus's read of the data register";
    } else {
        EXPECT_EQ(got.status, card_status::ok);
        EXPECT_EQ(wire(0x01), "CS0 " + c.frames);
    }
}

INSTANTIATE_TEST_SUITE_P(erase_blocks_scripted, erase_blocks_frames,
                         ::testing::ValuesIn(erase_cases), harness::case_name());

// An MMC refusing its end command: the words name the MMC's command, and no ERASE follows.
TEST(erase_blocks_scripted, a_refused_group_end_sends_no_erase) {
    fake::port().reset(0x01);
    fake::port().script_input_bytes(answered(0x00) + filler(1) + answered(0x20));
    card_bus bus = fast_bus();
    const card_result got =
        erase_blocks(bus, card_of(card_type::mmc, true, EMMC_16GB_CSD), 0, 1023);
    EXPECT_EQ(got.status, card_status::r1_error);
    EXPECT_EQ(describe(got), "ERASE_GROUP_END (CMD36) answered 0x20 (address error)");
    const std::string w = wire(0x01);
    EXPECT_EQ(w.substr(w.size() - 13), " FF>20 CS1 FF");
}

}  // namespace
