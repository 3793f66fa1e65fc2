#include "session/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/probe_undo.h"
#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

using session::probe_end;
using session::probe_result;
using session::undo_outcome;
using bytes = std::array<std::uint8_t, 512>;

constexpr std::uint64_t KEY = 0x1234ABCD5678EF01ULL;
constexpr std::uint64_t SDHC_32GB = 62333952;  // 31,914,983,424 bytes
const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x44, 0x33, 0x32, 0x47,
                              0x80, 0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x4C, 0x55};

// How the fake card keeps the blocks it states.
enum class keeps : std::uint8_t {
    all,         // a genuine card
    wraps,       // block b stored at b mod real
    drops_past,  // writes at real and past it lost; those blocks read as zeros
};

// An in-memory card. A block's bytes before anything is written are a pattern of its place in
// storage, so that two blocks that share storage read the same, and every write is checked
// against the undo file: the block's bytes before the probe must be in it.
struct fake_card {
    std::uint64_t stated = 0;
    std::uint64_t real = 0;
    keeps kind = keeps::all;
    std::set<std::uint64_t> unreadable;
    std::map<std::uint64_t, bytes> written;  // by place in storage
    std::vector<std::uint64_t> writes;       // blocks, in order
    std::string undo_path;
    // After this many writes: the card answers nothing, or the program is killed (a throw).
    std::size_t pulled_after = SIZE_MAX;
    std::size_t killed_after = SIZE_MAX;
    bool undo_checked_on_every_write = true;
    std::string fault;  // the first thing the fake saw wrong
};

fake_card card;

std::uint64_t place(std::uint64_t block) {
    return card.kind == keeps::wraps ? block % card.real : block;
}

bytes first_bytes(std::uint64_t block) {
    bytes b{};
    const std::uint64_t at = place(block);
    if (card.kind == keeps::drops_past && block >= card.real) {
        return b;
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>((at * 131 + i * 7 + (at >> 8)) & 0xFF);
    }
    return b;
}

bytes now_at(std::uint64_t block) {
    const auto w = card.written.find(place(block));
    return w != card.written.end() ? w->second : first_bytes(block);
}

bool unchanged() {
    for (const auto& [at, b] : card.written) {
        if (b != first_bytes(at)) {
            return false;
        }
    }
    return true;
}

card_result answer(card_status status) {
    card_result r{};
    r.status = status;
    return r;
}

card_result fake_read(std::uint8_t* buffer, std::uint64_t block, bool) {
    if (card.writes.size() >= card.pulled_after) {
        std::memset(buffer, 0xFF, 512);
        return answer(card_status::no_response);
    }
    if (block >= card.stated || card.unreadable.count(block) != 0) {
        std::memset(buffer, 0x3C, 512);
        return answer(card_status::crc_mismatch);
    }
    const bytes b = now_at(block);
    std::memcpy(buffer, b.data(), 512);
    return answer(card_status::ok);
}

void check_undo_holds(std::uint64_t block) {
    const store::undo_loaded got = store::load_probe_undo(card.undo_path);
    if (got.status != store::undo_status::loaded) {
        card.fault = "a write with no undo file, block " + std::to_string(block);
        return;
    }
    for (const store::undo_block& b : got.undo.blocks) {
        if (b.block == block) {
            if (b.data != first_bytes(block)) {
                card.fault = "the undo file holds other bytes for block " + std::to_string(block);
            }
            return;
        }
    }
    card.fault = "a write of block " + std::to_string(block) + " not in the undo file";
}

card_result fake_write(const std::uint8_t* data, std::uint64_t block, bool) {
    if (card.writes.size() >= card.killed_after) {
        throw std::runtime_error("killed");
    }
    if (card.writes.size() >= card.pulled_after) {
        return answer(card_status::no_response);
    }
    if (card.unreadable.count(block) != 0 && card.fault.empty()) {
        card.fault = "a write of unreadable block " + std::to_string(block);
    }
    if (card.undo_checked_on_every_write && card.fault.empty()) {
        check_undo_holds(block);
    }
    card.writes.push_back(block);
    if (card.kind == keeps::drops_past && block >= card.real) {
        return answer(card_status::ok);
    }
    bytes b{};
    std::memcpy(b.data(), data, 512);
    card.written[place(block)] = b;
    return answer(card_status::ok);
}

// Every block written, ascending, once each.
std::vector<std::uint64_t> blocks_written() {
    const std::set<std::uint64_t> once(card.writes.begin(), card.writes.end());
    return std::vector<std::uint64_t>(once.begin(), once.end());
}

session::probe_card the_card() {
    session::probe_card c{};
    c.read = fake_read;
    c.write = fake_write;
    c.block_addressing = true;
    c.capacity_blocks = card.stated;
    std::memcpy(c.cid, CID, sizeof c.cid);
    return c;
}

struct probe_test : ::testing::Test {
    harness::scratch_folder folder;
    std::string undo_path = (folder / "probe.undo").string();

    void set_card(std::uint64_t stated, keeps kind, std::uint64_t real) {
        card = fake_card{};
        card.stated = stated;
        card.kind = kind;
        card.real = real;
        card.undo_path = undo_path;
    }
    session::probe_run run(std::function<bool()> stop = nullptr) const {
        return session::probe_run{the_card(), undo_path, KEY, std::move(stop)};
    }
    bool undo_there() const { return std::filesystem::exists(undo_path); }
};

struct capacity_case {
    const char* name;
    std::uint64_t stated;
    keeps kind;
    std::uint64_t real;  // the blocks that hold their own data
};

const capacity_case capacity_cases[] = {
    {"genuine_32gb_sdhc", SDHC_32GB, keeps::all, SDHC_32GB},
    {"genuine_2gb_sd", 3862528, keeps::all, 3862528},
    {"genuine_tiny", 3, keeps::all, 3},
    {"wraps_at_8gib_of_32gb", SDHC_32GB, keeps::wraps, 1ULL << 24},
    {"wraps_at_1gib_of_64gb", 1ULL << 27, keeps::wraps, 1ULL << 21},
    {"wraps_at_6gib_of_32gb", SDHC_32GB, keeps::wraps, 3ULL << 22},
    {"wraps_at_5gib_of_32gb", SDHC_32GB, keeps::wraps, 5ULL << 21},
    {"wraps_at_7_5gib_of_32gb", SDHC_32GB, keeps::wraps, 15ULL << 20},
    {"wraps_at_3_5gib_of_16gb", 31116288, keeps::wraps, 7ULL << 20},
    {"wraps_at_4_5gib_of_128gb", 250085376, keeps::wraps, 9ULL << 20},
    {"wraps_at_an_odd_13_block_card", 1000, keeps::wraps, 13},
    {"drops_past_a_real_8gb_card", SDHC_32GB, keeps::drops_past, 15523840},
    {"drops_past_a_real_2gb_card", SDHC_32GB, keeps::drops_past, 3862528},
    {"drops_past_block_1", 4096, keeps::drops_past, 1},
    {"drops_everything", 4096, keeps::drops_past, 0},
};

class probe_finds : public probe_test, public ::testing::WithParamInterface<capacity_case> {};

TEST_P(probe_finds, the_blocks_that_hold_their_own_data_and_puts_every_block_back) {
    const capacity_case& c = GetParam();
    set_card(c.stated, c.kind, c.real);
    const probe_result got = session::probe_capacity(run());
    EXPECT_EQ(card.fault, "");
    EXPECT_EQ(got.end, probe_end::finished);
    EXPECT_EQ(got.holds_stated, c.real == c.stated);
    EXPECT_EQ(got.real_blocks, c.real);
    EXPECT_EQ(got.good_blocks, c.real);
    EXPECT_LE(got.touched.size(), session::PROBE_MAX_BLOCKS);
    EXPECT_EQ(got.touched, blocks_written());
    EXPECT_TRUE(got.not_restored.empty());
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(got.undo_removed);
    EXPECT_FALSE(undo_there());
}

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_finds, ::testing::ValuesIn(capacity_cases),
                         harness::case_name());

}  // namespace
