// Writing, erasing and the status after them, on every kind of card, driven byte by byte through
// the port as a host would: tokens, data responses, busy, SEND_STATUS and SEND_NUM_WR_BLOCKS.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/options.h"
#include "sim/sim_card.h"
#include "sim/tests/host.h"
#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/scratch_folder.h"

namespace {

using mmcsim::card_image;
using mmcsim::card_kind;
using mmcsim::card_options;
using mmcsim::simulated_port;
using mmcsim::write_fault;
using mmcsim::write_protect;
using simtest::host;
using simtest::NO_ANSWER;

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t IMAGE_BLOCKS = 128;
constexpr int BUSY_LIMIT = 5000;  // bytes of busy taken for "busy for ever"

bytes original(std::uint64_t n) {
    const bytes all = harness::pattern_bytes(IMAGE_BLOCKS);
    return {all.begin() + static_cast<std::ptrdiff_t>(n * 512),
            all.begin() + static_cast<std::ptrdiff_t>((n + 1) * 512)};
}

bytes filled(std::uint8_t seed) {
    bytes b(512);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return b;
}

// The host side of writing, in bytes: commands with their CRC7, tokens, data responses, busy.
struct writer {
    simulated_port port;
    host h;
    bool block_addresses;

    explicit writer(card_options o,
                    card_image image = card_image::from_bytes(harness::pattern_bytes(IMAGE_BLOCKS)))
        : port(std::move(image), o), h(port),
          block_addresses(o.kind == card_kind::sdhc || o.blocks > 4194304) {
        EXPECT_EQ(make_ready(o.kind), 0x00);
    }
    ~writer() { EXPECT_EQ(port.setup_violations(), 0u); }

    int cmd(std::uint8_t index, std::uint32_t argument) {
        h.framed(index, argument);
        return h.poll().r1;
    }
    int acmd(std::uint8_t index, std::uint32_t argument) {
        cmd(55, 0);
        return cmd(index, argument);
    }

    int make_ready(card_kind kind) {
        h.reset();
        if (kind == card_kind::sd2 || kind == card_kind::sdhc) {
            h.command_r7(8, 0x1AA);
        }
        int r1 = NO_ANSWER;
        for (int i = 0; i < 50 && r1 != 0x00; ++i) {
            r1 = kind == card_kind::mmc ? cmd(1, 0) : acmd(41, 0x40000000);
        }
        return r1;
    }

    std::uint32_t address(std::uint64_t block) const {
        return static_cast<std::uint32_t>(block_addresses ? block : block * 512);
    }

    // 0x00 bytes until DO goes high; BUSY_LIMIT when it never does.
    int busy() {
        int n = 0;
        while (n < BUSY_LIMIT && h.exchange(0xFF) == 0x00) {
            ++n;
        }
        return n;
    }

    struct answer {
        int response = NO_ANSWER;  // the byte right after the CRC16
        int busy = 0;
    };

    answer send_block(std::uint8_t token, const bytes& data, bool good_crc = true) {
        h.exchange(0xFF);
        h.exchange(token);
        for (std::uint8_t b : data) {
            h.exchange(b);
        }
        std::uint16_t crc = simtest::reference_crc16(data);
        if (!good_crc) {
            crc ^= 0x0101;
        }
        h.exchange(static_cast<std::uint8_t>(crc >> 8));
        h.exchange(static_cast<std::uint8_t>(crc));
        answer a;
        a.response = h.exchange(0xFF);
        a.busy = busy();
        return a;
    }

    // WRITE_BLOCK: the R1 in response when it is not 0x00.
    answer write(std::uint64_t block, const bytes& data, bool good_crc = true) {
        const int r1 = cmd(24, address(block));
        return r1 == 0x00 ? send_block(0xFE, data, good_crc) : answer{r1 | 0x100, 0};
    }

    // The stop token, the byte after it, and the busy bytes that follow.
    int stop() {
        h.exchange(0xFF);
        h.exchange(0xFD);
        EXPECT_EQ(h.exchange(0xFF), 0xFF) << "one byte before busy";
        return busy();
    }

    bytes read(std::uint64_t block) {
        host::data_block b;
        b.r1 = cmd(17, address(block));
        EXPECT_EQ(b.r1, 0x00) << block;
        b = h.data(b, 512, 200);
        EXPECT_EQ(b.crc, simtest::reference_crc16(b.data)) << block;
        return b.data;
    }

    // SEND_STATUS: R1 in the high byte, the second byte low.
    int status() {
        h.framed(13, 0);
        const int r1 = h.poll().r1;
        return r1 == NO_ANSWER ? NO_ANSWER : (r1 << 8) | h.exchange(0xFF);
    }

    // An ACMD whose data block is length bytes; empty when refused, the CRC16 checked.
    std::optional<bytes> acmd_data(std::uint8_t index, std::uint32_t length) {
        cmd(55, 0);
        host::data_block b;
        b.r1 = cmd(index, 0);
        if (b.r1 != 0x00) {
            return std::nullopt;
        }
        b = h.data(b, length, 200);
        EXPECT_EQ(b.crc, simtest::reference_crc16(b.data));
        return b.data;
    }

    std::optional<std::uint32_t> written_blocks() {
        const std::optional<bytes> b = acmd_data(22, 4);
        if (!b) {
            return std::nullopt;
        }
        return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) |
               (std::uint32_t{(*b)[2]} << 8) | (*b)[3];
    }

    // The erase commands of the kind, then ERASE: its R1, and busy after it in *busy_bytes.
    int erase(card_kind kind, std::uint64_t first, std::uint64_t last, int* busy_bytes) {
        const bool mmc = kind == card_kind::mmc;
        EXPECT_EQ(cmd(mmc ? 35 : 32, address(first)), 0x00);
        EXPECT_EQ(cmd(mmc ? 36 : 33, address(last)), 0x00);
        const int r1 = cmd(38, 0);
        *busy_bytes = busy();
        return r1;
    }
};

card_options kind_options(card_kind kind, int mmc_version = 3, std::uint64_t blocks = 0) {
    card_options o;
    o.kind = kind;
    o.mmc_spec_vers = mmc_version;
    o.ext_csd_rev = mmc_version >= 4 ? 5 : 3;
    o.blocks = blocks;
    return o;
}

struct kind_case {
    const char* name;
    card_options options;
};

const kind_case kind_cases[] = {
    {"mmc", kind_options(card_kind::mmc)},
    {"sd1", kind_options(card_kind::sd1)},
    {"sd2", kind_options(card_kind::sd2)},
    {"sdhc", kind_options(card_kind::sdhc)},
    {"mmc_4_over_2_gib", kind_options(card_kind::mmc, 4, 4194304 + 4096)},
};

class each_kind : public ::testing::TestWithParam<kind_case> {};

// A block, a run of three and the card's last block (past the image on the large ones) read back
// as written, their neighbours as they were; the data response is the byte right after the CRC16
// and busy lasts the kind's write busy bytes.
TEST_P(each_kind, writes_read_back) {
    const kind_case& c = GetParam();
    writer w(c.options);
    const int busy = mmcsim::kind_timing(c.options.kind).write_busy_bytes;
    const std::uint64_t last = w.port.capacity_blocks() - 1;

    const writer::answer single = w.write(3, filled(3));
    EXPECT_EQ(single.response, 0x05);
    EXPECT_EQ(single.busy, busy);
    EXPECT_EQ(w.write(last, filled(9)).response, 0x05);

    ASSERT_EQ(w.cmd(25, w.address(10)), 0x00);
    for (std::uint8_t i = 0; i < 3; ++i) {
        const writer::answer a = w.send_block(0xFC, filled(static_cast<std::uint8_t>(10 + i)));
        EXPECT_EQ(a.response, 0x05) << int{i};
        EXPECT_EQ(a.busy, busy) << int{i};
    }
    EXPECT_EQ(w.stop(), busy);

    EXPECT_EQ(w.read(3), filled(3));
    EXPECT_EQ(w.read(2), original(2));
    EXPECT_EQ(w.read(4), original(4));
    for (std::uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w.read(10 + i), filled(static_cast<std::uint8_t>(10 + i))) << int{i};
    }
    EXPECT_EQ(w.read(13), original(13));
    EXPECT_EQ(w.read(last), filled(9));
    EXPECT_EQ(w.status(), 0x0000);

    if (c.options.kind == card_kind::mmc) {
        EXPECT_EQ(w.acmd(22, 0), 0x04) << "an MMC has no SEND_NUM_WR_BLOCKS";
        EXPECT_EQ(w.acmd(51, 0), 0x04) << "nor an SCR";
    } else {
        EXPECT_EQ(w.written_blocks(), 3u);
    }
}

// Past the end: the R1's address error, then out of range in the next SEND_STATUS only. A byte
// address must name a whole block.
TEST_P(each_kind, out_of_range_and_misaligned) {
    const kind_case& c = GetParam();
    writer w(c.options);
    const std::uint64_t end = w.port.capacity_blocks();
    EXPECT_EQ(w.write(end, filled(1)).response, 0x100 | 0x20);
    EXPECT_EQ(w.status(), 0x0080);
    EXPECT_EQ(w.status(), 0x0000) << "cleared once read";
    if (!w.block_addresses) {
        EXPECT_EQ(w.cmd(24, 5 * 512 + 16), 0x20);
    }
    // A run that reaches the end: the block past it is refused, and says why.
    ASSERT_EQ(w.cmd(25, w.address(end - 1)), 0x00);
    EXPECT_EQ(w.send_block(0xFC, filled(1)).response, 0x05);
    EXPECT_EQ(w.send_block(0xFC, filled(2)).response, 0x0D);
    w.stop();
    EXPECT_EQ(w.status(), 0x0080);
    EXPECT_EQ(w.read(end - 1), filled(1));
}

INSTANTIATE_TEST_SUITE_P(writes, each_kind, ::testing::ValuesIn(kind_cases), harness::case_name());

struct fault_case {
    const char* name;
    write_fault fault;
    std::vector<int> responses;  // blocks 4 to 7, until the first refused
    bool stuck;                  // busy never ends after block 6
    std::uint32_t counted;       // SEND_NUM_WR_BLOCKS after the run
    int r2;
};

const fault_case fault_cases[] = {
    {"error", write_fault::error, {0x05, 0x05, 0x0D}, false, 2, 0x04},
    {"crc", write_fault::crc, {0x05, 0x05, 0x0B}, false, 2, 0x00},
    {"busy", write_fault::busy, {0x05, 0x05, 0x05}, true, 2, 0x00},
    {"lie", write_fault::lie, {0x05, 0x05, 0x05, 0x05}, false, 4, 0x00},
};

class write_faults : public ::testing::TestWithParam<fault_case> {};

// A run of blocks 4 to 7 over a faulty block 6, stopped as a host does at the first refusal (after
// a card stuck busy, by deselecting it): block 6 keeps its content, the others before it are
// written, and SEND_NUM_WR_BLOCKS counts the blocks the card took.
TEST_P(write_faults, a_run_over_a_faulty_block) {
    const fault_case& c = GetParam();
    card_options o = kind_options(card_kind::sd2);
    o.write_fault_kind = c.fault;
    o.write_fault_block = 6;
    writer w(o);
    ASSERT_EQ(w.cmd(25, w.address(4)), 0x00);
    for (std::size_t i = 0; i < c.responses.size(); ++i) {
        const writer::answer a = w.send_block(0xFC, filled(static_cast<std::uint8_t>(4 + i)));
        EXPECT_EQ(a.response, c.responses[i]) << i;
        EXPECT_EQ(a.busy == BUSY_LIMIT, c.stuck && i == 2) << i;
    }
    if (c.stuck) {
        w.h.deselect();
        w.h.select();
    } else {
        w.stop();
    }
    EXPECT_EQ(w.status(), c.r2);
    EXPECT_EQ(w.written_blocks(), c.counted);
    EXPECT_EQ(w.read(4), filled(4));
    EXPECT_EQ(w.read(5), filled(5));
    EXPECT_EQ(w.read(6), original(6)) << "the faulty block is not stored";
    if (c.responses.size() == 4) {
        EXPECT_EQ(w.read(7), filled(7));
    }
}

INSTANTIATE_TEST_SUITE_P(writes, write_faults, ::testing::ValuesIn(fault_cases),
                         harness::case_name());

// With CRC_ON_OFF on, a block whose CRC16 is wrong is refused and not stored; off, the CRC16 is
// not looked at. 0xFE inside a multiple-block write is no data token.
TEST(writes, crc_checked_only_while_on) {
    writer w(kind_options(card_kind::sd1));
    EXPECT_EQ(w.write(1, filled(1), false).response, 0x05);
    EXPECT_EQ(w.read(1), filled(1));
    ASSERT_EQ(w.cmd(59, 1), 0x00);
    EXPECT_EQ(w.write(2, filled(2), false).response, 0x0B);
    EXPECT_EQ(w.read(2), original(2));
    EXPECT_EQ(w.write(2, filled(2)).response, 0x05);
    EXPECT_EQ(w.read(2), filled(2));

    ASSERT_EQ(w.cmd(25, w.address(3)), 0x00);
    w.h.exchange(0xFE);
    EXPECT_EQ(w.send_block(0xFC, filled(3)).response, 0x05);
    w.stop();
    EXPECT_EQ(w.read(3), filled(3));
}

struct protect_case {
    const char* name;
    write_protect protect;
    int csd_bit;
};

const protect_case protect_cases[] = {
    {"tmp", write_protect::temporary, 12},
    {"perm", write_protect::permanent, 13},
};

class write_protected : public ::testing::TestWithParam<protect_case> {};

// The CSD says so, its CRC7 made over; writes get the write error token and a WP violation,
// erases skip every block.
TEST_P(write_protected, refuses_writes_and_erases) {
    const protect_case& c = GetParam();
    for (card_kind kind : {card_kind::mmc, card_kind::sdhc}) {
        card_options o = kind_options(kind);
        o.protect = c.protect;
        writer w(o);
        const host::data_block csd = w.h.read_register(9);
        ASSERT_EQ(csd.data.size(), 16u);
        const int byte = 15 - c.csd_bit / 8;
        EXPECT_EQ(csd.data[static_cast<std::size_t>(byte)] & 0x30, 1 << (c.csd_bit % 8));
        EXPECT_EQ(csd.data[15], (host::reference_crc7(csd.data.data(), 15) << 1) | 1);

        EXPECT_EQ(w.write(2, filled(2)).response, 0x0D);
        EXPECT_EQ(w.status(), 0x0020);
        int busy = 0;
        EXPECT_EQ(w.erase(kind, 0, 40, &busy), 0x00);
        EXPECT_EQ(w.status(), 0x0002);
        EXPECT_EQ(w.read(2), original(2));
        EXPECT_EQ(w.read(40), original(40));
    }
}

INSTANTIATE_TEST_SUITE_P(writes, write_protected, ::testing::ValuesIn(protect_cases),
                         harness::case_name());

std::uint32_t register_bits(const bytes& r, int high, int width) {
    std::uint32_t v = 0;
    for (int bit = high; bit > high - width; --bit) {
        v = (v << 1) | ((r[static_cast<std::size_t>(r.size() - 1 - bit / 8)] >> (bit % 8)) & 1);
    }
    return v;
}

struct erase_case {
    const char* name;
    card_options options;
    std::uint64_t first, last;                // the range asked
    std::uint64_t erased_first, erased_last;  // what the card erases
    std::uint8_t fill;
};

card_options erased_ones(card_options o) {
    o.erased_ones = true;
    return o;
}

const erase_case erase_cases[] = {
    {"sd2_blocks", kind_options(card_kind::sd2), 3, 5, 3, 5, 0x00},
    {"sdhc_ones", erased_ones(kind_options(card_kind::sdhc)), 7, 7, 7, 7, 0xFF},
    // Groups of 32 blocks: a range inside one group erases it whole, one across two both.
    {"mmc_one_group", kind_options(card_kind::mmc), 40, 45, 32, 63, 0x00},
    {"mmc_two_groups", kind_options(card_kind::mmc), 60, 70, 32, 95, 0x00},
    {"mmc_4_over_2_gib", kind_options(card_kind::mmc, 4, 4194304 + 4096), 33, 33, 32, 63, 0x00},
};

class erases : public ::testing::TestWithParam<erase_case> {};

// The blocks the card erases read as the fill, those next to them as they were, and a block
// written after the erase as written. The SCR of an SD card states the fill.
TEST_P(erases, what_the_card_erases) {
    const erase_case& c = GetParam();
    writer w(c.options);
    ASSERT_EQ(w.write(c.erased_first, filled(1)).response, 0x05);
    int busy = 0;
    EXPECT_EQ(w.erase(c.options.kind, c.first, c.last, &busy), 0x00);
    EXPECT_EQ(busy, mmcsim::kind_timing(c.options.kind).write_busy_bytes);
    EXPECT_EQ(w.status(), 0x0000);
    for (std::uint64_t b : {c.erased_first, c.first, c.last, c.erased_last}) {
        EXPECT_EQ(w.read(b), bytes(512, c.fill)) << b;
    }
    EXPECT_EQ(w.read(c.erased_first - 1), original(c.erased_first - 1));
    EXPECT_EQ(w.read(c.erased_last + 1), original(c.erased_last + 1));
    ASSERT_EQ(w.write(c.first, filled(2)).response, 0x05);
    EXPECT_EQ(w.read(c.first), filled(2));

    if (c.options.kind == card_kind::mmc) {
        const host::data_block csd = w.h.read_register(9);
        ASSERT_EQ(csd.data.size(), 16u);
        const std::uint32_t group =
            (register_bits(csd.data, 46, 5) + 1) * (register_bits(csd.data, 41, 5) + 1)
            << (register_bits(csd.data, 25, 4) - 9);
        EXPECT_EQ(group, 32u) << "the CSD's erase group";
        EXPECT_EQ(c.erased_first % group, 0u);
        EXPECT_EQ((c.erased_last + 1) % group, 0u);
    } else {
        const std::optional<bytes> scr = w.acmd_data(51, 8);
        ASSERT_TRUE(scr);
        EXPECT_EQ(register_bits(*scr, 55, 1), c.fill == 0xFF ? 1u : 0u) << "DATA_STAT_AFTER_ERASE";
        EXPECT_EQ(register_bits(*scr, 59, 4), 2u) << "SD_SPEC of a version 2 card";
    }
}

INSTANTIATE_TEST_SUITE_P(writes, erases, ::testing::ValuesIn(erase_cases), harness::case_name());

// ERASE without both bounds, or an end without a start: the erase sequence error, nothing erased.
TEST(erase, out_of_order) {
    writer w(kind_options(card_kind::sd2));
    EXPECT_EQ(w.cmd(38, 0), 0x10);
    EXPECT_EQ(w.cmd(33, w.address(4)), 0x10);
    EXPECT_EQ(w.cmd(32, w.address(4)), 0x00);
    EXPECT_EQ(w.cmd(38, 0), 0x10) << "no end given";
    EXPECT_EQ(w.cmd(35, w.address(4)), 0x04) << "an SD card has no erase groups";
    EXPECT_EQ(w.read(4), original(4));
}

// A card that says it holds more than it does: block b lands on b mod N, reads and writes alike.
TEST(fake_capacity, wraps) {
    card_options o = kind_options(card_kind::sdhc, 3, 8192);
    o.fake_capacity = 16;
    writer w(o);
    EXPECT_EQ(w.port.capacity_blocks(), 8192u);
    EXPECT_EQ(w.read(21), original(5));
    ASSERT_EQ(w.write(4100, filled(4)).response, 0x05);  // 4100 mod 16 = 4
    EXPECT_EQ(w.read(4), filled(4));
    EXPECT_EQ(w.read(36), filled(4));
    EXPECT_EQ(w.read(5), original(5));
}

// A card that loses what is written at N and past it: reported accepted, read as erased; the
// blocks below N stored as any card's.
TEST(fake_capacity, drops_past_its_end) {
    card_options o = kind_options(card_kind::sdhc, 3, 8192);
    o.fake_capacity = 16;
    o.fake_drops = true;
    writer w(o);
    EXPECT_EQ(w.port.capacity_blocks(), 8192u);
    EXPECT_EQ(w.read(21), bytes(512, 0x00));
    ASSERT_EQ(w.write(4100, filled(4)).response, 0x05);
    EXPECT_EQ(w.read(4100), bytes(512, 0x00));
    EXPECT_EQ(w.read(4), original(4));
    ASSERT_EQ(w.write(15, filled(15)).response, 0x05);
    EXPECT_EQ(w.read(15), filled(15));
    ASSERT_EQ(w.write(16, filled(16)).response, 0x05);
    EXPECT_EQ(w.read(16), bytes(512, 0x00));
    EXPECT_EQ(w.read(0), original(0));
}

// The trace names the write commands and shows the tokens, the data responses and busy.
TEST(writes, traced) {
    card_options o = kind_options(card_kind::sd2);
    std::vector<std::string> lines;
    writer w(o);
    w.port.set_trace([&lines](const mmcsim::trace_event& e) {
        if (e.what != mmcsim::trace_event::kind::byte) {
            lines.push_back(mmcsim::describe(e));
        }
    });
    w.write(3, filled(3));
    w.cmd(25, w.address(8));
    w.send_block(0xFC, filled(8));
    w.stop();
    w.status();
    const std::vector<std::string> expected = {
        "CMD24 WRITE_BLOCK arg 0x00000600 -> R1 0x00",
        "data token 0xFE, block 3",
        "data response 0x05 (accepted), block 3",
        "busy 6 bytes",
        "CMD25 WRITE_MULTIPLE_BLOCK arg 0x00001000 -> R1 0x00",
        "data token 0xFC, block 8",
        "data response 0x05 (accepted), block 8",
        "busy 6 bytes",
        "stop token 0xFD",
        "busy 6 bytes",
        "CMD13 SEND_STATUS arg 0x00000000 -> R1 0x00 R2 0x00",
    };
    EXPECT_EQ(lines, expected);
}

bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With --writable the writes and erases land in the image file; without it the file stays as it
// was, byte for byte, while the card still reads back what it was given.
TEST(writable, persists_only_when_asked) {
    const std::string path = ::testing::TempDir() + "card_writes_test.img";
    for (bool writable : {false, true}) {
        const bytes before = harness::pattern_bytes(IMAGE_BLOCKS);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(before.data()),
                      static_cast<std::streamsize>(before.size()));
        }
        std::vector<std::string> args = {"--card", "sd2", path};
        if (writable) {
            args.insert(args.begin(), "--writable");
        }
        const mmcsim::parsed_arguments p = mmcsim::parse_standin_arguments(args);
        ASSERT_TRUE(p.ok) << p.error;
        std::string error;
        std::optional<card_image> image = mmcsim::card_image_for(p.settings, &error);
        ASSERT_TRUE(image) << error;
        {
            writer w(p.settings.card, std::move(*image));
            ASSERT_EQ(w.write(3, filled(3)).response, 0x05);
            int busy = 0;
            ASSERT_EQ(w.erase(card_kind::sd2, 5, 6, &busy), 0x00);
            EXPECT_EQ(w.read(3), filled(3));
            EXPECT_TRUE(w.port.flush_writes(&error)) << error;
        }
        bytes expected = before;
        if (writable) {
            std::copy_n(filled(3).begin(), 512, expected.begin() + 3 * 512);
            std::fill_n(expected.begin() + 5 * 512, 2 * 512, 0x00);
        }
        EXPECT_EQ(file_bytes(path) == expected, true) << (writable ? "writable" : "read-only");
    }
    std::filesystem::remove(path);
}

struct writable_image : ::testing::Test {
    harness::scratch_folder dir;  // a folder of its own: the lock file is beside the image
    std::string path = (dir / "card.img").string();
    void SetUp() override {
        const bytes before = harness::pattern_bytes(IMAGE_BLOCKS);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(before.data()),
                  static_cast<std::streamsize>(before.size()));
    }
    card_options card;  // as the last open's options made it
    std::optional<card_image> open(std::vector<std::string> options, std::string* error) {
        options.push_back(path);
        const mmcsim::parsed_arguments p = mmcsim::parse_standin_arguments(options);
        EXPECT_TRUE(p.ok) << p.error;
        card = p.settings.card;
        return mmcsim::card_image_for(p.settings, error);
    }
};

// A card declared larger than its writable image: the file grows to the card's size at start, and
// a block written past the file's old end is in the file afterwards, not only in memory.
TEST_F(writable_image, grows_to_the_card_so_that_no_write_is_dropped) {
    std::string error;
    std::optional<card_image> image =
        open({"--writable", "--card", "sd2", "--blocks", "1024"}, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(std::filesystem::file_size(path), 1024u * 512);
    {
        writer w(card, std::move(*image));
        ASSERT_EQ(w.write(1000, filled(100)).response, 0x05);
        ASSERT_EQ(w.write(3, filled(3)).response, 0x05);
        EXPECT_TRUE(w.port.flush_writes(&error)) << error;
    }
    const bytes now = file_bytes(path);
    ASSERT_EQ(now.size(), 1024u * 512);
    EXPECT_TRUE(bytes(now.begin() + 1000 * 512, now.begin() + 1001 * 512) == filled(100));
    EXPECT_TRUE(bytes(now.begin() + 3 * 512, now.begin() + 4 * 512) == filled(3));
    EXPECT_TRUE(bytes(now.begin() + 999 * 512, now.begin() + 1000 * 512) == bytes(512, 0x00));
}

// Where the file cannot grow (here past the process's file size limit), the card does not start,
// and the message names the file and the reason.
TEST_F(writable_image, refused_at_start_when_the_file_cannot_grow) {
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const std::optional<card_image> image =
        open({"--writable", "--card", "sd2", "--blocks", "4096"}, &error);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_FALSE(image);
    EXPECT_EQ(error, "cannot use card image " + path +
                         ": it cannot grow to the card's 4096 blocks: " + std::strerror(EFBIG));
    EXPECT_EQ(std::filesystem::file_size(path), IMAGE_BLOCKS * 512);
}

// One writer at a time: a second writable card on the same image is refused, naming the holder,
// while a read-only one is not; once the first is gone the image can be written again.
TEST_F(writable_image, a_second_writer_is_refused_naming_the_holder) {
    std::string error;
    std::optional<card_image> first = open({"--writable", "--card", "sd2"}, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(open({"--writable", "--card", "sd2"}, &error));
    EXPECT_EQ(error, "cannot use card image " + path + ": it is being written by process " +
                         std::to_string(getpid()) + " (" + program_invocation_short_name +
                         "), which holds " + path + ".lock");
    EXPECT_TRUE(open({"--card", "sd2"}, &error)) << error;
    first.reset();
    EXPECT_TRUE(open({"--writable", "--card", "sd2"}, &error)) << error;
}

}  // namespace
