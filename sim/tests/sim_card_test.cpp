#include "sim/sim_card.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/crc.h"
#include "sim/tests/host.h"
#include "testing/case_table.h"
#include "testing/pattern.h"

namespace {

using mmcsim::block_fault;
using mmcsim::card_image;
using mmcsim::card_options;
using mmcsim::simulated_port;
using simtest::host;
using simtest::NO_ANSWER;

// These tests count bytes: the card answers at once unless a test names other timing.
simulated_port pattern_card(card_options options = {}) {
    // Eight blocks make a 4096-byte card, so full blocks start at byte addresses 0 to 3584. The
    // caller's options go through with_timing, so a test can set faults or filler counts and still
    // get the immediate timing.
    return simulated_port(card_image::from_bytes(harness::pattern_bytes(8)),
                          mmcsim::with_timing(options, mmcsim::IMMEDIATE_TIMING));
}

// For tests that depend on the content of the card, such as all ones or all zeros, where the
// pattern would not do.
simulated_port immediate_card(std::vector<std::uint8_t> bytes) {
    return simulated_port(card_image::from_bytes(std::move(bytes)),
                          mmcsim::with_timing({}, mmcsim::IMMEDIATE_TIMING));
}

// The address counts bytes, not blocks, and address + length must not exceed 4096, because the
// iterators are not checked. block_of(1040, 16) gives bytes 1040 to 1055, which start 16 bytes
// into block 2.
std::vector<std::uint8_t> block_of(std::uint32_t address, std::uint32_t length = 512) {
    const std::vector<std::uint8_t> all = harness::pattern_bytes(8);
    return {all.begin() + address, all.begin() + address + length};
}

struct power_up_case {
    const char* name;
    int clocks;
    bool cs_high_while_clocking;
    // The whole last byte of the frame: the CRC7 shifted left by one, with the end bit in bit 0.
    // For CMD0 with argument 0 the CRC7 is 0x4A, which gives 0x95.
    std::uint8_t crc;
    int answer;
};

// The 73 and 74 clock rows sit on either side of the limit. The row with CS low has far more
// clocks than needed, so its silence can only come from the level of CS.
const power_up_case power_up_cases[] = {
    {"73_clocks", 73, true, 0x95, NO_ANSWER},
    {"74_clocks", 74, true, 0x95, 0x01},
    {"80_clocks", 80, true, 0x95, 0x01},
    {"clocks_with_cs_low_do_not_count", 200, false, 0x95, NO_ANSWER},
    {"bad_crc", 80, true, 0x94, NO_ANSWER},
    {"crc_without_end_bit", 80, true, 0x94 & 0xFE, NO_ANSWER},
};

class power_up_sequence : public ::testing::TestWithParam<power_up_case> {};

TEST_P(power_up_sequence, needs_74_clocks_with_cs_high_and_a_good_crc) {
    const power_up_case& c = GetParam();
    simulated_port port = pattern_card();
    host h(port);
    // CS is set before the first clock so that the whole run is given at one level. The select
    // after it pulls CS low for the frame in either case.
    h.line(simtest::CS, c.cs_high_while_clocking);
    h.clocks(c.clocks);
    h.select();
    EXPECT_EQ(h.command(0, 0, c.crc), c.answer);
    // Nothing but CMD0 switches the card to SPI mode.
    EXPECT_EQ(h.command(1, 0x00FFC000), c.answer == NO_ANSWER ? NO_ANSWER : 0x00);
}

INSTANTIATE_TEST_SUITE_P(power_up, power_up_sequence, ::testing::ValuesIn(power_up_cases),
                         harness::case_name());

// The power-up clocks count only with DI high as well as CS.
TEST(power_up, clocks_with_di_low_do_not_count) {
    // The round with DI high is the control: the same 80 pulses then get 0x01, so the silence in
    // the other round is due to DI alone and not to the number of clocks.
    for (bool di_high : {false, true}) {
        simulated_port port = pattern_card();
        host h(port);
        h.deselect();
        h.line(simtest::DI, di_high);
        for (int i = 0; i < 80; ++i) {
            h.line(simtest::SCK, false);
            h.line(simtest::SCK, true);
        }
        h.select();
        EXPECT_EQ(h.command(0, 0, 0x95), di_high ? 0x01 : NO_ANSWER) << di_high;
    }
}

// DI must be steady before the rising edge. A write that changes DI and raises the clock at once
// is counted and the card takes the level from before it.
TEST(setup_time, di_changed_with_the_rising_edge_is_caught) {
    // Ordinary host traffic must count no violations in either mode. Otherwise the count of 3
    // further down would not show that the hand-made writes caused it.
    for (int mode : {0, 3}) {
        simulated_port port = pattern_card();
        host h(port, mode);
        ASSERT_EQ(h.make_ready(), 0x00);
        h.read_single(512);
        EXPECT_EQ(port.setup_violations(), 0u) << "the test host, mode " << mode;
    }
    simulated_port port = pattern_card();
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    // The trace is attached after make_ready, so it holds nothing but the one byte clocked by hand
    // below.
    std::vector<std::string> lines;
    port.set_trace([&](const mmcsim::trace_event& e) { lines.push_back(mmcsim::describe(e)); });
    // Each bit: clock low with DI high, then the clock high with DI low for the one bits of 0x51,
    // in one write. The card reads the level from before: 1 every time.
    for (int bit = 7; bit >= 0; --bit) {
        const bool low = ((0x51 >> bit) & 1) != 0;
        // Neither write sets CS, so the card stays selected and takes the eight bits as a byte.
        port.write(simtest::DATA, simtest::DI);
        port.write(simtest::DATA,
                   static_cast<std::uint8_t>(simtest::SCK | (low ? 0 : simtest::DI)));
    }
    // 0x51 is 0101 0001, so DI falls together with the clock for three bits and stays high through
    // the other five.
    EXPECT_EQ(port.setup_violations(), 3u) << "one for each bit where DI changed";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "setup violation: DI changed with the rising clock edge");
    // The byte is traced once its eighth bit is in. That bit is a one bit of 0x51, so its
    // violation comes first and the byte line is the last.
    EXPECT_EQ(lines.back(), "byte FF -> FF") << "the card took the levels from before each edge";
}

TEST(power_up, a_rejected_cmd0_leaves_the_card_waiting_for_a_good_one) {
    simulated_port port = pattern_card();
    host h(port);
    h.deselect();
    h.clocks(73);
    h.select();
    // The CRC is right here, but 73 clocks are one too few.
    EXPECT_EQ(h.command(0, 0, 0x95), NO_ANSWER);
    EXPECT_EQ(h.command(0, 0, 0x94), NO_ANSWER);
    h.deselect();
    // The clock count carries on across the selected stretch: 73 before it and 1 after it make the
    // 74 needed. If selecting the card cleared the count, the last CMD0 would get no answer.
    h.clocks(1);
    h.select();
    EXPECT_EQ(h.command(0, 0, 0x94), NO_ANSWER);
    // There are enough clocks by now, but the bad CRC has kept the card out of SPI mode, so other
    // commands stay unanswered too.
    EXPECT_EQ(h.command(16, 512), NO_ANSWER);
    EXPECT_EQ(h.command(0, 0, 0x95), 0x01);
}

// Where the card stands before the command under test: idle after CMD0 alone, ready after CMD1 as
// well.
enum class state { idle, ready };

struct r1_case {
    const char* name;
    state from;
    std::uint8_t index;
    std::uint32_t argument;
    int r1;
};

class r1_table : public ::testing::TestWithParam<r1_case> {};

// The card has 8 blocks; SET_BLOCKLEN has not been sent, so the length is 512.
TEST_P(r1_table, answers) {
    const r1_case& c = GetParam();
    simulated_port port = pattern_card();
    host h(port);
    ASSERT_EQ(h.reset(), 0x01);
    if (c.from == state::ready) {
        ASSERT_EQ(h.command(1, 0x00FFC000), 0x00);
    }
    EXPECT_EQ(h.command(c.index, c.argument), c.r1);
}

// R1 is a set of bits: 0x01 idle, 0x04 illegal command, 0x10 erase sequence, 0x20 address, 0x40
// parameter. A read refused in the idle state thus gives 0x01 + 0x04 = 0x05. Some arguments are
// picked to catch narrow arithmetic: 0xFFFFFE00 + 512 wraps to 0 in 32 bits and would seem to lie
// inside the card, and the low 16 bits of 0x80000200 are a valid length of 512. Past the end, a
// read answers 0x40 but a write 0x20.
const r1_case r1_cases[] = {
    {"idle_cmd0", state::idle, 0, 0, 0x01},
    {"idle_cmd1", state::idle, 1, 0x00FFC000, 0x00},
    {"idle_set_blocklen", state::idle, 16, 512, 0x05},
    {"idle_read", state::idle, 17, 0, 0x05},
    {"idle_read_ocr", state::idle, 58, 0, 0x01},
    {"idle_crc_on_off", state::idle, 59, 0, 0x01},
    {"idle_app_cmd", state::idle, 55, 0, 0x01},
    {"idle_mmc_has_no_send_if_cond", state::idle, 8, 0x1AA, 0x05},
    {"idle_cmd41_without_app_cmd", state::idle, 41, 0, 0x05},
    {"ready_cmd0_back_to_idle", state::ready, 0, 0, 0x01},
    {"ready_cmd1", state::ready, 1, 0x00FFC000, 0x00},
    {"blocklen_1", state::ready, 16, 1, 0x00},
    {"blocklen_512", state::ready, 16, 512, 0x00},
    {"blocklen_0", state::ready, 16, 0, 0x40},
    {"blocklen_513", state::ready, 16, 513, 0x40},
    {"blocklen_huge", state::ready, 16, 0x80000200, 0x40},
    {"read_first", state::ready, 17, 0, 0x00},
    {"read_last", state::ready, 17, 7 * 512, 0x00},
    {"read_past_end", state::ready, 17, 8 * 512, 0x40},
    {"read_far_past_end", state::ready, 17, 0xFFFFFE00, 0x40},
    {"read_misaligned", state::ready, 17, 0x100, 0x20},
    {"read_misaligned_by_one", state::ready, 17, 513, 0x20},
    {"send_csd", state::ready, 9, 0, 0x00},
    {"send_cid", state::ready, 10, 0, 0x00},
    {"stop_transmission", state::ready, 12, 0, 0x00},
    {"idle_write", state::idle, 24, 0, 0x05},
    {"idle_send_status", state::idle, 13, 0, 0x01},
    {"write_block", state::ready, 24, 7 * 512, 0x00},
    {"write_multiple", state::ready, 25, 0, 0x00},
    {"write_past_end", state::ready, 24, 8 * 512, 0x20},
    {"write_misaligned", state::ready, 25, 0x100, 0x20},
    {"erase_without_bounds", state::ready, 38, 0, 0x10},
    {"mmc_has_no_sd_erase_bounds", state::ready, 32, 0, 0x04},
    {"index_63", state::ready, 63, 0, 0x04},
};

INSTANTIATE_TEST_SUITE_P(card, r1_table, ::testing::ValuesIn(r1_cases), harness::case_name());

TEST(r1, block_length_sets_alignment_and_the_end) {
    simulated_port port = pattern_card();
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    ASSERT_EQ(h.command(16, 16), 0x00);
    // 8 is not a multiple of the block length 16, so this is an address error although the bytes
    // exist.
    EXPECT_EQ(h.command(17, 8), 0x20);
    // Address 4080 leaves exactly 16 bytes, so the last short block is still readable.
    EXPECT_EQ(h.command(17, 8 * 512 - 16), 0x00);
    // The accepted read has a data block on its way, and the card ignores commands while it sends.
    // Raising CS ends that block, so the CMD16 below is heard.
    h.deselect();
    h.select();
    ASSERT_EQ(h.command(16, 300), 0x00);
    // 3900 is a multiple of 300, so the alignment check passes and only the end of the card is
    // left to refuse the read.
    EXPECT_EQ(h.command(17, 13 * 300), 0x40);  // 3900 + 300 runs past the 4096-byte card
    ASSERT_EQ(h.make_ready(), 0x00);           // a reset brings back 512
    EXPECT_EQ(h.command(17, 300), 0x20);
}

struct op_cond_case {
    const char* name;
    // How many times CMD1 is answered with 0x01 after a reset before the card turns ready. It
    // makes no difference when stuck is set.
    int idle_attempts;
    bool stuck;
    int idle_answers;  // 0x01 answers before 0x00; -1: never ready
};

const op_cond_case op_cond_cases[] = {
    {"ready_at_once", 0, false, 0},       {"idle_once", 1, false, 1},
    {"idle_five_times", 5, false, 5},     {"stuck", 0, true, -1},
    {"stuck_with_attempts", 3, true, -1},
};

class op_cond : public ::testing::TestWithParam<op_cond_case> {};

TEST_P(op_cond, idle_attempts_then_ready) {
    const op_cond_case& c = GetParam();
    card_options o;
    o.idle_attempts = c.idle_attempts;
    o.stuck_idle = c.stuck;
    simulated_port port = pattern_card(o);
    host h(port);
    // Twice: GO_IDLE_STATE starts the count again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(h.reset(), 0x01);
        int idle = 0;
        int r1 = 0x01;
        // The limit of 100 ends the loop for a card that never gets ready. Otherwise it stops at
        // the first answer other than 0x01, which stays in r1 for the check below and is not
        // counted in idle.
        while (idle < 100 && (r1 = h.command(1, 0x00FFC000)) == 0x01) {
            ++idle;
        }
        if (c.idle_answers < 0) {
            EXPECT_EQ(idle, 100) << c.idle_attempts;
            // 0x05 shows that the card is still idle and refuses CMD16 as illegal in that state.
            EXPECT_EQ(h.command(16, 512), 0x05);
        } else {
            EXPECT_EQ(idle, c.idle_answers) << c.idle_attempts;
            EXPECT_EQ(r1, 0x00);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(attempts, op_cond, ::testing::ValuesIn(op_cond_cases),
                         harness::case_name());

TEST(ncr, filler_before_every_r1) {
    for (int ncr = 0; ncr <= 8; ++ncr) {
        card_options o;
        o.ncr = ncr;
        simulated_port port = pattern_card(o);
        host h(port);
        // Power-up is done by hand because the polls after each separate frame have to be counted.
        h.deselect();
        h.clocks(80);
        h.select();
        h.frame(0, 0, 0x95);
        // The poll that brings R1 is counted as well, so ncr fillers take ncr + 1 polls: with ncr
        // 0 the first byte is the answer, with ncr 8 the ninth.
        EXPECT_EQ(h.poll().polls, ncr + 1) << "CMD0, ncr " << ncr;
        h.frame(1, 0x00FFC000, 0xFF);
        const host::answer a = h.poll();
        EXPECT_EQ(a.r1, 0x00);
        EXPECT_EQ(a.polls, ncr + 1) << "CMD1, ncr " << ncr;
        h.frame(16, 512, 0xFF);
        EXPECT_EQ(h.poll().polls, ncr + 1) << "CMD16, ncr " << ncr;
        const host::data_block b = h.read_single(512);
        EXPECT_EQ(b.r1, 0x00);
        EXPECT_EQ(b.data, block_of(512)) << "ncr " << ncr;
    }
}

struct mode_case {
    const char* name;
    int mode;
    // Filler bytes the card sends between R1 and the start token of the block.
    int access_bytes;
    // A block number. The test multiplies it by 512, since CMD17 takes a byte address here.
    std::uint32_t block;
};

const mode_case mode_cases[] = {
    {"mode_3_block_0", 3, 0, 0},
    {"mode_3_access_1_block_5", 3, 1, 5},
    {"mode_3_access_300_block_7", 3, 300, 7},
    {"mode_0_block_3", 0, 0, 3},
    {"mode_0_access_7_block_7", 0, 7, 7},
};

class read_block_modes : public ::testing::TestWithParam<mode_case> {};

TEST_P(read_block_modes, data_and_crc16_in_spi_modes_0_and_3) {
    const mode_case& c = GetParam();
    card_options o;
    o.access_bytes = c.access_bytes;
    simulated_port port = pattern_card(o);
    host h(port, c.mode);
    ASSERT_EQ(h.make_ready(), 0x00) << "mode " << c.mode;
    const host::data_block b = h.read_single(c.block * 512);
    EXPECT_EQ(b.r1, 0x00);
    EXPECT_EQ(b.fillers, c.access_bytes);
    EXPECT_EQ(b.token, 0xFE);
    EXPECT_EQ(b.data, block_of(c.block * 512)) << "mode " << c.mode << " block " << c.block;
    // The CRC is computed from the bytes that were received, and those are compared with the image
    // just above, so a wrong CRC cannot hide behind wrong data.
    EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
    // The card listens again straight after the CRC.
    EXPECT_EQ(h.command(16, 512), 0x00);
}

INSTANTIATE_TEST_SUITE_P(read_block, read_block_modes, ::testing::ValuesIn(mode_cases),
                         harness::case_name());

TEST(read_block, crc16_of_a_block_of_ff_is_7fa1) {
    simulated_port port = immediate_card(std::vector<std::uint8_t>(1024, 0xFF));
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    const host::data_block b = h.read_single(512);
    EXPECT_EQ(b.data, std::vector<std::uint8_t>(512, 0xFF));
    // A fixed, well-known value, so this check does not rest on the reference routine being right.
    EXPECT_EQ(b.crc, 0x7FA1);
}

TEST(read_block, short_block_length) {
    simulated_port port = pattern_card();
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    ASSERT_EQ(h.command(16, 16), 0x00);
    // 1040 is a multiple of 16 but not of 512, so the read is accepted only because CMD16 took
    // effect. The CRC then covers 16 bytes.
    const host::data_block b = h.read_single(1040, 16);
    EXPECT_EQ(b.data, block_of(1040, 16));
    EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
}

// A frame sent while the block is on its way is no command: the data goes on.
TEST(read_block, commands_are_ignored_while_the_card_sends) {
    simulated_port port = pattern_card();
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    ASSERT_EQ(h.command(17, 1024), 0x00);
    ASSERT_EQ(h.exchange(0xFF), 0xFE);
    // A complete CMD0 with a valid CRC: the card would go back to idle if it took it.
    const std::uint8_t go_idle[] = {0x40, 0x00, 0x00, 0x00, 0x00, 0x95};
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 512; ++i) {
        // Bytes 100 to 105 of the block carry the frame on DI. The byte read back at the same time
        // must still be card data.
        data.push_back(h.exchange(i >= 100 && i < 106 ? go_idle[i - 100] : 0xFF));
    }
    EXPECT_EQ(data, block_of(1024));
    const std::uint8_t high = h.exchange(0x40);  // a CMD0 frame over the CRC bytes
    const std::uint8_t low = h.exchange(0x00);
    // The CRC arrives with its high byte first.
    EXPECT_EQ((high << 8) | low, simtest::reference_crc16(data));
    EXPECT_EQ(h.command(16, 512), 0x00);  // still ready: no CMD0 was taken
}

struct fault_case {
    const char* name;
    block_fault fault;
    int r1;
    int token;  // NO_ANSWER: no token within 20000 bytes
    // Looked at only when the token is 0xFE, because otherwise no block was received.
    bool crc_right;
};

const fault_case fault_cases[] = {
    {"r1_error", block_fault::r1_error, 0x4C, NO_ANSWER, true},
    {"error_token", block_fault::error_token, 0x00, 0x09, true},
    {"no_token", block_fault::no_token, 0x00, NO_ANSWER, true},
    {"bad_crc", block_fault::bad_crc, 0x00, 0xFE, false},
};

class block_faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(block_faults, hit_only_the_chosen_block) {
    const fault_case& c = GetParam();
    card_options o;
    o.fault = c.fault;
    // Blocks 1 and 3 are read as well, to show that the fault neither comes early nor lasts into
    // the next read.
    o.fault_block = 2;
    // Both values are set in every case, but each shows up only under its own fault. The other
    // rows prove that it stays out of them.
    o.fault_r1 = 0x4C;
    o.fault_token = 0x09;
    o.access_bytes = 2;
    simulated_port port = pattern_card(o);
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    for (std::uint32_t block : {1u, 2u, 3u}) {
        h.select();
        const host::data_block b = h.read_single(block * 512);
        // Raising CS ends whatever the faulty read left pending, so the next block starts from a
        // listening card.
        h.deselect();
        h.exchange(0xFF);
        if (block != 2) {
            EXPECT_EQ(b.token, 0xFE) << "block " << block;
            EXPECT_EQ(b.data, block_of(block * 512));
            EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
            continue;
        }
        EXPECT_EQ(b.r1, c.r1);
        EXPECT_EQ(b.token, c.token);
        if (c.token == 0xFE) {
            // With bad_crc the data still arrives intact and only the checksum is wrong.
            EXPECT_EQ(b.data, block_of(1024));
            EXPECT_EQ(b.crc == simtest::reference_crc16(b.data), c.crc_right);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(faults, block_faults, ::testing::ValuesIn(fault_cases),
                         harness::case_name());

TEST(faults, pulled_card_leaves_do_high_for_good) {
    card_options o;
    // The first two blocks must still be read in full; the card is gone from then on.
    o.pull_after_blocks = 2;
    simulated_port port = pattern_card(o);
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    EXPECT_EQ(h.read_single(0).data, block_of(0));
    EXPECT_EQ(h.read_single(512).data, block_of(512));
    EXPECT_EQ(h.command(16, 512), NO_ANSWER);
    int low = 0;
    for (int i = 0; i < 64; ++i) {
        // Counts the bytes in which the card pulled DO low at least once. It is checked after the
        // reset attempt, so that a failure there is reported too.
        low += h.exchange(0x00) != 0xFF;
    }
    EXPECT_EQ(h.reset(), NO_ANSWER);
    EXPECT_EQ(low, 0);
}

TEST(faults, do_stuck_low_reads_low_whatever_the_card_does) {
    card_options o;
    o.do_stuck_low = true;
    simulated_port port = pattern_card(o);
    host h(port);
    EXPECT_EQ(h.pin(), 0);
    // 0x00 has its top bit clear and so passes for an R1, yet a card that has just been reset
    // answers 0x01. That difference is how a host can tell a stuck line from a card.
    EXPECT_EQ(h.reset(), 0x00) << "the first poll already reads all zeros";
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(h.exchange(0xFF), 0x00);
    }
}

struct no_card_case {
    const char* name;
    bool present;
    // Number of blocks served before the card is pulled: 0 means it is gone from the start, -1
    // that it is not pulled at all.
    std::int64_t pull_after;
};

const no_card_case no_card_cases[] = {
    {"absent", false, -1},
    {"pulled_before_the_first_block", true, 0},
};

class no_card : public ::testing::TestWithParam<no_card_case> {};

TEST_P(no_card, never_pulls_do_low) {
    const no_card_case& c = GetParam();
    card_options o;
    o.present = c.present;
    o.pull_after_blocks = c.pull_after;
    simulated_port port = pattern_card(o);
    host h(port);
    EXPECT_EQ(h.reset(), NO_ANSWER);
    EXPECT_EQ(h.command(1, 0x00FFC000), NO_ANSWER);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(h.pin(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(faults, no_card, ::testing::ValuesIn(no_card_cases), harness::case_name());

// Deselecting in the middle of a block releases DO at once and ends the block: selected again,
// the card takes commands.
TEST(chip_select, high_releases_do_and_ends_the_response) {
    // The image is all zeros so that DO is low throughout the data. Only then can a released line,
    // which reads high, be told from a data bit.
    simulated_port port = immediate_card(std::vector<std::uint8_t>(1024, 0x00));
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    ASSERT_EQ(h.command(17, 0), 0x00);
    ASSERT_EQ(h.exchange(0xFF), 0xFE);
    EXPECT_EQ(h.exchange(0xFF), 0x00);
    h.line(simtest::SCK, false);  // in the middle of a bit: DO is low
    EXPECT_EQ(h.pin(), 0);
    h.deselect();
    EXPECT_EQ(h.pin(), 1);
    // Finishes the clock pulse begun before the deselect.
    h.line(simtest::SCK, true);
    EXPECT_EQ(h.exchange(0x00), 0xFF);
    // 0x51 is the first byte of a CMD17 frame. Sent with CS high it must not be taken as the start
    // of a command.
    EXPECT_EQ(h.exchange(0x51), 0xFF);
    h.select();
    // An unfinished block would go on with 0x00 here; 0xFF shows that the rest of it was dropped.
    EXPECT_EQ(h.exchange(0xFF), 0xFF);
    EXPECT_EQ(h.command(16, 512), 0x00);
}

TEST(port, registers_counts_and_bad_accesses) {
    card_options o;
    o.data_register = 0xA8;
    simulated_port port = pattern_card(o);
    EXPECT_EQ(port.read(0x378), 0xA8);
    port.write(0x378, 0x1F3);  // only the low 8 bits are a register
    EXPECT_EQ(port.read(0x378), 0xF3);

    port.write(0x37A, 0x04);  // control register, latched
    EXPECT_EQ(port.read(0x37A), 0x04);
    EXPECT_EQ(port.control_register(), 0x04);
    port.write(0x379, 0x00);  // status is read-only
    port.read(0x278);
    port.write(0x37B, 0x00);
    EXPECT_EQ(port.read(0x378), 0xF3);
    EXPECT_EQ(port.bad_ports(), (std::vector<std::uint16_t>{0x379, 0x278, 0x37B}));

    port.read(0x379);
    port.read(0x379);
    const simulated_port::counters& n = port.counts();
    EXPECT_EQ(n.data_reads, 3u);
    EXPECT_EQ(n.data_writes, 1u);
    EXPECT_EQ(n.status_reads, 2u);
    EXPECT_EQ(n.control_reads, 1u);
    EXPECT_EQ(n.control_writes, 1u);
    EXPECT_EQ(n.bad_accesses, 3u);
}

// Only bit 7 carries the card: the others must change so a host that looks at them is caught.
TEST(port, status_bits_0_to_6_wander_while_bit_7_follows_do) {
    simulated_port port = pattern_card();
    std::set<int> low_bits;
    for (int i = 0; i < 64; ++i) {
        const std::uint16_t s = port.read(0x379);
        EXPECT_EQ(s & 0x80, 0) << "idle DO is high, BUSY inverted reads 0";
        EXPECT_EQ(s & 0xFF00, 0);
        low_bits.insert(s & 0x7F);
    }
    EXPECT_GE(low_bits.size(), 32u);
    // 32 different values could come from just five changing bits, since 2^5 = 32, so each of the
    // seven bits must be seen both as 0 and as 1.
    for (int bit = 0; bit < 7; ++bit) {
        bool seen[2] = {false, false};
        for (int v : low_bits) {
            seen[(v >> bit) & 1] = true;
        }
        EXPECT_TRUE(seen[0] && seen[1]) << "status bit " << bit << " never changes";
    }
    host h(port);
    ASSERT_EQ(h.make_ready(), 0x00);
    h.frame(17, 0, 0xFF);
    EXPECT_EQ(h.exchange(0xFF), 0x00);  // R1 0x00: DO low, status bit 7 set, on all eight bits
}

// The trace is set only after the host has been built, so the lines start with the traffic itself.
// The callback writes into a local vector, which is why the port does not leave this function.
std::vector<std::string> trace_of(const std::function<void(host&)>& traffic,
                                  card_options options = {}) {
    simulated_port port = pattern_card(options);
    host h(port);
    std::vector<std::string> lines;
    port.set_trace([&](const mmcsim::trace_event& e) { lines.push_back(mmcsim::describe(e)); });
    traffic(h);
    return lines;
}

TEST(trace, chip_select_bytes_and_commands_in_wire_order) {
    const std::vector<std::string> lines = trace_of([](host& h) {
        h.deselect();
        h.exchange(0xFF);
        h.clocks(66);  // 82 clocks in all: ten bytes, and two clocks the CS change drops
        h.exchange(0xFF);
        h.select();
        h.frame(0, 0, 0x95);
        h.poll();
        h.frame(17, 0x200, 0xFF);
        h.poll();
        h.frame(1, 0x00FFC000, 0xFF);
        h.exchange(0x12);
    });
    // In a byte line the left value is what the host sent and the right one what the card sent in
    // the same eight clocks. A command is traced after its sixth byte, so its line comes before
    // the byte that carries R1. CMD17 gets 0x05 because the card is still idle, and the last
    // exchange sends 0x12 while it picks up the 0x00 of CMD1.
    const std::vector<std::string> expected = {
        "CS 1",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "byte FF -> FF (deselected)",
        "CS 0",
        "byte 40 -> FF",
        "byte 00 -> FF",
        "byte 00 -> FF",
        "byte 00 -> FF",
        "byte 00 -> FF",
        "byte 95 -> FF",
        "CMD0 GO_IDLE_STATE arg 0x00000000 -> R1 0x01",
        "byte FF -> 01",
        "byte 51 -> FF",
        "byte 00 -> FF",
        "byte 00 -> FF",
        "byte 02 -> FF",
        "byte 00 -> FF",
        "byte FF -> FF",
        "CMD17 READ_SINGLE_BLOCK arg 0x00000200 -> R1 0x05",
        "byte FF -> 05",
        "byte 41 -> FF",
        "byte 00 -> FF",
        "byte FF -> FF",
        "byte C0 -> FF",
        "byte 00 -> FF",
        "byte FF -> FF",
        "CMD1 SEND_OP_COND arg 0x00FFC000 -> R1 0x00",
        "byte 12 -> 00",
    };
    EXPECT_EQ(lines, expected);
}

TEST(trace, unanswered_commands_and_partial_bytes) {
    const std::vector<std::string> lines = trace_of([](host& h) {
        // CS is low from the start, so this select changes nothing and is not traced. The first
        // line is the CS 1 of the deselect.
        h.select();
        h.clocks(3);  // cut short by the CS change: no byte
        h.deselect();
        h.select();
        h.frame(0, 0, 0x95);  // no power-up clocks yet
    });
    // Stops the test before the indexed reads below if the trace is too short.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "CS 1");
    EXPECT_EQ(lines[1], "CS 0");
    EXPECT_EQ(lines[2], "byte 40 -> FF");
    EXPECT_EQ(lines.back(), "CMD0 GO_IDLE_STATE arg 0x00000000 -> no answer");
}

struct command_line_case {
    const char* name;
    std::uint8_t index;
    std::uint32_t argument;
    int answer;
    const char* line;
};

const command_line_case command_line_cases[] = {
    {"set_blocklen", 16, 512, 0x00, "CMD16 SET_BLOCKLEN arg 0x00000200 -> R1 0x00"},
    {"read_ocr", 58, 0, 0x04, "CMD58 READ_OCR arg 0x00000000 -> R1 0x04"},
    {"unnamed", 5, 0xDEADBEEF, 0x05, "CMD5 arg 0xDEADBEEF -> R1 0x05"},
    {"unanswered", 63, 0xFFFFFFFF, -1, "CMD63 arg 0xFFFFFFFF -> no answer"},
};

class described_command : public ::testing::TestWithParam<command_line_case> {};

TEST_P(described_command, names_commands) {
    const command_line_case& c = GetParam();
    // The event is filled in by hand, with no card involved. The braces zero the other fields, so
    // application and has_trailer are false here.
    mmcsim::trace_event e{};
    e.what = mmcsim::trace_event::kind::command;
    e.index = c.index;
    e.argument = c.argument;
    e.answer = c.answer;
    EXPECT_EQ(mmcsim::describe(e), c.line);
}

INSTANTIATE_TEST_SUITE_P(trace, described_command, ::testing::ValuesIn(command_line_cases),
                         harness::case_name());

struct sd_command_line_case {
    const char* name;
    std::uint8_t index;
    // Marks a command taken as an application command, which turns the CMD prefix into ACMD.
    bool application;
    // Says whether the trailer is printed. In rows without one the trailer is 0 and must leave no
    // trace in the line.
    bool has_trailer;
    std::uint32_t trailer;
    const char* line;
};

// An application command with no name of its own borrows the ordinary one, as with 17. The reverse
// does not hold: a plain 41 stays unnamed. The trailer is labelled by command, R7 for CMD8 and R3
// for CMD58.
const sd_command_line_case sd_command_line_cases[] = {
    {"acmd41", 41, true, false, 0, "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x01"},
    {"cmd41_without_app_cmd", 41, false, false, 0, "CMD41 arg 0x40000000 -> R1 0x01"},
    {"acmd51", 51, true, false, 0, "ACMD51 SEND_SCR arg 0x40000000 -> R1 0x01"},
    {"acmd17_named_as_cmd17", 17, true, false, 0,
     "ACMD17 READ_SINGLE_BLOCK arg 0x40000000 -> R1 0x01"},
    {"cmd8_with_r7", 8, false, true, 0x1AA,
     "CMD8 SEND_IF_COND arg 0x40000000 -> R1 0x01 R7 0x000001AA"},
    {"cmd58_with_r3", 58, false, true, 0xC0FF8000,
     "CMD58 READ_OCR arg 0x40000000 -> R1 0x01 R3 0xC0FF8000"},
    {"cmd59", 59, false, false, 0, "CMD59 CRC_ON_OFF arg 0x40000000 -> R1 0x01"},
};

class described_sd_command : public ::testing::TestWithParam<sd_command_line_case> {};

TEST_P(described_sd_command, names_sd_commands_and_long_answers) {
    const sd_command_line_case& c = GetParam();
    mmcsim::trace_event e{};
    e.what = mmcsim::trace_event::kind::command;
    e.index = c.index;
    e.argument = 0x40000000;
    e.answer = 0x01;
    e.application = c.application;
    e.has_trailer = c.has_trailer;
    e.trailer = c.trailer;
    EXPECT_EQ(mmcsim::describe(e), c.line);
}

INSTANTIATE_TEST_SUITE_P(trace, described_sd_command, ::testing::ValuesIn(sd_command_line_cases),
                         harness::case_name());

TEST(trace, describe_names_a_setup_violation) {
    mmcsim::trace_event v{};
    v.what = mmcsim::trace_event::kind::setup_violation;
    EXPECT_EQ(mmcsim::describe(v), "setup violation: DI changed with the rising clock edge");
}

TEST(crc, known_values) {
    const std::uint8_t go_idle[] = {0x40, 0, 0, 0, 0};
    // crc7 returns the seven bits alone. Shifting them left and setting the end bit gives the byte
    // sent on the wire: 0x4A becomes 0x95, and 0x43 below becomes 0x87.
    EXPECT_EQ((mmcsim::crc7(go_idle, 5) << 1) | 1, 0x95);
    const std::uint8_t send_if_cond[] = {0x48, 0x00, 0x00, 0x01, 0xAA};
    EXPECT_EQ((mmcsim::crc7(send_if_cond, 5) << 1) | 1, 0x87);
    const std::vector<std::uint8_t> pattern = harness::pattern_bytes(1);
    // Ties the simulator's CRC16 to the reference that the read tests compare against.
    EXPECT_EQ(mmcsim::crc16(pattern.data(), pattern.size()), simtest::reference_crc16(pattern));
}

}  // namespace
