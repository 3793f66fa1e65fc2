// The four kinds of card, driven through identification by a host written here, and the
// registers they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_card.h"
#include "sim/tests/host.h"
#include "testing/case_table.h"
#include "testing/pattern.h"

namespace {

using mmcsim::card_image;
using mmcsim::card_kind;
using mmcsim::card_options;
using mmcsim::simulated_port;
using simtest::host;
using simtest::NO_ANSWER;

// Old timing is not assumed: every test card here takes its kind's own.
simulated_port kind_card(card_kind kind, std::uint64_t blocks = 0, card_options o = {}) {
    o.kind = kind;
    o.blocks = blocks;
    return simulated_port(card_image::from_bytes(harness::pattern_bytes(8)), o);
}

struct identified {
    std::string kind;  // "MMC", "SD v1", "SD v2", "SDHC", or what failed
    std::uint32_t ocr = 0;
};

// The identification sequence: CMD0, SEND_IF_COND, then SD_SEND_OP_COND (with HCS on version 2)
// or SEND_OP_COND, then READ_OCR on version 2.
identified identify(host& h, bool offer_hcs = true, int max_attempts = 100) {
    if (h.reset() != 0x01) {
        return {"no idle"};
    }
    const host::long_answer if_cond = h.command_r7(8, 0x1AA);
    auto op_cond = [&](std::uint8_t index, std::uint32_t argument, bool app) {
        int r1 = NO_ANSWER;
        for (int i = 0; i < max_attempts; ++i) {
            if (app) {
                h.framed(55, 0);
                h.poll();
            }
            h.framed(index, argument);
            r1 = h.poll().r1;
            if (r1 != 0x01) {
                break;
            }
        }
        return r1;
    };
    if (if_cond.r1 == 0x01) {
        if ((if_cond.trailer & 0xFFF) != 0x1AA) {
            return {"bad echo"};
        }
        if (op_cond(41, offer_hcs ? 0x40000000 : 0, true) != 0x00) {
            return {"never ready"};
        }
        const host::long_answer ocr = h.command_r7(58, 0);
        return {(ocr.trailer & 0x40000000) ? "SDHC" : "SD v2", ocr.trailer};
    }
    h.framed(55, 0);
    h.poll();
    h.framed(41, 0);
    const int r1 = h.poll().r1;
    if (r1 == 0x00 || r1 == 0x01) {
        return {r1 == 0x00 || op_cond(41, 0, true) == 0x00 ? "SD v1" : "never ready"};
    }
    return {op_cond(1, 0, false) == 0x00 ? "MMC" : "never ready"};
}

struct sequence_case {
    const char* name;
    card_kind kind;
    const char* found;
    std::vector<std::string> commands;  // the trace's command lines, attempts folded
};

const sequence_case sequence_cases[] = {
    {"mmc",
     card_kind::mmc,
     "MMC",
     {"CMD0 GO_IDLE_STATE arg 0x00000000 -> R1 0x01", "CMD8 SEND_EXT_CSD arg 0x000001AA -> R1 0x05",
      "CMD55 APP_CMD arg 0x00000000 -> R1 0x01", "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x05",
      "CMD1 SEND_OP_COND arg 0x00000000 -> R1 0x01",
      "CMD1 SEND_OP_COND arg 0x00000000 -> R1 0x00"}},
    {"sd1",
     card_kind::sd1,
     "SD v1",
     {"CMD0 GO_IDLE_STATE arg 0x00000000 -> R1 0x01", "CMD8 SEND_IF_COND arg 0x000001AA -> R1 0x05",
      "CMD55 APP_CMD arg 0x00000000 -> R1 0x01", "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x01",
      "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x00"}},
    {"sd2",
     card_kind::sd2,
     "SD v2",
     {"CMD0 GO_IDLE_STATE arg 0x00000000 -> R1 0x01",
      "CMD8 SEND_IF_COND arg 0x000001AA -> R1 0x01 R7 0x000001AA",
      "CMD55 APP_CMD arg 0x00000000 -> R1 0x01", "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x01",
      "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x00",
      "CMD58 READ_OCR arg 0x00000000 -> R1 0x00 R3 0x80FF8000"}},
    {"sdhc",
     card_kind::sdhc,
     "SDHC",
     {"CMD0 GO_IDLE_STATE arg 0x00000000 -> R1 0x01",
      "CMD8 SEND_IF_COND arg 0x000001AA -> R1 0x01 R7 0x000001AA",
      "CMD55 APP_CMD arg 0x00000000 -> R1 0x01", "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x01",
      "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x00",
      "CMD58 READ_OCR arg 0x00000000 -> R1 0x00 R3 0xC0FF8000"}},
};

class kind_identification : public ::testing::TestWithParam<sequence_case> {};

TEST_P(kind_identification, identification_sequence) {
    const sequence_case& c = GetParam();
    simulated_port port = kind_card(c.kind);
    std::vector<std::string> commands;
    port.set_trace([&](const mmcsim::trace_event& e) {
        if (e.what != mmcsim::trace_event::kind::command) {
            return;
        }
        std::string line = mmcsim::describe(e);
        // Repeated attempts (and the APP_CMD before each) are folded into one.
        if (std::find(commands.begin(), commands.end(), line) == commands.end()) {
            commands.push_back(line);
        }
    });
    host h(port);
    EXPECT_EQ(identify(h).kind, c.found);
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(port.setup_violations(), 0u);
    // Ready: a block reads, by byte address or (SDHC) block number.
    const std::uint32_t address = c.kind == card_kind::sdhc ? 3 : 3 * 512;
    const host::data_block b = h.read_single(address);
    const std::vector<std::uint8_t> all = harness::pattern_bytes(8);
    EXPECT_EQ(b.data, std::vector<std::uint8_t>(all.begin() + 3 * 512, all.begin() + 4 * 512));
}

INSTANTIATE_TEST_SUITE_P(kinds, kind_identification, ::testing::ValuesIn(sequence_cases),
                         harness::case_name());

struct hcs_case {
    const char* name;
    card_kind kind;
    const char* without_hcs;  // what identification finds asking without HCS
    const char* with_hcs;     // asked again with HCS
};

const hcs_case hcs_cases[] = {
    {"sd2", card_kind::sd2, "SD v2", "SD v2"},
    {"sdhc", card_kind::sdhc, "never ready", "SDHC"},
};

class asked_without_hcs : public ::testing::TestWithParam<hcs_case> {};

// SDHC stays idle without HCS and SD v2 does not; asked again with HCS, either leaves idle.
TEST_P(asked_without_hcs, sdhc_stays_idle_and_sd2_does_not) {
    const hcs_case& c = GetParam();
    simulated_port port = kind_card(c.kind);
    host h(port);
    EXPECT_EQ(identify(h, false).kind, c.without_hcs);
    EXPECT_EQ(identify(h, true).kind, c.with_hcs);
}

INSTANTIATE_TEST_SUITE_P(kinds, asked_without_hcs, ::testing::ValuesIn(hcs_cases),
                         harness::case_name());

struct op_cond_case {
    const char* name;
    card_kind kind;
    int r1;
};

const op_cond_case op_cond_cases[] = {
    {"mmc", card_kind::mmc, 0x00},
    {"sd1", card_kind::sd1, 0x00},
    {"sd2", card_kind::sd2, 0x05},
    {"sdhc", card_kind::sdhc, 0x05},
};

class kind_op_cond : public ::testing::TestWithParam<op_cond_case> {};

TEST_P(kind_op_cond, send_op_cond_refused_by_version_2) {
    const op_cond_case& c = GetParam();
    card_options o;
    o.idle_attempts = 0;
    simulated_port port = kind_card(c.kind, 0, o);
    host h(port);
    ASSERT_EQ(h.reset(), 0x01);
    EXPECT_EQ(h.command(1, 0), c.r1);
}

INSTANTIATE_TEST_SUITE_P(kinds, kind_op_cond, ::testing::ValuesIn(op_cond_cases),
                         harness::case_name());

struct if_cond_case {
    const char* name;
    card_kind kind;
    std::uint32_t argument;
    bool good_crc;
    bool bad_echo;
    int r1;
    std::uint32_t echo;
};

const if_cond_case if_cond_cases[] = {
    {"echo", card_kind::sd2, 0x1AA, true, false, 0x01, 0x1AA},
    {"other_pattern", card_kind::sdhc, 0x155, true, false, 0x01, 0x155},
    {"bad_crc_checked_with_crc_off", card_kind::sd2, 0x1AA, false, false, 0x09, 0},
    {"voltage_not_offered_silent", card_kind::sd2, 0x2AA, true, false, NO_ANSWER, 0},
    {"wrong_echo_fault", card_kind::sdhc, 0x1AA, true, true, 0x01, 0x155},
    {"mmc", card_kind::mmc, 0x1AA, true, false, 0x05, 0},
    {"sd1_bad_crc_still_illegal", card_kind::sd1, 0x1AA, false, false, 0x05, 0},
};

class kind_if_cond : public ::testing::TestWithParam<if_cond_case> {};

TEST_P(kind_if_cond, send_if_cond) {
    const if_cond_case& c = GetParam();
    card_options o;
    o.bad_if_cond_echo = c.bad_echo;
    simulated_port port = kind_card(c.kind, 0, o);
    host h(port);
    ASSERT_EQ(h.reset(), 0x01);
    h.frame(8, c.argument,
            static_cast<std::uint8_t>(host::frame_crc(8, c.argument) ^ (c.good_crc ? 0 : 2)));
    const host::answer a = h.poll();
    EXPECT_EQ(a.r1, c.r1);
    if (a.r1 == 0x01) {
        std::uint32_t echo = 0;
        for (int i = 0; i < 4; ++i) {
            echo = (echo << 8) | h.exchange(0xFF);
        }
        EXPECT_EQ(echo, c.echo);
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, kind_if_cond, ::testing::ValuesIn(if_cond_cases),
                         harness::case_name());

struct crc_on_case {
    const char* name;
    card_kind kind;
    const char* identified;
};

const crc_on_case crc_on_cases[] = {
    {"mmc", card_kind::mmc, "MMC"},
    {"sdhc", card_kind::sdhc, "SDHC"},
};

class crc_on_kind : public ::testing::TestWithParam<crc_on_case> {};

// The CRC-on state: every frame's CRC7 is checked, a bad one answered with the CRC error bit and
// not carried out.
TEST_P(crc_on_kind, bad_crc7_is_refused_and_not_executed) {
    const crc_on_case& c = GetParam();
    simulated_port port = kind_card(c.kind);
    host h(port);
    ASSERT_EQ(identify(h).kind, c.identified);
    EXPECT_EQ(h.command(16, 512, 0xFF), 0x00) << "CRC off: not checked";
    h.framed(59, 1);
    EXPECT_EQ(h.poll().r1, 0x00);
    EXPECT_EQ(h.command(16, 0, 0xFF), 0x08) << "bad CRC: refused, not a parameter error";
    EXPECT_EQ(h.command(17, 0, 0xFF), 0x08);
    EXPECT_EQ(h.exchange(0xFF), 0xFF) << "no data follows a refused read";
    h.framed(17, 0);
    EXPECT_EQ(h.poll().r1, 0x00) << "good CRC: carried out";
    EXPECT_EQ(h.data({}).token, 0xFE);
    h.framed(59, 0);
    EXPECT_EQ(h.poll().r1, 0x00);
    EXPECT_EQ(h.command(16, 512, 0xFF), 0x00) << "CRC off again";
    h.framed(59, 1);
    h.poll();
    EXPECT_EQ(h.command(0, 0, 0x95), 0x01) << "GO_IDLE_STATE turns it off";
    EXPECT_EQ(h.command(59, 0, 0xFF), 0x01);
}

INSTANTIATE_TEST_SUITE_P(crc_on, crc_on_kind, ::testing::ValuesIn(crc_on_cases),
                         harness::case_name());

// The test's own reading of a register, field by field, bit 127 first.
std::uint64_t bits(const std::vector<std::uint8_t>& r, int high, int width) {
    std::uint64_t v = 0;
    for (int bit = high; bit > high - width; --bit) {
        v = (v << 1) | ((r[static_cast<std::size_t>(15 - bit / 8)] >> (bit % 8)) & 1);
    }
    return v;
}

std::uint64_t csd_blocks(const std::vector<std::uint8_t>& csd, card_kind kind) {
    if (kind == card_kind::sdhc) {
        EXPECT_EQ(bits(csd, 127, 2), 1u);
        return (bits(csd, 69, 22) + 1) * 1024;
    }
    const std::uint64_t bytes = (bits(csd, 73, 12) + 1)
                                << (bits(csd, 49, 3) + 2 + bits(csd, 83, 4));
    return bytes / 512;
}

struct capacity_case {
    const char* name;
    card_kind kind;
    std::uint64_t blocks;  // declared; 0: the 8-block image
    std::uint64_t stated;
};

const capacity_case capacity_cases[] = {
    {"mmc_image", card_kind::mmc, 0, 8},
    {"mmc_4_mib", card_kind::mmc, 8192, 8192},
    {"mmc_2_gib", card_kind::mmc, 4194304, 4194304},
    {"sd1_odd_size_the_multiple_of_4_below", card_kind::sd1, 1001, 1000},
    {"sd1_128_mib", card_kind::sd1, 262144, 262144},
    {"sd2_3_gib_1024_byte_read_bl_len", card_kind::sd2, 6291456, 6291456},
    {"sd2_4_gib_2048_byte_read_bl_len", card_kind::sd2, 8388608, 8388608},
    {"sd2_above_4_gib_the_largest", card_kind::sd2, 9000000, 8388608},
    {"sdhc_8_gib", card_kind::sdhc, 16777216, 16777216},
    {"sdhc_odd_the_unit_below", card_kind::sdhc, 16777216 + 1023, 16777216},
    {"sdhc_smaller_than_one_unit_grows", card_kind::sdhc, 0, 1024},
};

class csd_capacity : public ::testing::TestWithParam<capacity_case> {};

TEST_P(csd_capacity, states_the_served_capacity) {
    const capacity_case& c = GetParam();
    card_options o;
    o.idle_attempts = 0;
    simulated_port port = kind_card(c.kind, c.blocks, o);
    host h(port);
    ASSERT_NE(identify(h).kind.find("never"), 0u);
    const host::data_block b = h.read_register(9);
    ASSERT_EQ(b.token, 0xFE);
    ASSERT_EQ(b.data.size(), 16u);
    EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
    EXPECT_EQ(b.data[15], (host::reference_crc7(b.data.data(), 15) << 1) | 1);
    EXPECT_EQ(csd_blocks(b.data, c.kind), c.stated);
    EXPECT_GE(port.capacity_blocks(), c.stated);
    const int structure = static_cast<int>(bits(b.data, 127, 2));
    EXPECT_EQ(structure, c.kind == card_kind::sdhc ? 1 : c.kind == card_kind::mmc ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(registers, csd_capacity, ::testing::ValuesIn(capacity_cases),
                         harness::case_name());

TEST(registers, mmc_above_2_gib_states_c_size_fff) {
    card_options o;
    o.idle_attempts = 0;
    simulated_port port = kind_card(card_kind::mmc, 8388608, o);
    host h(port);
    ASSERT_EQ(identify(h).kind, "MMC");
    const host::data_block b = h.read_register(9);
    EXPECT_EQ(bits(b.data, 73, 12), 0xFFFu);
    EXPECT_EQ(port.capacity_blocks(), 8388608u);
}

struct ext_csd_case {
    const char* name;
    int spec_vers, rev;
    std::uint64_t blocks;
    int idle_r1, ready_r1;    // CMD8's answers
    std::uint64_t sec_count;  // as sent
    bool block_numbers;       // READ_SINGLE_BLOCK's argument
    int cid_year_base;        // of the CID's year bits: 2013 from EXT_CSD_REV 5 on
};

const ext_csd_case ext_csd_cases[] = {
    {"version_3", 3, 3, 8, 0x05, 0x04, 0, false, 1997},
    {"rev_1_no_sec_count", 4, 1, 8, 0x05, 0x00, 0, false, 1997},
    {"rev_2_byte_addressed", 4, 2, 4194304, 0x05, 0x00, 4194304, false, 1997},
    {"rev_5_over_4_gib", 4, 5, (std::uint64_t{1} << 23) + 1, 0x05, 0x00,
     (std::uint64_t{1} << 23) + 1, true, 2013},
};

class version_4_mmc : public ::testing::TestWithParam<ext_csd_case> {};

// A version-4 MMC sends its EXT_CSD for CMD8 once out of idle state: 512 bytes with their CRC16,
// SEC_COUNT (from EXT_CSD_REV 2) the size, least significant byte first. Over 2 GiB it takes block
// numbers. Idle, or before version 4, CMD8 is an illegal command.
TEST_P(version_4_mmc, sends_its_ext_csd) {
    const ext_csd_case& c = GetParam();
    card_options o;
    o.idle_attempts = 0;
    o.mmc_spec_vers = c.spec_vers;
    o.ext_csd_rev = c.rev;
    simulated_port port = kind_card(card_kind::mmc, c.blocks, o);
    host h(port);
    ASSERT_EQ(h.reset(), 0x01);
    EXPECT_EQ(h.command(8, 0, host::frame_crc(8, 0)), c.idle_r1);
    ASSERT_EQ(identify(h).kind, "MMC");
    h.framed(8, 0);
    host::data_block b;
    b.r1 = h.poll().r1;
    ASSERT_EQ(b.r1, c.ready_r1);
    if (b.r1 == 0x00) {
        b = h.data(b, 512, 200);
        ASSERT_EQ(b.token, 0xFE);
        ASSERT_EQ(b.data.size(), 512u);
        EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
        EXPECT_EQ(b.data[192], c.rev);
        EXPECT_EQ(b.data[194], 2);  // CSD_STRUCTURE 1.2
        std::uint64_t sec_count = 0;
        for (int i = 3; i >= 0; --i) {
            sec_count = (sec_count << 8) | b.data[static_cast<std::size_t>(212 + i)];
        }
        EXPECT_EQ(sec_count, c.sec_count);
    }
    const host::data_block cid = h.read_register(10);
    const std::uint64_t year = c.cid_year_base + bits(cid.data, 11, 4);
    EXPECT_EQ(year, c.cid_year_base == 2013 ? 2014u : 2006u);
    const std::uint64_t last = c.blocks - 1;
    const host::data_block read =
        h.read_single(static_cast<std::uint32_t>(c.block_numbers ? last : last * 512));
    EXPECT_EQ(read.r1, 0x00);
    EXPECT_EQ(read.token, 0xFE);
}

INSTANTIATE_TEST_SUITE_P(registers, version_4_mmc, ::testing::ValuesIn(ext_csd_cases),
                         harness::case_name());

std::string text(const std::vector<std::uint8_t>& r, int high, int length) {
    std::string s;
    for (int i = 0; i < length; ++i) {
        s += static_cast<char>(bits(r, high - 8 * i, 8));
    }
    return s;
}

struct cid_case {
    const char* name;
    card_kind kind;
    int spec_vers;
    std::uint64_t mid;
    std::string product;
    int year;
};

const cid_case cid_cases[] = {
    {"mmc_spec_vers_2", card_kind::mmc, 2, 0x00005A, "SIMMMC1", 2001},
    {"mmc_spec_vers_3", card_kind::mmc, 3, 0x5A, "SIMMC3", 2006},
    {"mmc_spec_vers_4", card_kind::mmc, 4, 0x5A, "SIMMC3", 2006},
    {"sd1", card_kind::sd1, 0, 0x5A, "SIMV1", 2013},
    {"sd2", card_kind::sd2, 0, 0x5A, "SIMV2", 2014},
    {"sdhc", card_kind::sdhc, 0, 0x5A, "SIMHC", 2015},
};

class cid_layout : public ::testing::TestWithParam<cid_case> {};

TEST_P(cid_layout, of_each_kind) {
    const cid_case& c = GetParam();
    card_options o;
    o.idle_attempts = 0;
    o.mmc_spec_vers = c.spec_vers;
    simulated_port port = kind_card(c.kind, 0, o);
    host h(port);
    identify(h);
    const host::data_block cid = h.read_register(10);
    ASSERT_EQ(cid.data.size(), 16u);
    EXPECT_EQ(cid.data[15], (host::reference_crc7(cid.data.data(), 15) << 1) | 1);
    if (c.kind != card_kind::mmc) {
        EXPECT_EQ(bits(cid.data, 127, 8), c.mid);
        EXPECT_EQ(text(cid.data, 119, 2), "SM");
        EXPECT_EQ(text(cid.data, 103, 5), c.product);
        EXPECT_EQ(2000 + bits(cid.data, 19, 8), static_cast<std::uint64_t>(c.year));
        EXPECT_EQ(bits(cid.data, 11, 4), 6u);
        return;
    }
    const host::data_block csd = h.read_register(9);
    EXPECT_EQ(bits(csd.data, 125, 4), static_cast<std::uint64_t>(c.spec_vers));
    if (c.spec_vers < 3) {
        EXPECT_EQ(bits(cid.data, 127, 24), c.mid);
        EXPECT_EQ(text(cid.data, 103, 7), c.product);
    } else {
        EXPECT_EQ(bits(cid.data, 127, 8), c.mid);
        EXPECT_EQ(bits(cid.data, 111, 8), 0x4Du);
        EXPECT_EQ(text(cid.data, 103, 6), c.product);
    }
    EXPECT_EQ(1997 + bits(cid.data, 11, 4), static_cast<std::uint64_t>(c.year));
}

INSTANTIATE_TEST_SUITE_P(registers, cid_layout, ::testing::ValuesIn(cid_cases),
                         harness::case_name());

}  // namespace
