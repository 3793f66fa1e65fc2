// Identification of every kind of simulated card, and its failures, read back from the card's
// decoded trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/crc.h"
#include "card/identify.h"
#include "card/reads.h"
#include "card/registers.h"
#include "testing/case_table.h"
#include "testing/sim_fixture.h"

namespace {

// Runs identification and single-block reads against a simulated card and checks both the returned
// values and the commands the card recorded. A test usually fills card_options, inserts the card,
// identifies it, and then compares named_commands() with the expected text. The trace is the
// shared state: a test either clears it after insert or remembers its size as a starting index, so
// that earlier traffic stays out of the comparison. The card_info filled by card_identify carries
// the addressing mode into later reads, so identification has to come before card_read_block. Most
// cases come from tables of named rows that drive parameterized fixtures, while the refusal tests
// at the end skip identification and need an empty trace.
card_result card_read_block(const card_info& info, std::uint64_t block, std::uint8_t* buffer) {
    card_bus bus = line_bus();
    return read_single_block(bus, info.block_addressing, block, buffer);
}

// What a failed identification says, for the message of a failed check.
std::string failure_text(const identify_result& failure) {
    char text[400];
    describe_identify_failure(failure, text, sizeof text);
    return text;
}

// Hands back only the R1 byte, so callers compare with 0x00, the answer of a ready card that
// reports no error. The status held in the card_result is dropped here.
std::uint8_t card_crc_checking(bool on) {
    card_bus bus = line_bus();
    return set_crc_checking(bus, on).r1;
}

using harness::sim_card_test;

// Adds trace checks to the simulated-card fixture. Both helpers read the whole trace, so what they
// cover depends on when the test last cleared it.
class identification : public sim_card_test {
  protected:
    // Every frame the host sent: its last byte is the CRC7 of the first five and the end bit.
    void expect_frames_carry_their_crc(const char* name) const {
        // Only bytes clocked while the card is selected are kept, joined into one stream without
        // regard to where one selection ends and the next begins.
        std::vector<std::uint8_t> sent;
        for (const mmcsim::trace_event& e : trace) {
            if (e.what == mmcsim::trace_event::kind::byte && e.selected) {
                sent.push_back(e.mosi);
            }
        }
        int frames = 0;
        // A frame is six bytes, so the scan stops when fewer than six remain, and an empty stream
        // gives no iterations.
        for (std::size_t i = 0; i + 6 <= sent.size(); ++i) {
            // A command frame starts with the bits 01 followed by the command index, so CMD0
            // begins with 0x40. The 0xFF filler has 11 on top and is passed over. The scan relies
            // on the host sending nothing else with 01 on top between frames, which data of a
            // written block could break.
            if ((sent[i] & 0xC0) == 0x40) {
                // For CMD0 the CRC7 of 40 00 00 00 00 is 0x4A, and 0x4A shifted left by one with
                // the end bit set gives 0x95 as the sixth byte.
                EXPECT_EQ(sent[i + 5], (crc7(&sent[i], 5) << 1) | 1)
                    << name << ": frame at byte " << i;
                ++frames;
                // Together with the loop's own increment this skips the whole frame. Otherwise an
                // argument byte such as the 0x40 in ACMD41's 0x40000000 would be taken for the
                // start of another frame.
                i += 5;
            }
        }
        // Without this, a trace that holds no frames would pass, because the loop would have
        // checked nothing.
        EXPECT_GT(frames, 0) << name;
    }

    std::size_t setup_violations() const {
        std::size_t n = 0;
        for (const mmcsim::trace_event& e : trace) {
            // The comparison yields 0 or 1, so adding it counts the matching events.
            n += e.what == mmcsim::trace_event::kind::setup_violation;
        }
        return n;
    }
};

// These texts are compared whole with the lines of named_commands(), so spacing, digit count and
// the response part have to match its format exactly. R1 0x01 means the card is in idle state.
const std::string CMD0 = "CMD0 GO_IDLE_STATE arg 0x00000000 -> R1 0x01";
// The R7 answer repeats the argument: 0x1 for the supply voltage range and 0xAA as the check
// pattern.
const std::string CMD8_V2 = "CMD8 SEND_IF_COND arg 0x000001AA -> R1 0x01 R7 0x000001AA";
const std::string CMD55_IDLE = "CMD55 APP_CMD arg 0x00000000 -> R1 0x01";
// The host's SEND_IF_COND, which an MMC knows as SEND_EXT_CSD and refuses in idle state.
const std::string CMD8_MMC_IDLE = "CMD8 SEND_EXT_CSD arg 0x000001AA -> R1 0x05";

// One row per kind of card, with what card_identify must report and the complete command sequence
// in order, repeats included. An extra, missing or reordered command fails the case.
struct kind_case {
    const char* name;
    mmcsim::card_kind kind;
    card_type type;
    bool block_addressing;
    std::uint64_t blocks;  // an SDHC CSD counts in 512 KiB units: the card rounds up
    std::vector<std::string> commands;
};

// Sets the block length to 0x200, which is 512 bytes. The byte-addressed kinds expect it, while
// the sdhc row goes from CMD58 straight to CMD9.
const std::string CMD16 = "CMD16 SET_BLOCKLEN arg 0x00000200 -> R1 0x00";
const std::string CMD9 = "CMD9 SEND_CSD arg 0x00000000 -> R1 0x00";
const std::string CMD10 = "CMD10 SEND_CID arg 0x00000000 -> R1 0x00";

// Each card answers its initialisation command "idle" once before it is ready.
const kind_case KINDS[] = {
    {"mmc",
     mmcsim::card_kind::mmc,
     card_type::mmc,
     false,
     harness::SIM_BLOCKS,
     {CMD0, CMD8_MMC_IDLE, CMD55_IDLE, "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x05",
      "CMD1 SEND_OP_COND arg 0x00FFC000 -> R1 0x01", "CMD1 SEND_OP_COND arg 0x00FFC000 -> R1 0x00",
      CMD16, CMD9, CMD10}},
    {"sd1",
     mmcsim::card_kind::sd1,
     card_type::sd_v1,
     false,
     harness::SIM_BLOCKS,
     {CMD0, "CMD8 SEND_IF_COND arg 0x000001AA -> R1 0x05", CMD55_IDLE,
      "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x01", CMD55_IDLE,
      "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x00", CMD16, CMD9, CMD10}},
    {"sd2",
     mmcsim::card_kind::sd2,
     card_type::sd_v2,
     false,
     harness::SIM_BLOCKS,
     {CMD0, CMD8_V2, CMD55_IDLE, "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x01", CMD55_IDLE,
      "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x00",
      "CMD58 READ_OCR arg 0x00000000 -> R1 0x00 R3 0x80FF8000", CMD16, CMD9, CMD10}},
    {"sdhc",
     mmcsim::card_kind::sdhc,
     card_type::sdhc,
     true,
     1024,
     {CMD0, CMD8_V2, CMD55_IDLE, "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x01", CMD55_IDLE,
      "ACMD41 SD_SEND_OP_COND arg 0x40000000 -> R1 0x00",
      "CMD58 READ_OCR arg 0x00000000 -> R1 0x00 R3 0xC0FF8000", CMD9, CMD10}},
};

// The base fixture is already a gtest Test, so the parameter comes in through WithParamInterface
// and not through TestWithParam, which would bring in a second Test base.
class identification_of_kind : public identification,
                               public ::testing::WithParamInterface<kind_case> {};

TEST_P(identification_of_kind, every_kind) {
    const kind_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = c.kind;
    // One idle answer forces the host to poll again. That is why the MMC row lists CMD1 twice and
    // the SD rows repeat the CMD55 and ACMD41 pair: the ACMD prefix applies to one command only
    // and has to be sent anew.
    options.idle_attempts = 1;
    insert(options);
    // Cleared after insert, so the command list and the frame check cover identification alone.
    trace.clear();
    card_info info{};
    EXPECT_TRUE(card_ok(card_identify(&info).result));
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.block_addressing, c.block_addressing);
    EXPECT_EQ(info.capacity_blocks, c.blocks);
    EXPECT_TRUE(register_crc_ok(info.csd));
    EXPECT_TRUE(register_crc_ok(info.cid));
    EXPECT_EQ(named_commands(), c.commands);
    expect_frames_carry_their_crc(c.name);
    EXPECT_EQ(setup_violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(identification, identification_of_kind, ::testing::ValuesIn(KINDS),
                         harness::case_name());

// Counted in 512-byte blocks: 2^22 times 512 is 2^31 bytes, or 2 GiB. This is the largest size the
// table still expects to be byte-addressed.
constexpr std::uint64_t GIB_2 = std::uint64_t{1} << 22;

// Separates the size given to the simulated card from the size the host must report, since the CSD
// cannot express every block count.
struct mmc_version_case {
    const char* name;
    int spec_vers, ext_csd_rev;
    std::uint64_t blocks;  // the card's; 0: the image's
    std::uint64_t capacity;
    bool block_addressing;
};

// The row pairs pin the boundaries. A card of 200001 blocks reads as 200000 through the CSD but
// exactly through SEC_COUNT, and revision 1 falls back to the CSD even on version 4. At exactly 2
// GiB addressing stays by byte, and one block more switches it to block numbers.
const mmc_version_case mmc_version_cases[] = {
    {"version_0", 0, 3, 0, harness::SIM_BLOCKS, false},
    {"version_1", 1, 3, 0, harness::SIM_BLOCKS, false},
    {"version_2", 2, 3, 0, harness::SIM_BLOCKS, false},
    {"version_3", 3, 3, 0, harness::SIM_BLOCKS, false},
    {"version_3_rounded_by_the_csd", 3, 3, 200001, 200000, false},
    {"version_4_exact_in_sec_count", 4, 3, 200001, 200001, false},
    {"version_4_rev_1_csd_size", 4, 1, 200001, 200000, false},
    {"version_4_2_gib_from_the_csd", 4, 1, GIB_2, GIB_2, false},
    {"version_4_2_gib_from_sec_count", 4, 2, GIB_2, GIB_2, false},
    {"version_4_over_2_gib", 4, 2, GIB_2 + 1, GIB_2 + 1, true},
    {"version_4_4_gib", 4, 5, 2 * GIB_2, 2 * GIB_2, true},
};

class identification_of_mmc_version : public identification,
                                      public ::testing::WithParamInterface<mmc_version_case> {};

// An MMC of each system version: from version 4 on it is asked for its EXT_CSD, once it is known
// to be an MMC, and EXT_CSD's SEC_COUNT (from EXT_CSD_REV 2) gives the size and the addressing.
TEST_P(identification_of_mmc_version, every_mmc_version) {
    const mmc_version_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::mmc;
    options.mmc_spec_vers = c.spec_vers;
    options.ext_csd_rev = c.ext_csd_rev;
    options.blocks = c.blocks;
    options.idle_attempts = 1;
    insert(options);
    trace.clear();
    card_info info{};
    const identify_result identified = card_identify(&info);
    // Stops the test on failure, because the read further down uses the capacity and addressing
    // found here.
    ASSERT_TRUE(card_ok(identified.result)) << failure_text(identified);
    EXPECT_EQ(info.type, card_type::mmc);
    EXPECT_EQ(info.capacity_blocks, c.capacity);
    EXPECT_EQ(info.block_addressing, c.block_addressing);
    std::vector<std::string> expected = {CMD0,
                                         CMD8_MMC_IDLE,
                                         CMD55_IDLE,
                                         "ACMD41 SD_SEND_OP_COND arg 0x00000000 -> R1 0x05",
                                         "CMD1 SEND_OP_COND arg 0x00FFC000 -> R1 0x01",
                                         "CMD1 SEND_OP_COND arg 0x00FFC000 -> R1 0x00",
                                         CMD16,
                                         CMD9,
                                         CMD10};
    // The version is known only after the CSD has been read, so the second CMD8 is expected at the
    // very end. Unlike the first, it is sent to a ready card with argument 0 and is accepted.
    const bool version_4 = c.spec_vers >= 4;
    if (version_4) {
        expected.push_back("CMD8 SEND_EXT_CSD arg 0x00000000 -> R1 0x00");
    }
    EXPECT_EQ(named_commands(), expected);
    EXPECT_EQ(info.has_ext_csd, version_4);
    if (version_4) {
        // Byte 192 of EXT_CSD is EXT_CSD_REV, so this shows that the register's contents arrived
        // at their proper offsets.
        EXPECT_EQ(info.ext_csd[192], c.ext_csd_rev);
    }
    expect_frames_carry_their_crc(c.name);

    // The last block reads, by its number on a sector-addressed card, by its byte address on the
    // others.
    const std::uint64_t last = c.capacity - 1;
    // Marks the end of the identification traffic, so that named_commands(from) returns just the
    // read.
    const std::size_t from = trace.size();
    std::uint8_t buffer[BLOCK_BYTES];
    ASSERT_EQ(card_read_block(info, last, buffer).status, card_status::ok);
    char argument[60];
    // On the 2 GiB card the last block is 0x3FFFFF, sent as byte address 0x7FFFFE00. With one
    // block more the last block is 0x400000 and is sent as that number.
    std::snprintf(argument, sizeof argument, "CMD17 READ_SINGLE_BLOCK arg 0x%08llX -> R1 0x00",
                  static_cast<unsigned long long>(c.block_addressing ? last : last * 512));
    EXPECT_EQ(named_commands(from), std::vector<std::string>{argument});
    // The expected bytes come from an image built on the same content and widened to the reported
    // capacity, because the last block may lie past the end of the content.
    std::vector<std::uint8_t> served(BLOCK_BYTES);
    mmcsim::card_image::from_bytes(content)
        .with_capacity(c.capacity)
        .read(last * BLOCK_BYTES, served.data(), served.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + BLOCK_BYTES), served);
}

INSTANTIATE_TEST_SUITE_P(identification, identification_of_mmc_version,
                         ::testing::ValuesIn(mmc_version_cases), harness::case_name());

// Holds only the kind, since the expectations are the same for all the SD rows.
struct sd_kind_case {
    const char* name;
    mmcsim::card_kind kind;
};

const sd_kind_case sd_kind_cases[] = {
    {"sd1", mmcsim::card_kind::sd1},
    {"sd2", mmcsim::card_kind::sd2},
    {"sdhc", mmcsim::card_kind::sdhc},
};

class identification_of_sd_kind : public identification,
                                  public ::testing::WithParamInterface<sd_kind_case> {};

// An SD card is never sent SEND_EXT_CSD: its CMD8 is SEND_IF_COND, sent once, before the type is
// known, and the rest of its identification carries no CMD8.
TEST_P(identification_of_sd_kind, sd_cards_are_never_sent_send_ext_csd) {
    mmcsim::card_options options;
    options.kind = GetParam().kind;
    // What a version-4 MMC would be: an SD card ignores it.
    options.mmc_spec_vers = 4;
    insert(options);
    trace.clear();
    card_info info{};
    ASSERT_TRUE(card_ok(card_identify(&info).result));
    EXPECT_FALSE(info.has_ext_csd);
    int cmd8 = 0;
    for (const std::string& line : named_commands()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The space after the 8 keeps it to that exact command number.
        if (line.rfind("CMD8 ", 0) == 0) {
            ++cmd8;
            // The comparison stops before the R1 value because the kinds differ there: sd1 refuses
            // the command with 0x05, while sd2 and sdhc answer 0x01 followed by R7.
            EXPECT_EQ(line.rfind("CMD8 SEND_IF_COND arg 0x000001AA -> R1 ", 0), 0u) << line;
        }
    }
    EXPECT_EQ(cmd8, 1);
}

INSTANTIATE_TEST_SUITE_P(identification, identification_of_sd_kind,
                         ::testing::ValuesIn(sd_kind_cases), harness::case_name());

using block_reading = identification;

struct addressing_case {
    const char* name;
    mmcsim::card_kind kind;
    // Block 5 becomes 2560, or 0x00000A00, on the byte-addressed kinds and stays 0x00000005 on
    // SDHC.
    std::uint32_t argument;  // of READ_SINGLE_BLOCK for block 5
};

const addressing_case addressing_cases[] = {
    {"mmc", mmcsim::card_kind::mmc, 5 * 512},
    {"sd1", mmcsim::card_kind::sd1, 5 * 512},
    {"sd2", mmcsim::card_kind::sd2, 5 * 512},
    {"sdhc", mmcsim::card_kind::sdhc, 5},
};

class block_read_addressing : public block_reading,
                              public ::testing::WithParamInterface<addressing_case> {};

// The address is a byte address on byte-addressed cards and the block number on SDHC; the data
// arrives whole with its CRC16 checked, CRC checking on or off.
TEST_P(block_read_addressing, each_kind_addresses_as_it_should) {
    const addressing_case& c = GetParam();
    // Each pass inserts and identifies a card of its own, so the pass with checking on does not
    // build on the state left by the one before.
    for (const bool crc_on : {false, true}) {
        mmcsim::card_options options;
        options.kind = c.kind;
        insert(options);
        card_info info{};
        ASSERT_TRUE(card_ok(card_identify(&info).result));
        if (crc_on) {
            ASSERT_EQ(card_crc_checking(true), 0x00);
        }
        // Taken after the CRC switch, so CMD59 does not show up in the expected list, which holds
        // one CMD17.
        const std::size_t from = trace.size();
        std::uint8_t buffer[BLOCK_BYTES];
        const card_result r = card_read_block(info, 5, buffer);
        EXPECT_EQ(r.status, card_status::ok);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 512), block(5));
        char name[20];
        std::snprintf(name, sizeof name, "0x%08X", c.argument);
        EXPECT_EQ(named_commands(from),
                  (std::vector<std::string>{std::string("CMD17 READ_SINGLE_BLOCK arg ") + name +
                                            " -> R1 0x00"}));
        // The last two events are the deselect and one 0xFF byte clocked afterwards. An SD card in
        // SPI mode needs clocks after chip select rises before it lets go of the data line.
        EXPECT_EQ(wire(trace.size() - 2), "CS1 FF");
        expect_frames_carry_their_crc("block read");
    }
}

INSTANTIATE_TEST_SUITE_P(block_reading, block_read_addressing,
                         ::testing::ValuesIn(addressing_cases), harness::case_name());

// Describes a fault planted in one block and how the host must report it. The token matters only
// for the error_token fault, and a null reason means the message contains checksum values, so only
// its beginning is compared.
struct read_failure_case {
    const char* name;
    mmcsim::block_fault fault;
    std::uint8_t token;
    bool zero_crc;
    card_status status;
    const char* reason;
};

// Token bits can combine: 0x0C is 0x04 plus 0x08, so the message has to name both reasons. The
// last row plants no block fault and relies on the zero checksum alone to cause the mismatch.
const read_failure_case read_failure_cases[] = {
    {"r1_error", mmcsim::block_fault::r1_error, 0, false, card_status::r1_error,
     "READ_SINGLE_BLOCK (CMD17) answered 0x20 (address error)"},
    {"error_token", mmcsim::block_fault::error_token, 0x01, false, card_status::error_token,
     "error token 0x01 (error)"},
    {"cc_error", mmcsim::block_fault::error_token, 0x02, false, card_status::error_token,
     "error token 0x02 (CC error)"},
    {"ecc_failed", mmcsim::block_fault::error_token, 0x04, false, card_status::error_token,
     "error token 0x04 (card ECC failed)"},
    {"out_of_range", mmcsim::block_fault::error_token, 0x08, false, card_status::error_token,
     "error token 0x08 (out of range)"},
    {"locked", mmcsim::block_fault::error_token, 0x10, false, card_status::error_token,
     "error token 0x10 (card locked)"},
    {"two_reasons", mmcsim::block_fault::error_token, 0x0C, false, card_status::error_token,
     "error token 0x0C (card ECC failed, out of range)"},
    {"no_token", mmcsim::block_fault::no_token, 0, false, card_status::token_timeout,
     "no data token within 2048 bytes and 100 ms"},
    {"bad_crc", mmcsim::block_fault::bad_crc, 0, false, card_status::crc_mismatch, nullptr},
    {"zero_crc_while_off", mmcsim::block_fault::none, 0, true, card_status::crc_mismatch, nullptr},
};

class failed_block_read : public block_reading,
                          public ::testing::WithParamInterface<read_failure_case> {};

TEST_P(failed_block_read, failures_say_why) {
    const read_failure_case& c = GetParam();
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sdhc;
    options.fault = c.fault;
    options.fault_block = 3;
    options.fault_token = c.token;
    options.zero_crc_when_off = c.zero_crc;
    insert(options);
    card_info info{};
    // Identification has to succeed in spite of the planted fault, so that the failure checked
    // below belongs to the block read.
    ASSERT_TRUE(card_ok(card_identify(&info).result));
    std::uint8_t buffer[BLOCK_BYTES];
    const card_result r = card_read_block(info, 3, buffer);
    EXPECT_EQ(r.status, c.status);
    char reason[200];
    describe_card_result(r, reason, sizeof reason);
    if (c.reason != nullptr) {
        EXPECT_STREQ(reason, c.reason);
    } else {
        EXPECT_EQ(std::string(reason).rfind("CRC16 mismatch: card sent 0x", 0), 0u) << reason;
    }
    // A failed read has to end like a good one, with the card deselected and one more byte
    // clocked, or the next command would start from an unfinished exchange.
    EXPECT_EQ(wire(trace.size() - 2), "CS1 FF");
    // The neighbour reads well: the fault is the block's, not the card's.
    if (!c.zero_crc) {
        EXPECT_EQ(card_read_block(info, 4, buffer).status, card_status::ok);
    }
}

INSTANTIATE_TEST_SUITE_P(block_reading, failed_block_read, ::testing::ValuesIn(read_failure_cases),
                         harness::case_name());

// With CRC checking on, a card whose data carries zero checksums while off sends real ones.
TEST_F(block_reading, crc_checking_on_makes_the_checksum_real) {
    mmcsim::card_options options;
    options.kind = mmcsim::card_kind::sd2;
    options.zero_crc_when_off = true;
    insert(options);
    card_info info{};
    ASSERT_TRUE(card_ok(card_identify(&info).result));
    std::uint8_t buffer[BLOCK_BYTES];
    EXPECT_EQ(card_read_block(info, 2, buffer).status, card_status::crc_mismatch);
    // Leaves the failing first read out of the list compared at the end.
    const std::size_t from = trace.size();
    EXPECT_EQ(card_crc_checking(true), 0x00);
    EXPECT_EQ(card_read_block(info, 2, buffer).status, card_status::ok);
    EXPECT_EQ(card_crc_checking(false), 0x00);
    // Shows that checking was switched on before the read and off after it, and that a single
    // CMD17 was enough. Block 2 on this byte-addressed card is 2 times 512, or 0x400.
    EXPECT_EQ(named_commands(from),
              (std::vector<std::string>{"CMD59 CRC_ON_OFF arg 0x00000001 -> R1 0x00",
                                        "CMD17 READ_SINGLE_BLOCK arg 0x00000400 -> R1 0x00",
                                        "CMD59 CRC_ON_OFF arg 0x00000000 -> R1 0x00"}));
}

// Names a block just past what a 32-bit argument can carry, along with the read entry point and
// the exchange to try it on.
struct beyond_case {
    const char* name;
    bool block_addressing;
    std::uint64_t block;
    // Kept as a function, so the bus is made inside the test after the card is inserted and not
    // while the table is being initialised.
    card_bus (*bus)();
    bool run;
};

// Both limits are the first value that no longer fits: 2^23 blocks times 512 is byte address 2^32,
// and block number 2^32 is one past the 32-bit range. Cut to 32 bits, either would become 0 and
// read block 0 instead.
const beyond_case beyond_cases[] = {
    {"byte_address_4_gib", false, std::uint64_t{1} << 23, line_bus, false},
    {"byte_address_4_gib_fast", false, std::uint64_t{1} << 23, fast_bus, false},
    {"byte_address_4_gib_run", false, std::uint64_t{1} << 23, fast_bus, true},
    {"block_number_past_32_bits", true, std::uint64_t{1} << 32, fast_bus, false},
    {"block_number_past_32_bits_run", true, std::uint64_t{1} << 32, fast_bus, true},
};

class unaddressable_block : public block_reading,
                            public ::testing::WithParamInterface<beyond_case> {};

// Byte addressing stops at 4 GiB, block numbers at 32 bits: such a block is refused before
// anything is sent, by every read on either exchange, never sent with its address cut short.
TEST_P(unaddressable_block, block_beyond_addressing_is_refused) {
    const beyond_case& c = GetParam();
    // The card is not identified here, because those commands would fill the trace that must still
    // be empty at the end. The addressing mode therefore comes from the row.
    insert();
    card_bus bus = c.bus();
    std::uint8_t buffer[BLOCK_BYTES];
    const card_result got = c.run ? run_begin(bus, c.block_addressing, c.block)
                                  : read_single_block(bus, c.block_addressing, c.block, buffer);
    EXPECT_EQ(got.status, card_status::out_of_range);
    EXPECT_TRUE(trace.empty());
}

INSTANTIATE_TEST_SUITE_P(block_reading, unaddressable_block, ::testing::ValuesIn(beyond_cases),
                         harness::case_name());

}  // namespace
