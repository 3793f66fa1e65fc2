// Multiple-block reads, the faults a copy must survive, and cards larger than their image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_card.h"
#include "sim/tests/host.h"
#include "testing/case_table.h"
#include "testing/pattern.h"

namespace {

using mmcsim::block_fault;
using mmcsim::card_image;
using mmcsim::card_kind;
using mmcsim::card_options;
using mmcsim::simulated_port;
using simtest::host;
using simtest::NO_ANSWER;

std::vector<std::uint8_t> true_block(std::uint32_t n) {
    const std::vector<std::uint8_t> all = harness::pattern_bytes(8);
    return {all.begin() + n * 512, all.begin() + (n + 1) * 512};
}

// A card of the 8-block pattern with its kind's own timing, made ready by SEND_OP_COND.
struct ready {
    simulated_port port;
    host h;
    explicit ready(card_options o = {})
        : port(card_image::from_bytes(harness::pattern_bytes(8)), o), h(port) {
        EXPECT_EQ(h.make_ready(), 0x00);
    }
    ~ready() { EXPECT_EQ(port.setup_violations(), 0u); }
};

int bit_differences(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        n += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    }
    return n;
}

struct flip_case {
    const char* name;
    int flip_reads;
    std::vector<bool> flipped;  // read after read of block 2
};

const flip_case flip_cases[] = {
    {"first_read", 1, {true, false, false}},
    {"first_two_reads", 2, {true, true, false}},
    {"0_is_every_read", 0, {true, true, true}},
};

class flipped_bit : public ::testing::TestWithParam<flip_case> {};

TEST_P(flipped_bit, sent_with_the_true_crc_for_the_first_reads) {
    const flip_case& c = GetParam();
    card_options o;
    o.flip_block = 2;
    o.flip_reads = c.flip_reads;
    ready r(o);
    for (bool flipped : c.flipped) {
        const host::data_block b = r.h.read_single(2 * 512);
        EXPECT_EQ(bit_differences(b.data, true_block(2)), flipped ? 1 : 0) << c.flip_reads;
        EXPECT_EQ(b.crc, simtest::reference_crc16(true_block(2))) << "the true data's CRC";
        EXPECT_EQ(r.h.read_single(3 * 512).data, true_block(3)) << "other blocks intact";
    }
}

INSTANTIATE_TEST_SUITE_P(reads, flipped_bit, ::testing::ValuesIn(flip_cases), harness::case_name());

TEST(bad_blocks, a_range_fails_on_every_read) {
    card_options o;
    o.fault = block_fault::error_token;
    o.fault_block = 2;
    o.fault_count = 3;
    ready r(o);
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t block = 0; block < 8; ++block) {
            const host::data_block b = r.h.read_single(block * 512);
            const bool bad = block >= 2 && block <= 4;
            EXPECT_EQ(b.token, bad ? 0x08 : 0xFE) << "block " << block;
        }
    }
}

TEST(zero_crc, while_crc_is_off_only) {
    card_options o;
    o.zero_crc_when_off = true;
    ready r(o);
    EXPECT_EQ(r.h.read_single(512).crc, 0u);
    r.h.framed(59, 1);
    ASSERT_EQ(r.h.poll().r1, 0x00);
    r.h.framed(17, 512);
    ASSERT_EQ(r.h.poll().r1, 0x00);
    EXPECT_EQ(r.h.data({}).crc, simtest::reference_crc16(true_block(1)));
}

// READ_MULTIPLE_BLOCK: blocks one after another until STOP_TRANSMISSION; then a stuff byte, the
// R1 and busy.
struct multiple_read {
    int r1 = NO_ANSWER;
    std::vector<host::data_block> blocks;
    int stop_r1 = NO_ANSWER;
    int busy = 0;
};

multiple_read read_multiple(host& h, std::uint32_t address, int count) {
    multiple_read m;
    h.framed(18, address);
    m.r1 = h.poll().r1;
    if (m.r1 != 0x00) {
        return m;
    }
    for (int i = 0; i < count; ++i) {
        host::data_block b = h.data({}, 512, 100);
        m.blocks.push_back(b);
        if (b.token != 0xFE) {
            break;
        }
    }
    h.framed(12, 0);
    h.exchange(0xFF);  // the stuff byte
    m.stop_r1 = h.poll().r1;
    while (h.exchange(0xFF) == 0x00 && m.busy < 100) {
        ++m.busy;
    }
    return m;
}

struct multiple_read_case {
    const char* name;
    card_kind kind;
    std::uint32_t argument;  // READ_MULTIPLE_BLOCK's for block 2
    int fillers;             // the kind's access time, in bytes before each token
};

const multiple_read_case multiple_read_cases[] = {
    {"mmc", card_kind::mmc, 2 * 512, 2},
    {"sdhc", card_kind::sdhc, 2, 3},
};

class read_multiple_of_kind : public ::testing::TestWithParam<multiple_read_case> {};

TEST_P(read_multiple_of_kind, blocks_until_stop_transmission) {
    const multiple_read_case& c = GetParam();
    card_options o;
    o.kind = c.kind;
    simulated_port port(card_image::from_bytes(harness::pattern_bytes(8)), o);
    host h(port);
    h.reset();
    for (int i = 0; i < 10 && h.command(c.kind == card_kind::sdhc ? 55 : 1, 0) != 0x00; ++i) {
        if (c.kind == card_kind::sdhc) {
            h.framed(41, 0x40000000);
            if (h.poll().r1 == 0x00) {
                break;
            }
        }
    }
    const multiple_read m = read_multiple(h, c.argument, 4);
    ASSERT_EQ(m.r1, 0x00);
    ASSERT_EQ(m.blocks.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.blocks[i].fillers, c.fillers) << "access time";
        EXPECT_EQ(m.blocks[i].data, true_block(2 + i)) << i;
        EXPECT_EQ(m.blocks[i].crc, simtest::reference_crc16(m.blocks[i].data));
    }
    EXPECT_EQ(m.stop_r1, 0x00);
    EXPECT_EQ(m.busy, 2);
    EXPECT_EQ(h.command(16, 512), 0x00) << "listening again";
    EXPECT_EQ(port.setup_violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(read_multiple, read_multiple_of_kind,
                         ::testing::ValuesIn(multiple_read_cases), harness::case_name());

TEST(read_multiple, stop_in_the_middle_of_a_block_gives_the_next_byte_as_stuff) {
    ready r;
    r.h.framed(18, 0);
    ASSERT_EQ(r.h.poll().r1, 0x00);
    while (r.h.exchange(0xFF) != 0xFE) {
    }
    for (int i = 0; i < 100; ++i) {
        r.h.exchange(0xFF);
    }
    r.h.framed(12, 0);  // the card sends bytes 100 to 105 meanwhile
    EXPECT_EQ(r.h.exchange(0xFF), true_block(0)[106]) << "stuff byte";
    const host::answer a = r.h.poll();
    EXPECT_EQ(a.r1, 0x00);
    EXPECT_EQ(a.polls, 2) << "NCR 1 after the stuff byte";
}

struct multiple_fault_case {
    const char* name;
    card_options o;
    std::vector<int> tokens;  // of blocks 1, 2, 3... as the host sees them
    int r1;
};

const multiple_fault_case multiple_fault_cases[] = {
    {"error_token_on_block_3",
     [] {
         card_options o;
         o.fault = block_fault::error_token;
         o.fault_block = 3;
         return o;
     }(),
     {0xFE, 0xFE, 0x08},
     0x00},
    {"r1_error_gives_the_error_token_inside",
     [] {
         card_options o;
         o.fault = block_fault::r1_error;
         o.fault_block = 2;
         o.fault_token = 0x04;
         return o;
     }(),
     {0xFE, 0x04},
     0x00},
    {"r1_error_on_the_first_block_refuses_the_command",
     [] {
         card_options o;
         o.fault = block_fault::r1_error;
         o.fault_block = 1;
         return o;
     }(),
     {},
     0x20},
    {"no_token_on_block_2",
     [] {
         card_options o;
         o.fault = block_fault::no_token;
         o.fault_block = 2;
         return o;
     }(),
     {0xFE, NO_ANSWER},
     0x00},
    {"past_the_end", {}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x08}, 0x00},
};

class read_multiple_faults : public ::testing::TestWithParam<multiple_fault_case> {};

TEST_P(read_multiple_faults, apply_per_block) {
    const multiple_fault_case& c = GetParam();
    ready r(c.o);
    const multiple_read m = read_multiple(r.h, 512, 9);
    EXPECT_EQ(m.r1, c.r1);
    std::vector<int> tokens;
    for (const host::data_block& b : m.blocks) {
        tokens.push_back(b.token);
    }
    EXPECT_EQ(tokens, c.tokens);
    if (c.r1 == 0x00) {
        EXPECT_EQ(m.stop_r1, 0x00);
    }
}

INSTANTIATE_TEST_SUITE_P(read_multiple, read_multiple_faults,
                         ::testing::ValuesIn(multiple_fault_cases), harness::case_name());

TEST(read_multiple, flip_and_pull_per_block) {
    card_options o;
    o.flip_block = 2;
    o.pull_after_blocks = 3;
    ready r(o);
    r.h.framed(18, 512);
    ASSERT_EQ(r.h.poll().r1, 0x00);
    const host::data_block b1 = r.h.data({}, 512, 100);
    const host::data_block b2 = r.h.data({}, 512, 100);
    const host::data_block b3 = r.h.data({}, 512, 100);
    EXPECT_EQ(b1.data, true_block(1));
    EXPECT_EQ(bit_differences(b2.data, true_block(2)), 1);
    EXPECT_EQ(b2.crc, simtest::reference_crc16(true_block(2)));
    EXPECT_EQ(b3.data, true_block(3));
    EXPECT_EQ(r.h.data({}, 512, 100).token, NO_ANSWER) << "pulled after three blocks";
}

TEST(declared_capacity, blocks_past_the_image_name_themselves) {
    card_options o;
    o.blocks = 100;
    ready r(o);
    EXPECT_EQ(r.port.capacity_blocks(), 100u);
    EXPECT_EQ(r.h.read_single(7 * 512).data, true_block(7));
    const host::data_block b = r.h.read_single(42 * 512);
    ASSERT_EQ(b.data.size(), 512u);
    const std::string line = "block 0000000042";
    for (std::size_t i = 0; i < 512; ++i) {
        ASSERT_EQ(b.data[i], static_cast<std::uint8_t>(line[i % 16])) << i;
    }
    EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
    EXPECT_EQ(r.h.read_single(99 * 512).token, 0xFE);
    EXPECT_EQ(r.h.read_single(100 * 512).r1, 0x40);
}

TEST(declared_capacity, sdhc_past_4_gib_by_block_number) {
    card_options o;
    o.kind = card_kind::sdhc;
    o.blocks = 16777216;  // 8 GiB
    o.idle_attempts = 0;
    simulated_port port(card_image::from_bytes(harness::pattern_bytes(8)), o);
    host h(port);
    h.reset();
    h.framed(55, 0);
    h.poll();
    h.framed(41, 0x40000000);
    ASSERT_EQ(h.poll().r1, 0x00);
    const host::data_block b = h.read_single(16777215);
    ASSERT_EQ(b.token, 0xFE);
    EXPECT_EQ(std::string(b.data.begin(), b.data.begin() + 16), "block 0016777215");
    EXPECT_EQ(h.read_single(16777216).r1, 0x40);
}

}  // namespace
