#include "session/checked_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

using namespace session;
using store::area_status;

constexpr std::uint64_t CAPACITY = 8192;
const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x30, 0x38, 0x47,
                              0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x2A, 0x7F};

// A card in memory: blocks written are kept, and the faults a block can have are set by block.
// Every command is logged as "run 64+3" (a WRITE_MULTIPLE_BLOCK of 3 blocks at 64), "write 5",
// "read 5", "readrun 64", "erase 0-127", "status", "count", "scr".
struct fake_card {
    std::vector<std::uint8_t> blocks = std::vector<std::uint8_t>(CAPACITY * BLOCK_BYTES, 0xA5);
    std::map<std::uint64_t, int> refuse;      // block: writes the card refuses (data response)
    std::map<std::uint64_t, int> lie;         // block: writes accepted but kept with a byte wrong
    std::map<std::uint64_t, int> unreadable;  // block: reads that fail
    // block: writes after which the card stays busy past the allowance, the block kept or not
    std::map<std::uint64_t, int> busy;
    bool busy_keeps = true;
    bool stuck = false;                       // still busy when selected again: nothing read back
    bool busy_now = false;                    // in a busy wait, as a stop request sees it
    bool erase_leaves_data = false;           // an erase that says ok and changes nothing
    std::uint64_t erase_leaves = UINT64_MAX;  // a block an erase says ok to and leaves as it was
    std::uint16_t status_after_erase = 0;     // SEND_STATUS's R1 and bits after an erase
    bool erase_refused = false;               // an erase answered with an error, nothing erased
    bool erased_reads_ones = false;           // the SCR's DATA_STAT_AFTER_ERASE
    bool scr_unreadable = false;              // every read of the SCR fails its CRC
    write_protection protection{false, false};
    std::uint32_t erase_unit = 1;
    std::uint64_t silent_after = UINT64_MAX;  // commands answered before the card is pulled
    std::uint64_t commands = 0;
    std::uint16_t status_after_refusal = R2_WP_VIOLATION;
    std::uint16_t status_after_run = 0;  // SEND_STATUS's bits after the next run that went through
    // Blocks a run took before a block it refused that never reach the flash: they keep their old
    // bytes and SEND_NUM_WR_BLOCKS leaves them out.
    std::uint32_t unprogrammed = 0;
    std::vector<std::vector<std::uint8_t>> run_old;  // the old bytes of the run's blocks
    std::uint16_t r2 = 0;
    // The run in progress.
    std::uint64_t run_at = 0;
    std::uint64_t run_first = 0;
    std::uint32_t last_run_landed = 0;
    std::vector<std::string> log;
    // A counterfeit card: stores only this many blocks, block b at b mod wrap. 0: all it states.
    std::uint64_t wrap = 0;

    std::uint8_t* at(std::uint64_t block) {
        return blocks.data() + (wrap != 0 ? block % wrap : block) * BLOCK_BYTES;
    }
};
fake_card card;

card_result outcome(card_status status) {
    card_result r{};
    r.status = status;
    return r;
}

// The card pulled: no answer to anything from silent_after commands on.
bool pulled() {
    return ++card.commands > card.silent_after;
}

bool take(std::map<std::uint64_t, int>& faults, std::uint64_t block) {
    const auto it = faults.find(block);
    if (it == faults.end() || it->second == 0) {
        return false;
    }
    --it->second;
    return true;
}

card_result store_block(card_bus& bus, std::uint64_t block, const std::uint8_t* data) {
    if (take(card.busy, block)) {
        if (card.busy_keeps) {
            std::memcpy(card.at(block), data, BLOCK_BYTES);
        }
        card.busy_now = true;
        const bool stop = bus.stop_asked != nullptr && bus.stop_asked();
        card.busy_now = false;
        return outcome(stop ? card_status::stopped : card_status::busy_timeout);
    }
    if (take(card.refuse, block)) {
        card.r2 = card.status_after_refusal;
        card_result r = outcome(card_status::data_response);
        r.token = DATA_WRITE_ERROR;
        return r;
    }
    std::memcpy(card.at(block), data, BLOCK_BYTES);
    if (take(card.lie, block)) {
        card.at(block)[100] ^= 0x10;
    }
    return outcome(card_status::ok);
}

card_result read_of(std::uint8_t* buffer, std::uint64_t block) {
    if (pulled()) {
        return outcome(card_status::no_response);
    }
    if (take(card.unreadable, block)) {
        std::memset(buffer, 0xEE, BLOCK_BYTES);
        return outcome(card_status::crc_mismatch);
    }
    std::memcpy(buffer, card.at(block), BLOCK_BYTES);
    return outcome(card_status::ok);
}

const card_writes FAKE_WRITES = {
    [](card_bus&, const card_info&, std::uint64_t block, std::uint32_t) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.log.push_back("run " + std::to_string(block));
        card.run_at = card.run_first = block;
        card.last_run_landed = 0;
        card.run_old.clear();
        return outcome(card_status::ok);
    },
    [](card_bus& bus, const std::uint8_t* data) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.run_old.emplace_back(card.at(card.run_at), card.at(card.run_at) + BLOCK_BYTES);
        const card_result r = store_block(bus, card.run_at, data);
        if (card_ok(r)) {
            ++card.run_at;
            ++card.last_run_landed;
        } else if (r.status == card_status::data_response) {
            for (std::uint32_t k = 1; k <= card.unprogrammed && k <= card.last_run_landed; ++k) {
                const std::vector<std::uint8_t>& old = card.run_old[card.run_old.size() - 1 - k];
                std::memcpy(card.at(card.run_at - k), old.data(), BLOCK_BYTES);
            }
            card.last_run_landed -= std::min(card.unprogrammed, card.last_run_landed);
        }
        return r;
    },
    [](card_bus&) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        std::string& begun = card.log.back();
        begun += "+" + std::to_string(card.run_at - card.run_first);
        card.r2 = card.r2 != 0 ? card.r2 : std::exchange(card.status_after_run, 0);
        return outcome(card_status::ok);
    },
    [](card_bus& bus, bool, std::uint64_t block, const std::uint8_t* data) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.log.push_back("write " + std::to_string(block));
        return store_block(bus, block, data);
    },
    [](card_bus&, std::uint16_t* r2) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.log.push_back("status");
        *r2 = card.r2;
        card.r2 = 0;
        return outcome(card_status::ok);
    },
    [](card_bus&, std::uint32_t* count) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.log.push_back("count");
        *count = card.last_run_landed;
        return outcome(card_status::ok);
    },
    [](card_bus&, const card_info&, std::uint64_t first, std::uint64_t last) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.log.push_back("erase " + std::to_string(first) + "-" + std::to_string(last));
        if (first % card.erase_unit != 0 || (last + 1) % card.erase_unit != 0) {
            return outcome(card_status::out_of_range);
        }
        if (card.erase_refused) {
            return outcome(card_status::r1_error);
        }
        if (!card.erase_leaves_data) {
            std::vector<std::uint8_t> kept(card.at(card.erase_leaves % CAPACITY),
                                           card.at(card.erase_leaves % CAPACITY) + BLOCK_BYTES);
            std::memset(card.at(first), card.erased_reads_ones ? 0xFF : 0x00,
                        (last - first + 1) * BLOCK_BYTES);
            if (card.erase_leaves >= first && card.erase_leaves <= last) {
                std::memcpy(card.at(card.erase_leaves), kept.data(), BLOCK_BYTES);
            }
        }
        card.r2 = card.status_after_erase;
        return outcome(card_status::ok);
    },
    [](card_bus&, std::uint8_t scr[8]) {
        card.log.push_back("scr");
        std::memset(scr, 0, 8);
        return outcome(card.scr_unreadable ? card_status::crc_mismatch : card_status::ok);
    },
    [](const std::uint8_t*) { return card.protection; },
    [](const card_info&) { return card.erase_unit; },
    [](const std::uint8_t*) { return card.erased_reads_ones; },
    [](card_bus&) {
        card.log.push_back("ready");
        return outcome(card.stuck ? card_status::busy_timeout : card_status::ok);
    },
};

const card_reads FAKE_READS = {
    [](std::uint8_t* buffer, std::uint64_t block, bool) {
        card.log.push_back("read " + std::to_string(block));
        return read_of(buffer, block);
    },
    [](card_bus&, bool, std::uint64_t block) {
        if (pulled()) {
            return outcome(card_status::no_response);
        }
        card.log.push_back("readrun " + std::to_string(block));
        card.run_at = block;
        return outcome(card_status::ok);
    },
    [](card_bus&, std::uint8_t* buffer) { return read_of(buffer, card.run_at++); },
    [](card_bus&) { return true; },
};

// Bytes of a block that differ from block to block and from the card's 0xA5.
std::vector<std::uint8_t> pattern(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint8_t> data(count * BLOCK_BYTES);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint64_t block = first + i / BLOCK_BYTES;
        data[i] = static_cast<std::uint8_t>(block * 7 + i % 251 + 1);
    }
    return data;
}

card_info info_of(card_type type) {
    card_info info{};
    info.type = type;
    info.block_addressing = type == card_type::sdhc;
    info.capacity_blocks = CAPACITY;
    std::memcpy(info.cid, CID, sizeof info.cid);
    return info;
}

write_target target_of(card_type type) {
    const write_start start = start_writes(info_of(type), FAKE_WRITES, FAKE_READS);
    EXPECT_EQ(start.refused, write_refusal::none);
    return start.target;
}

bool card_holds(std::uint64_t first, const std::vector<std::uint8_t>& data) {
    return std::memcmp(card.at(first), data.data(), data.size()) == 0;
}

std::size_t count_of(const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : card.log) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

struct checked_writes_test : ::testing::Test {
    void SetUp() override { card = fake_card{}; }
};

// A clean write: runs of WRITE_RUN_BLOCKS, each read back before the next, SEND_STATUS after each;
// the blocks around the range untouched.
TEST_F(checked_writes_test, runs_are_written_read_back_and_followed_by_the_status) {
    const write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> data = pattern(100, 130);
    const range_written out = write_range(t, 100, 130, data.data());
    EXPECT_EQ(out.done, 130u);
    EXPECT_EQ(out.written, 130u);
    EXPECT_TRUE(out.failed.empty());
    EXPECT_TRUE(out.notes.empty());
    EXPECT_EQ(out.stop, std::nullopt);
    EXPECT_TRUE(card_holds(100, data));
    EXPECT_EQ(card.at(99)[0], 0xA5);
    EXPECT_EQ(card.at(230)[0], 0xA5);
    const std::vector<std::string> expected = {
        "scr",    "run 100+64",  "status",    "readrun 100", "run 164+64",
        "status", "readrun 164", "run 228+2", "status",      "readrun 228"};
    EXPECT_EQ(card.log, expected);
}

// A run whose commands all went through, after which SEND_STATUS has a bit set: its blocks read
// back equal and count as written, and the status is noted with the run.
TEST_F(checked_writes_test, status_bits_after_a_run_that_went_through_are_noted) {
    card.status_after_run = R2_WP_VIOLATION;
    const write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> data = pattern(100, 130);
    const range_written out = write_range(t, 100, 130, data.data());
    EXPECT_EQ(out.written, 130u);
    EXPECT_TRUE(out.failed.empty());
    EXPECT_TRUE(card_holds(100, data));
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_EQ(out.notes[0].first, 100u);
    EXPECT_EQ(out.notes[0].count, 64u);
    EXPECT_FALSE(out.notes[0].erase);
    EXPECT_TRUE(card_ok(out.notes[0].fault));
    EXPECT_TRUE(out.notes[0].status_known);
    EXPECT_EQ(out.notes[0].r2, R2_WP_VIOLATION);
}

// An SD card that refuses block 70 of a run from 64, the three blocks before it taken but never
// programmed: SEND_NUM_WR_BLOCKS says 3 landed, so the run is settled up to block 67 only, 67 is
// written again on its own and the next run starts at 68; the blocks the card did not keep are
// never taken for written.
TEST_F(checked_writes_test, a_failed_run_is_settled_where_the_card_says_its_blocks_landed) {
    card.refuse = {{70, 1}};
    card.unprogrammed = 3;
    const write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> data = pattern(0, 200);
    const range_written out = write_range(t, 0, 200, data.data());
    EXPECT_EQ(out.written, 200u);
    EXPECT_TRUE(out.failed.empty());
    EXPECT_TRUE(card_holds(0, data));
    ASSERT_FALSE(out.notes.empty());
    EXPECT_TRUE(out.notes[0].landed_known);
    EXPECT_EQ(out.notes[0].landed, 3u);
    EXPECT_EQ(count_of("write "), 1u);
    EXPECT_EQ(count_of("write 67"), 1u);
    EXPECT_EQ(count_of("run 68+"), 1u);
}

struct fault_case {
    const char* name;
    card_type type;
    std::map<std::uint64_t, int> refuse, lie, unreadable;
    bool fails;  // block 70 named as failed
    block_fault fault;
    int tries;
    bool asks_landed;  // SEND_NUM_WR_BLOCKS after the failed run
};

class block_faults : public checked_writes_test,
                     public ::testing::WithParamInterface<fault_case> {};

// Block 70 of a write of blocks 0 to 199 has a fault: it is written again on its own until it
// reads back equal, 4 tries in all, then named as failed with how; every other block is written
// and the write goes on past it.
TEST_P(block_faults, a_bad_block_is_tried_four_times_then_named_and_the_write_goes_on) {
    const fault_case& c = GetParam();
    card.refuse = c.refuse;
    card.lie = c.lie;
    card.unreadable = c.unreadable;
    const write_target t = target_of(c.type);
    std::vector<std::uint8_t> data = pattern(0, 200);
    const range_written out = write_range(t, 0, 200, data.data());
    EXPECT_EQ(out.done, 200u);
    EXPECT_EQ(out.stop, std::nullopt);
    if (c.fails) {
        ASSERT_EQ(out.failed.size(), 1u);
        EXPECT_EQ(out.failed[0].block, 70u);
        EXPECT_EQ(out.failed[0].fault, c.fault);
        EXPECT_EQ(out.failed[0].tries, c.tries);
        EXPECT_EQ(out.written, 199u);
        // The rest is on the card all the same.
        std::memcpy(data.data() + 70 * BLOCK_BYTES, card.at(70), BLOCK_BYTES);
    } else {
        EXPECT_TRUE(out.failed.empty());
        EXPECT_EQ(out.written, 200u);
    }
    EXPECT_EQ(count_of("write 70"), static_cast<std::size_t>(c.tries - 1));
    EXPECT_EQ(count_of("write "), static_cast<std::size_t>(c.tries - 1));
    EXPECT_TRUE(card_holds(0, data));
    EXPECT_EQ(count_of("count"), c.asks_landed ? 1u : 0u);
    if (!c.refuse.empty()) {
        // The run's status names the refusal.
        ASSERT_FALSE(out.notes.empty());
        EXPECT_EQ(out.notes[0].first, 64u);
        EXPECT_EQ(out.notes[0].fault.status, card_status::data_response);
        EXPECT_TRUE(out.notes[0].status_known);
        EXPECT_EQ(out.notes[0].r2, R2_WP_VIOLATION);
        EXPECT_EQ(out.notes[0].landed_known, c.asks_landed);
        if (c.asks_landed) {
            EXPECT_EQ(out.notes[0].landed, 6u);
        }
    }
}

const fault_case fault_cases[] = {
    {"refused_every_time_sd",
     card_type::sd_v2,
     {{70, 99}},
     {},
     {},
     true,
     block_fault::refused,
     4,
     true},
    {"refused_every_time_mmc",
     card_type::mmc,
     {{70, 99}},
     {},
     {},
     true,
     block_fault::refused,
     4,
     false},
    {"refused_twice_then_taken",
     card_type::sdhc,
     {{70, 2}},
     {},
     {},
     false,
     block_fault::refused,
     3,
     true},
    {"reads_back_different_every_time",
     card_type::sd_v1,
     {},
     {{70, 99}},
     {},
     true,
     block_fault::differs,
     4,
     false},
    {"reads_back_different_once",
     card_type::sd_v1,
     {},
     {{70, 1}},
     {},
     false,
     block_fault::differs,
     2,
     false},
    // Four reads a try: the run's and three alone.
    {"never_reads_back",
     card_type::sdhc,
     {},
     {},
     {{70, 99}},
     true,
     block_fault::unreadable,
     4,
     false},
    // Read back after two failed reads: written once, no write again.
    {"reads_back_at_the_third_read",
     card_type::sdhc,
     {},
     {},
     {{70, 2}},
     false,
     block_fault::unreadable,
     1,
     false},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, block_faults, ::testing::ValuesIn(fault_cases),
                         harness::case_name());

struct erase_case {
    const char* name;
    card_type type;
    std::uint32_t unit;
    bool erased_reads_ones;
    std::uint64_t zeros_first, zeros_count;  // zeros in a write of blocks 0 to 3999
    std::vector<std::string> erases;         // as logged
    std::vector<std::uint64_t> checked;      // where the read-back after each erase begins
    bool scr_unreadable = false;
};

class zero_runs : public checked_writes_test, public ::testing::WithParamInterface<erase_case> {};

// Zero blocks that fill whole erase units are erased (only those units, never a unit partly
// outside the zeros), every erased block read back in a run right after the erase, where erased
// blocks read as zeros; other zeros are written. The card ends equal to the data.
TEST_P(zero_runs, are_erased_in_whole_units_where_erased_blocks_read_as_zeros) {
    const erase_case& c = GetParam();
    card.erase_unit = c.unit;
    card.erased_reads_ones = c.erased_reads_ones;
    card.scr_unreadable = c.scr_unreadable;
    const write_target t = target_of(c.type);
    std::vector<std::uint8_t> data = pattern(0, 4000);
    std::memset(data.data() + c.zeros_first * BLOCK_BYTES, 0, c.zeros_count * BLOCK_BYTES);
    const range_written out = write_range(t, 0, 4000, data.data());
    EXPECT_TRUE(out.failed.empty());
    EXPECT_TRUE(card_holds(0, data));
    std::vector<std::string> erases;
    std::vector<std::uint64_t> checked;
    for (std::size_t i = 0; i < card.log.size(); ++i) {
        const std::string& line = card.log[i];
        if (line.rfind("erase ", 0) == 0) {
            erases.push_back(line);
            ASSERT_LT(i + 2, card.log.size());
            EXPECT_EQ(card.log[i + 1], "status");
            checked.push_back(std::stoull(card.log[i + 2].substr(8)));
        }
    }
    EXPECT_EQ(erases, c.erases);
    EXPECT_EQ(checked, c.checked);
    std::uint64_t erased = 0;
    for (const std::string& e : erases) {
        const std::size_t dash = e.find('-');
        erased += std::stoull(e.substr(dash + 1)) - std::stoull(e.substr(6, dash - 6)) + 1;
    }
    EXPECT_EQ(out.erased, erased);
    EXPECT_EQ(out.written + out.erased, 4000u);
    EXPECT_EQ(out.erase_checked, out.erased);
}

const erase_case erase_cases[] = {
    // 96 to 3007 in units of 32; one erase (the range is one piece here).
    {"mmc_partly_covered_units_are_written",
     card_type::mmc,
     32,
     false,
     70,
     2950,
     {"erase 96-3007"},
     {96}},
    {"sd_every_block_is_a_unit", card_type::sd_v2, 1, false, 500, 300, {"erase 500-799"}, {500}},
    {"sd_whose_erased_blocks_read_as_ones_writes_zeros",
     card_type::sd_v2,
     1,
     true,
     500,
     300,
     {},
     {}},
    // Nothing says what its erased blocks read as: they are taken as not zeros.
    {"sd_whose_scr_cannot_be_read_writes_zeros", card_type::sd_v2, 1, true, 500, 300, {}, {}, true},
    {"too_few_zeros_are_written", card_type::sdhc, 1, false, 500, 127, {}, {}},
    {"zeros_shorter_than_a_unit_are_written", card_type::mmc, 512, false, 600, 500, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, zero_runs, ::testing::ValuesIn(erase_cases),
                         harness::case_name());

struct stuck_case {
    const char* name;
    card_type type;
    bool keeps;  // block 70 kept by the card
    bool stuck;  // still busy when selected again
    std::uint64_t done, written;
    std::vector<std::uint64_t> failed;
    std::vector<std::string> after_run;  // the log from the run of block 70 on
};

class stuck_busy : public checked_writes_test, public ::testing::WithParamInterface<stuck_case> {};

// A card busy past its allowance after block 70 of a write of 0 to 199: the run ends there with no
// stop token and the write stops; the blocks sent are decided by reading them back (those the card
// holds written, the others failed with no other try) once the card let DO go, and a card that
// still holds it is sent nothing more, its run left for the write that goes on.
TEST_P(stuck_busy, ends_the_write_and_decides_the_blocks_by_reading_back) {
    const stuck_case& c = GetParam();
    card.busy = {{70, 99}};
    card.busy_keeps = c.keeps;
    card.stuck = c.stuck;
    const write_target t = target_of(c.type);
    const std::vector<std::uint8_t> data = pattern(0, 200);
    const range_written out = write_range(t, 0, 200, data.data());
    EXPECT_EQ(out.stop, write_stop::card_stuck);
    EXPECT_EQ(out.done, c.done);
    EXPECT_EQ(out.written, c.written);
    std::vector<std::uint64_t> failed;
    for (const failed_block& f : out.failed) {
        failed.push_back(f.block);
        EXPECT_EQ(f.tries, 1);
    }
    EXPECT_EQ(failed, c.failed);
    const auto run = std::find(card.log.begin(), card.log.end(), "run 64");
    ASSERT_NE(run, card.log.end());
    EXPECT_EQ(std::vector<std::string>(run, card.log.end()), c.after_run);
    EXPECT_EQ(std::memcmp(card.at(0), data.data(), 70 * BLOCK_BYTES), 0);
    EXPECT_EQ(card.at(71)[0], 0xA5);
}

const stuck_case stuck_cases[] = {
    {"let_go_holding_the_block",
     card_type::sd_v2,
     true,
     false,
     71,
     71,
     {},
     {"run 64", "ready", "count", "status", "readrun 64"}},
    {"let_go_without_the_block",
     card_type::mmc,
     false,
     false,
     71,
     70,
     {70},
     {"run 64", "ready", "status", "readrun 64"}},
    {"busy_for_ever", card_type::sdhc, true, true, 64, 64, {}, {"run 64", "ready"}},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, stuck_busy, ::testing::ValuesIn(stuck_cases),
                         harness::case_name());

// A stop request made while the card is busy is seen by the busy wait itself: the write stops
// there, as interrupted, not after the allowance.
TEST_F(checked_writes_test, a_stop_request_during_a_busy_wait_stops_the_write) {
    card.busy = {{70, 99}};
    write_target t = target_of(card_type::sd_v2);
    t.stop_asked = [] { return card.busy_now; };
    const std::vector<std::uint8_t> data = pattern(0, 200);
    const range_written out = write_range(t, 0, 200, data.data());
    EXPECT_EQ(out.stop, write_stop::interrupted);
    EXPECT_EQ(out.done, 71u);
    EXPECT_EQ(out.written, 71u);
}

// An erase that leaves the blocks as they were is found by its read-back, and its blocks are
// written instead.
TEST_F(checked_writes_test, an_erase_that_reads_back_wrong_is_written_instead) {
    card.erase_leaves_data = true;
    const write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> zeros(300 * BLOCK_BYTES, 0);
    const range_written out = write_range(t, 200, 300, zeros.data());
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(out.erased, 0u);
    EXPECT_EQ(out.written, 300u);
    EXPECT_TRUE(card_holds(200, zeros));
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_TRUE(out.notes[0].erase);
    EXPECT_EQ(out.notes[0].first, 200u);
}

// Every erased block is read back: one the erase left as it was, in the middle of the stretch, is
// found, and the blocks from it on are written; those before it count as erased.
TEST_F(checked_writes_test, an_erase_that_leaves_a_block_in_the_middle_is_found) {
    card.erase_leaves = 350;
    const write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> zeros(300 * BLOCK_BYTES, 0);
    const range_written out = write_range(t, 200, 300, zeros.data());
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(out.erased, 150u);
    EXPECT_EQ(out.erase_checked, 150u);
    EXPECT_EQ(out.written, 150u);
    EXPECT_TRUE(card_holds(200, zeros));
    ASSERT_EQ(out.notes.size(), 1u);
    EXPECT_TRUE(out.notes[0].erase);
    EXPECT_EQ(out.notes[0].first, 350u);
}

struct erase_status_case {
    const char* name;
    std::uint16_t r2;  // SEND_STATUS after the erase: R1 in the high byte
    bool refused;      // the erase itself answered with an error
};

class erase_status : public checked_writes_test,
                     public ::testing::WithParamInterface<erase_status_case> {};

// An erase the card refused, or after which its status has a bit set, may not have erased what it
// was asked, though its blocks read as zeros (here they were zeros before): none of them counts
// as erased, every one is written.
TEST_P(erase_status, refused_or_with_a_bit_set_is_written_instead) {
    card.status_after_erase = GetParam().r2;
    card.erase_refused = GetParam().refused;
    const write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> zeros(300 * BLOCK_BYTES, 0);
    std::memset(card.at(200), 0, zeros.size());
    const range_written out = write_range(t, 200, 300, zeros.data());
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(out.erased, 0u);
    EXPECT_EQ(out.written, 300u);
    EXPECT_EQ(count_of("run "), 5u);
    EXPECT_TRUE(card_holds(200, zeros));
    ASSERT_FALSE(out.notes.empty());
    EXPECT_TRUE(out.notes[0].erase);
    EXPECT_TRUE(out.notes[0].status_known);
    EXPECT_EQ(out.notes[0].r2, GetParam().r2);
}

const erase_status_case erase_status_cases[] = {
    {"write_protect_erase_skip", R2_WP_ERASE_SKIP, false},
    {"erase_reset", std::uint16_t{R1_ERASE_RESET} << 8, false},
    {"erase_parameter", R2_ERASE_PARAM, false},
    {"refused_by_the_card", 0, true},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, erase_status, ::testing::ValuesIn(erase_status_cases),
                         harness::case_name());

struct protection_case {
    const char* name;
    write_protection protection;
    write_refusal refused;
};

class protected_card : public checked_writes_test,
                       public ::testing::WithParamInterface<protection_case> {};

// A write-protected card is refused with nothing sent to it.
TEST_P(protected_card, is_refused_before_anything_is_sent) {
    card.protection = GetParam().protection;
    const write_start start = start_writes(info_of(card_type::sd_v2), FAKE_WRITES, FAKE_READS);
    EXPECT_EQ(start.refused, GetParam().refused);
    EXPECT_TRUE(card.log.empty());
}

const protection_case protection_cases[] = {
    {"temporary", {true, false}, write_refusal::temporary_protection},
    {"permanent", {false, true}, write_refusal::permanent_protection},
    {"both", {true, true}, write_refusal::permanent_protection},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, protected_card, ::testing::ValuesIn(protection_cases),
                         harness::case_name());

int stop_after_runs = 0;

// A stop request is taken between runs; a card pulled in a run leaves that run unsettled.
TEST_F(checked_writes_test, a_stop_comes_between_runs_and_a_pulled_card_leaves_its_run) {
    write_target t = target_of(card_type::sd_v2);
    const std::vector<std::uint8_t> data = pattern(0, 300);
    stop_after_runs = 2;
    t.stop_asked = [] { return stop_after_runs-- == 0; };
    range_written out = write_range(t, 0, 300, data.data());
    EXPECT_EQ(out.stop, write_stop::interrupted);
    EXPECT_EQ(out.done, 128u);
    EXPECT_EQ(out.written, 128u);

    card = fake_card{};
    t.stop_asked = nullptr;
    // The first run is 132 commands (begin, 64 blocks, end, status, the read-back's begin and 64
    // blocks); the card is pulled 60 blocks into the second.
    card.silent_after = 132 + 1 + 60;
    out = write_range(t, 0, 300, data.data());
    EXPECT_EQ(out.stop, write_stop::card_gone);
    EXPECT_EQ(out.done, 64u);
    EXPECT_EQ(out.written, 64u);
    EXPECT_TRUE(out.failed.empty());
    // Taken as gone after as many unanswered commands as the words say, not one more.
    EXPECT_EQ(card.commands - card.silent_after, 8u);
}

// The image through a write store: a write stopped goes on from its map and writes only what is
// left; the map of another card or of a changed image is refused.
struct image_write_test : checked_writes_test {
    harness::scratch_folder folder;
    std::string name = (folder / "img").string();

    struct quiet final : image_write_listener {
        void progress(std::uint64_t) override {}
        void block_failed(const failed_block&) override {}
        void noted(const run_note&) override {}
    } listener;

    store::card_identity identity(std::uint8_t last_cid_byte = 0x7F) {
        store::card_identity id{};
        id.type = "SD v2";
        std::memcpy(id.cid, CID, sizeof id.cid);
        id.cid[15] = last_cid_byte;
        id.capacity_blocks = CAPACITY;
        return id;
    }
};

TEST_F(image_write_test, a_stopped_write_goes_on_from_its_map_on_the_same_card_only) {
    // 3000 blocks and a part block: two pieces and the part block's tail kept from the card.
    std::vector<std::uint8_t> image = pattern(0, 3001);
    image.resize(3000 * BLOCK_BYTES + 100);
    folder.write("img", image);
    write_target t = target_of(card_type::sd_v2);
    stop_after_runs = 40;
    t.stop_asked = [] { return stop_after_runs-- == 0; };
    {
        store::write_opened o = store::write_store::open(name, identity(), "test");
        ASSERT_EQ(o.status, store::write_open_status::created);
        image_write job;
        job.target = &t;
        job.store = o.store.get();
        job.listener = &listener;
        EXPECT_EQ(write_image(job), image_write_stop::interrupted);
        EXPECT_EQ(job.written, 40u * 64);
        EXPECT_FALSE(o.store->finished());
    }
    card.log.clear();
    t.stop_asked = nullptr;
    {
        store::write_opened o = store::write_store::open(name, identity(), "test");
        ASSERT_EQ(o.status, store::write_open_status::resumed);
        image_write job;
        job.target = &t;
        job.store = o.store.get();
        job.listener = &listener;
        EXPECT_EQ(write_image(job), std::nullopt);
        EXPECT_EQ(job.written, 3001u - 40 * 64);
        EXPECT_TRUE(o.store->finished());
    }
    // The part block's card bytes first, then the write from where it stopped.
    ASSERT_GE(card.log.size(), 2u);
    EXPECT_EQ(card.log[0], "read 3000");
    EXPECT_EQ(card.log[1], "run 2560+64");
    EXPECT_TRUE(std::memcmp(card.at(0), image.data(), image.size()) == 0);
    EXPECT_EQ(card.at(3000)[100], 0xA5);
    EXPECT_EQ(card.at(3000)[511], 0xA5);

    EXPECT_EQ(store::write_store::open(name, identity(0x11), "test").status,
              store::write_open_status::other_card);
    image[5] ^= 1;
    image.push_back(0);
    folder.write("img", image);
    const store::write_opened changed = store::write_store::open(name, identity(), "test");
    EXPECT_EQ(changed.status, store::write_open_status::other_image);
    ASSERT_TRUE(changed.map_image);
    EXPECT_EQ(changed.map_image->bytes, 3000u * BLOCK_BYTES + 100);
}

struct shrunk_case {
    const char* name;
    std::uint64_t bytes;  // the image's length once shrunk, from 3000 blocks and 100 bytes
};

class shrunk_image : public image_write_test, public ::testing::WithParamInterface<shrunk_case> {};

// An image that shrinks under a write: the piece it can no longer read in full stops the write,
// unreadable; nothing of it is sent to the card or marked written, the pieces before it are.
TEST_P(shrunk_image, stops_the_write_before_its_missing_bytes) {
    std::vector<std::uint8_t> image = pattern(0, 3001);
    image.resize(3000 * BLOCK_BYTES + 100);
    folder.write("img", image);
    const write_target t = target_of(card_type::sd_v2);
    store::write_opened o = store::write_store::open(name, identity(), "test");
    ASSERT_EQ(o.status, store::write_open_status::created);
    std::filesystem::resize_file(name, GetParam().bytes);
    image_write job;
    job.target = &t;
    job.store = o.store.get();
    job.listener = &listener;
    EXPECT_EQ(write_image(job), image_write_stop::image_unreadable);
    EXPECT_NE(job.image_error, 0);
    EXPECT_EQ(o.store->areas().blocks_with(store::area_status::copied), WRITE_PIECE_BLOCKS);
    EXPECT_FALSE(o.store->finished());
    EXPECT_TRUE(std::memcmp(card.at(0), image.data(), WRITE_PIECE_BLOCKS * BLOCK_BYTES) == 0);
    for (std::uint64_t b = WRITE_PIECE_BLOCKS; b <= 3000; ++b) {
        ASSERT_EQ(card.at(b)[0], 0xA5) << "block " << b;
    }
}

const shrunk_case shrunk_cases[] = {
    {"to_a_block_inside_its_second_piece", 2500 * BLOCK_BYTES},
    {"inside_its_last_block", 3000 * BLOCK_BYTES + 50},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, shrunk_image, ::testing::ValuesIn(shrunk_cases),
                         harness::case_name());

// Blocks that each begin with their own number: no two alike, so a block landing on another shows.
std::vector<std::uint8_t> numbered(std::uint64_t count) {
    std::vector<std::uint8_t> data = pattern(0, count);
    for (std::uint64_t b = 0; b < count; ++b) {
        std::memcpy(data.data() + b * BLOCK_BYTES, &b, sizeof b);
    }
    return data;
}

class wrapping_card : public image_write_test,
                      public ::testing::WithParamInterface<std::uint64_t> {};

// A card that stores fewer blocks than the image's 8,192, later blocks landing on earlier ones:
// the final sample finds it whatever the size it stores, the bound it names is never below that
// size, the map calls written only blocks the card holds as the image has them, and the sample
// costs about 0.1 % of the blocks written. A card that stores them all passes.
TEST_P(wrapping_card, is_found_by_the_final_sample) {
    const std::uint64_t stored = GetParam();
    card.wrap = stored;
    const std::vector<std::uint8_t> image = numbered(CAPACITY);
    folder.write("img", image);
    const write_target t = target_of(card_type::sd_v2);
    store::write_opened o = store::write_store::open(name, identity(), "test");
    ASSERT_EQ(o.status, store::write_open_status::created);
    image_write job;
    job.target = &t;
    job.store = o.store.get();
    job.listener = &listener;
    card.log.clear();
    const std::optional<image_write_stop> stop = write_image(job);
    EXPECT_EQ(job.written, CAPACITY);
    EXPECT_LE(count_of("read "), CAPACITY / 1000 + 1);
    if (stored >= CAPACITY) {
        EXPECT_EQ(stop, std::nullopt);
        EXPECT_TRUE(sample_passed(job.sample));
        EXPECT_TRUE(o.store->finished());
        return;
    }
    ASSERT_EQ(stop, image_write_stop::stores_less);
    EXPECT_FALSE(job.sample.changed.empty());
    EXPECT_GE(job.sample.holds_at_most, stored);
    EXPECT_LT(job.sample.holds_at_most, CAPACITY);
    EXPECT_FALSE(o.store->finished());
    const store::rescue_map& m = o.store->areas();
    for (std::uint64_t b = 0; b < CAPACITY; ++b) {
        if (m.block_status(b) == area_status::copied) {
            EXPECT_EQ(std::memcmp(card.at(b), image.data() + b * BLOCK_BYTES, BLOCK_BYTES), 0)
                << "block " << b << " is called written";
        }
    }
    // The map on disk says the same.
    const std::uint64_t copied = m.blocks_with(area_status::copied);
    o.store.reset();
    const store::write_opened again = store::write_store::open(name, identity(), "test");
    ASSERT_EQ(again.status, store::write_open_status::resumed);
    EXPECT_EQ(again.store->areas().blocks_with(area_status::copied), copied);
}

// Powers of two, odd sizes and primes, below and at the image's size.
INSTANTIATE_TEST_SUITE_P(checked_writes, wrapping_card,
                         ::testing::Values(512, 1000, 2048, 2049, 3001, 4096, 6000, 8191, 8192));

struct resume_case {
    const char* name;
    std::vector<std::uint64_t> changed;  // blocks of the card changed after the first write
    std::uint64_t differ;                // sampled blocks found different
    std::uint64_t rewritten;             // blocks taken back to not written
};

class resumed_write : public image_write_test, public ::testing::WithParamInterface<resume_case> {};

// A write stopped at block 3,000 goes on: block 0, the last run before 3,000 and one block in
// 1,024 of what the map calls written are compared with the image first; each that differs takes
// the 1,024 blocks around it back to not written, and the write then leaves the card equal to the
// image. A block changed between samples is not seen: verify is for that.
TEST_P(resumed_write, writes_again_the_stretches_around_what_differs) {
    const resume_case& c = GetParam();
    const std::vector<std::uint8_t> image = numbered(4000);
    folder.write("img", image);
    write_target t = target_of(card_type::sd_v2);
    {
        store::write_opened o = store::write_store::open(name, identity(), "test");
        o.store->set_blocks(0, 3000, area_status::copied);
        o.store->set_position(3000);
        ASSERT_EQ(o.store->save().status, store::save_status::saved);
    }
    std::memcpy(card.at(0), image.data(), 3000 * BLOCK_BYTES);
    for (const std::uint64_t b : c.changed) {
        card.at(b)[300] ^= 0x40;
    }
    store::write_opened o = store::write_store::open(name, identity(), "test");
    ASSERT_EQ(o.status, store::write_open_status::resumed);
    card.log.clear();
    const resume_check same = check_resume(t, *o.store);
    // Block 0, 1024 and 2048, and the 64 blocks before 3000.
    EXPECT_EQ(same.sampled, 67u);
    EXPECT_EQ(same.differ, c.differ);
    EXPECT_EQ(same.rewritten, c.rewritten);
    EXPECT_EQ(resume_passed(same), c.differ == 0);
    EXPECT_EQ(o.store->areas().blocks_with(area_status::untried), 1000u + c.rewritten);
    EXPECT_EQ(count_of("run "), 0u) << "nothing is written by the check";
    image_write job;
    job.target = &t;
    job.store = o.store.get();
    job.listener = &listener;
    EXPECT_EQ(write_image(job), std::nullopt);
    EXPECT_EQ(job.written, 1000u + c.rewritten);
    std::vector<std::uint8_t> expected = image;
    for (const std::uint64_t b : c.changed) {
        if (b % 1024 != 0 && b < 2936) {
            expected[b * BLOCK_BYTES + 300] ^= 0x40;  // between samples: left as it is
        }
    }
    EXPECT_TRUE(card_holds(0, expected));
}

const resume_case resume_cases[] = {
    {"the_same_card", {}, 0, 0},
    {"a_sampled_block_changed", {1024}, 1, 1024},
    {"block_0_changed", {0}, 1, 1024},
    {"the_last_run_changed", {2990}, 1, 3000 - 2048},
    {"a_block_between_samples", {1500}, 0, 0},
    {"another_card", {0, 1024, 2048, 2936, 2999}, 5, 3000},
};

INSTANTIATE_TEST_SUITE_P(checked_writes, resumed_write, ::testing::ValuesIn(resume_cases),
                         harness::case_name());

// verify names the ranges that differ and those that cannot be read, and writes nothing.
TEST_F(checked_writes_test, verify_names_differing_and_unreadable_ranges) {
    const std::vector<std::uint8_t> image = pattern(0, 300);
    std::memcpy(card.at(0), image.data(), image.size());
    card.at(10)[0] ^= 1;
    card.at(11)[511] ^= 1;
    card.at(200)[7] ^= 1;
    card.unreadable = {{150, 99}, {151, 99}};
    const write_target t = target_of(card_type::sdhc);
    card.log.clear();
    const verify_result out = verify_card(
        t, image.size(), [&](std::uint64_t first, std::uint64_t count, std::uint8_t* data) {
            std::memcpy(data, image.data() + first * BLOCK_BYTES, count * BLOCK_BYTES);
            return 0;
        });
    ASSERT_EQ(out.differ.size(), 2u);
    EXPECT_EQ(out.differ[0].first, 10u);
    EXPECT_EQ(out.differ[0].count, 2u);
    EXPECT_EQ(out.differ[1].first, 200u);
    EXPECT_EQ(out.differ[1].count, 1u);
    ASSERT_EQ(out.unreadable.size(), 1u);
    EXPECT_EQ(out.unreadable[0].first, 150u);
    EXPECT_EQ(out.unreadable[0].count, 2u);
    EXPECT_EQ(out.equal, 300u - 5);
    EXPECT_EQ(count_of("run ") + count_of("write ") + count_of("erase "), 0u);
}

}  // namespace
