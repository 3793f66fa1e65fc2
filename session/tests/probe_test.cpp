#include "session/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/probe_undo.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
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
    bool old_marks = false;  // every block holds a mark of another key, naming block 0
    // Takes its first write, and then no other: refused, or reported done and lost.
    std::uint64_t stuck = UINT64_MAX;
    bool stuck_refuses = false;
    std::uint64_t refused = UINT64_MAX;      // every write of it refused
    bool refuses_all = false;                // write protected
    std::map<std::uint64_t, bytes> written;  // by place in storage
    std::vector<std::uint64_t> writes;       // blocks, in order
    std::string undo_path;
    // After this many writes: the card answers nothing, or the program is killed (a throw).
    std::size_t pulled_after = SIZE_MAX;
    std::size_t killed_after = SIZE_MAX;
    std::size_t unanswered = 0;  // reads and writes the pulled card gave no answer to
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
    if (card.old_marks) {
        session::make_probe_mark(KEY + 1, 0, b.data());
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
        ++card.unanswered;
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

// The undo file as last loaded, by block: each save adds blocks, so a file of another size is
// loaded again.
std::uintmax_t undo_size = 0;
std::map<std::uint64_t, bytes> undo_blocks;

void check_undo_holds(std::uint64_t block) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(card.undo_path, error);
    if (error || size != undo_size) {
        const store::undo_loaded got = store::load_probe_undo(card.undo_path);
        if (got.status != store::undo_status::loaded) {
            card.fault = "a write with no undo file, block " + std::to_string(block);
            return;
        }
        undo_size = size;
        undo_blocks.clear();
        for (const store::undo_block& b : got.undo.blocks) {
            undo_blocks[b.block] = b.data;
        }
    }
    const auto kept = undo_blocks.find(block);
    if (kept == undo_blocks.end()) {
        card.fault = "a write of block " + std::to_string(block) + " not in the undo file";
    } else if (kept->second != first_bytes(block)) {
        card.fault = "the undo file holds other bytes for block " + std::to_string(block);
    }
}

card_result fake_write(const std::uint8_t* data, std::uint64_t block, bool) {
    if (card.writes.size() >= card.killed_after) {
        throw std::runtime_error("killed");
    }
    if (card.writes.size() >= card.pulled_after) {
        ++card.unanswered;
        return answer(card_status::no_response);
    }
    if (card.unreadable.count(block) != 0 && card.fault.empty()) {
        card.fault = "a write of unreadable block " + std::to_string(block);
    }
    if (card.undo_checked_on_every_write && card.fault.empty()) {
        check_undo_holds(block);
    }
    if (block == card.refused || card.refuses_all) {
        card.writes.push_back(block);
        return answer(card_status::data_response);
    }
    const bool taken_before = std::count(card.writes.begin(), card.writes.end(), block) != 0;
    card.writes.push_back(block);
    if (block == card.stuck && taken_before) {
        return answer(card.stuck_refuses ? card_status::data_response : card_status::ok);
    }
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
    std::string undo_path = (folder / store::probe_undo_path(CID).c_str()).string();

    void set_card(std::uint64_t stated, keeps kind, std::uint64_t real) {
        card = fake_card{};
        undo_size = 0;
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

constexpr std::uint64_t SD_32GB = 62521344;  // the 32 GB card of the field reports
constexpr std::uint64_t GIB_1 = 1ULL << 21;  // a 1 GiB card
constexpr std::uint64_t GIB_8 = 1ULL << 24;  // an 8 GiB card
const std::uint64_t STRIDE_32GB = session::probe_stride(SD_32GB);  // 7,908

const capacity_case capacity_cases[] = {
    {"genuine_32gb_sdhc", SDHC_32GB, keeps::all, SDHC_32GB},
    {"genuine_2gb_sd", 3862528, keeps::all, 3862528},
    {"genuine_tiny", 3, keeps::all, 3},
    {"genuine_one_block", 1, keeps::all, 1},
    // Powers of two and odd multiples of them.
    {"wraps_at_8gib_of_32gb", SDHC_32GB, keeps::wraps, 1ULL << 24},
    {"wraps_at_1gib_of_64gb", 1ULL << 27, keeps::wraps, 1ULL << 21},
    {"wraps_at_6gib_of_32gb", SDHC_32GB, keeps::wraps, 3ULL << 22},
    {"wraps_at_7_5gib_of_32gb", SDHC_32GB, keeps::wraps, 15ULL << 20},
    {"wraps_at_4_5gib_of_128gb", 250085376, keeps::wraps, 9ULL << 20},
    {"wraps_at_17_times_2_to_the_19", SDHC_32GB, keeps::wraps, 17ULL << 19},
    {"wraps_at_2048_of_8192", 8192, keeps::wraps, 2048},
    // Sizes of the field reports: none of them a power of two or a small odd multiple of one.
    {"wraps_at_15523840_of_32gb", SD_32GB, keeps::wraps, 15523840},
    {"wraps_at_7744512_of_32gb", SD_32GB, keeps::wraps, 7744512},
    {"wraps_at_16000000_of_32gb", SD_32GB, keeps::wraps, 16000000},
    {"wraps_at_700000_of_1gib", GIB_1, keeps::wraps, 700000},
    {"wraps_at_10000000_of_8gib", GIB_8, keeps::wraps, 10000000},
    {"wraps_at_2050_of_8192", 8192, keeps::wraps, 2050},
    {"wraps_at_1046_of_8192", 8192, keeps::wraps, 1046},
    {"wraps_at_1165_of_8192", 8192, keeps::wraps, 1165},
    // Primes, small sizes within the low stretch, and the stride's edges.
    {"wraps_at_the_prime_1000003_of_32gb", SD_32GB, keeps::wraps, 1000003},
    {"wraps_at_the_prime_13_of_1000", 1000, keeps::wraps, 13},
    {"wraps_at_the_prime_8191_of_8192", 8192, keeps::wraps, 8191},
    {"wraps_at_2_of_32gb", SD_32GB, keeps::wraps, 2},
    {"wraps_at_1_of_4096", 4096, keeps::wraps, 1},
    {"wraps_one_short_of_32gb", SD_32GB, keeps::wraps, SD_32GB - 1},
    {"wraps_at_the_stride", SD_32GB, keeps::wraps, STRIDE_32GB},
    {"wraps_one_past_the_stride", SD_32GB, keeps::wraps, STRIDE_32GB + 1},
    {"wraps_one_short_of_the_stride", SD_32GB, keeps::wraps, STRIDE_32GB - 1},
    {"wraps_one_past_a_stride_block", SD_32GB, keeps::wraps, SD_32GB - 1 - 1000 * STRIDE_32GB + 1},
    {"wraps_at_a_stride_block", SD_32GB, keeps::wraps, SD_32GB - 1 - 1000 * STRIDE_32GB},
    {"wraps_within_a_stride_of_the_top", SD_32GB, keeps::wraps, SD_32GB - STRIDE_32GB / 2},
    // Cards that lose the writes past their end.
    {"drops_past_15523840_of_32gb", SD_32GB, keeps::drops_past, 15523840},
    {"drops_past_a_real_2gb_card", SDHC_32GB, keeps::drops_past, 3862528},
    {"drops_past_700000_of_1gib", GIB_1, keeps::drops_past, 700000},
    {"drops_past_10000000_of_8gib", GIB_8, keeps::drops_past, 10000000},
    {"drops_past_2050_of_8192", 8192, keeps::drops_past, 2050},
    {"drops_one_short_of_32gb", SD_32GB, keeps::drops_past, SD_32GB - 1},
    {"drops_one_past_a_stride_block", SD_32GB, keeps::drops_past,
     SD_32GB - 1 - 1000 * STRIDE_32GB + 1},
    {"drops_at_a_stride_block", SD_32GB, keeps::drops_past, SD_32GB - 1 - 1000 * STRIDE_32GB},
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
    // About twice the square root of the card: 15,817 blocks of a 32 GB card, at most.
    const std::uint64_t stride = session::probe_stride(c.stated);
    EXPECT_LE(got.touched.size(), 2 * stride + session::PROBE_MAX_NARROWING);
    EXPECT_LE(got.touched.size(), session::probe_max_blocks(c.stated));
    EXPECT_EQ(got.touched, blocks_written());
    EXPECT_TRUE(got.not_restored.empty());
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(got.undo_removed);
    EXPECT_FALSE(undo_there());
}

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_finds, ::testing::ValuesIn(capacity_cases),
                         harness::case_name());

struct unreadable_case {
    const char* name;
    keeps kind;
    std::uint64_t real;
    std::set<std::uint64_t> unreadable;
    std::uint64_t real_blocks, good_blocks;  // found
};

const std::uint64_t STRIDE = session::probe_stride(SDHC_32GB);  // 7,896
// The lowest stride block at or past b.
std::uint64_t stride_block_from(std::uint64_t b) {
    return SDHC_32GB - 1 - (SDHC_32GB - 1 - b) / STRIDE * STRIDE;
}

const unreadable_case unreadable_cases[] = {
    {"genuine_with_a_stride_block_unreadable",
     keeps::all,
     SDHC_32GB,
     {SDHC_32GB - 1 - 100 * STRIDE},
     SDHC_32GB,
     SDHC_32GB},
    {"genuine_with_block_0_and_the_last_unreadable",
     keeps::all,
     SDHC_32GB,
     {0, SDHC_32GB - 1},
     SDHC_32GB,
     SDHC_32GB},
    // The stride block that would show the wrap cannot be read: the block beside it stands in,
    // and the size is still exact (else the next one to show it, at twice the size, would be
    // taken).
    {"the_stride_block_past_the_end_unreadable",
     keeps::wraps,
     15ULL << 20,
     {stride_block_from(15ULL << 20)},
     15ULL << 20,
     15ULL << 20},
    // The block where the storage ends cannot be read: the end is known to two blocks.
    {"the_stride_block_at_the_end_unreadable",
     keeps::wraps,
     stride_block_from(15ULL << 20),
     {stride_block_from(15ULL << 20)},
     stride_block_from(15ULL << 20) + 1,
     stride_block_from(15ULL << 20)},
    // The storage the stride block past the end shares with a stretch block cannot be read.
    {"the_storage_a_wrap_shows_unreadable",
     keeps::wraps,
     15ULL << 20,
     {stride_block_from(15ULL << 20) - (15ULL << 20), stride_block_from(15ULL << 20)},
     15ULL << 20,
     15ULL << 20},
    // The narrowing on a card that drops writes meets a block it cannot read: the next stands in.
    {"a_narrowing_block_unreadable",
     keeps::drops_past,
     15523840,
     {stride_block_from(15523840) - STRIDE / 2},
     15523840,
     15523840},
    // The first block past the end cannot be read: the boundary is known to two blocks.
    {"the_first_block_past_the_end_unreadable",
     keeps::drops_past,
     15523840,
     {15523840},
     15523841,
     15523840},
};

class probe_passes_over : public probe_test,
                          public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(probe_passes_over, a_block_that_cannot_be_read_and_never_writes_it) {
    const unreadable_case& c = GetParam();
    set_card(SDHC_32GB, c.kind, c.real);
    card.unreadable = c.unreadable;
    const probe_result got = session::probe_capacity(run());
    EXPECT_EQ(card.fault, "");
    EXPECT_EQ(got.end, probe_end::finished);
    EXPECT_EQ(got.real_blocks, c.real_blocks);
    EXPECT_EQ(got.good_blocks, c.good_blocks);
    EXPECT_EQ(got.passed_over,
              std::vector<std::uint64_t>(c.unreadable.begin(), c.unreadable.end()));
    for (std::uint64_t block : c.unreadable) {
        EXPECT_EQ(std::count(got.touched.begin(), got.touched.end(), block), 0) << block;
    }
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(undo_there());
}

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_passes_over, ::testing::ValuesIn(unreadable_cases),
                         harness::case_name());

// Marks a probe left behind with another key, on a card whose undo file is gone: data as any
// other. Were they taken for this run's, every block would seem to hold block 0's mark.
TEST_F(probe_test, takes_an_old_runs_marks_for_data_and_puts_them_back) {
    for (const keeps kind : {keeps::all, keeps::wraps}) {
        set_card(SDHC_32GB, kind, kind == keeps::all ? SDHC_32GB : 15ULL << 20);
        card.old_marks = true;
        const probe_result got = session::probe_capacity(run());
        EXPECT_EQ(card.fault, "");
        EXPECT_EQ(got.real_blocks, card.real);
        EXPECT_EQ(got.good_blocks, card.real);
        EXPECT_TRUE(unchanged());
        // Named as an earlier probe's marks, every one.
        EXPECT_EQ(got.earlier_marks, session::probe_plan(SDHC_32GB));
        EXPECT_EQ(session::find_probe_marks(the_card(), nullptr), session::probe_plan(SDHC_32GB));
    }
}

// Data a probe's marks are told by: a mark of any key whole, not one torn or with a byte changed.
TEST(probe_mark, is_known_by_its_layout_under_any_key) {
    bytes mark{};
    session::make_probe_mark(0x5555AAAA5555AAAAULL, 12345, mark.data());
    EXPECT_TRUE(session::is_any_probe_mark(mark.data()));
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{17}, std::size_t{25}, std::size_t{511}}) {
        bytes changed = mark;
        changed[at] ^= 0x01;
        EXPECT_FALSE(session::is_any_probe_mark(changed.data())) << at;
    }
    EXPECT_FALSE(session::is_any_probe_mark(bytes{}.data()));
}

// A probe killed, then new data written over some of its blocks: the next one puts back only the
// blocks still holding that run's marks, and leaves the new data where it is.
TEST_F(probe_test, puts_back_only_the_blocks_still_holding_the_runs_marks) {
    set_card(SDHC_32GB, keeps::wraps, 15ULL << 20);
    card.killed_after = session::probe_plan(SDHC_32GB).size();
    EXPECT_THROW(session::probe_capacity(run()), std::runtime_error);
    ASSERT_TRUE(undo_there());
    card.killed_after = SIZE_MAX;
    bytes fresh{};
    fresh.fill(0x4E);
    // Blocks 0 and the last (its storage below the end) written anew, and block 7 given another
    // key's mark: data written since as any other.
    const std::uint64_t last = place(SDHC_32GB - 1);
    card.written[0] = fresh;
    card.written[last] = fresh;
    bytes other_mark{};
    session::make_probe_mark(KEY + 1, 7, other_mark.data());
    card.written[7] = other_mark;
    const std::size_t writes_before = card.writes.size();

    const session::undo_check check = session::check_probe_undo(the_card(), undo_path);
    EXPECT_EQ(check.outcome, undo_outcome::pending);
    EXPECT_EQ(card.writes.size(), writes_before);
    EXPECT_EQ(check.changed, (std::vector<std::uint64_t>{0, 7, SDHC_32GB - 1}));
    EXPECT_EQ(check.marked.size() + check.back.size() + check.changed.size(), check.blocks);
    EXPECT_TRUE(check.unreadable.empty());

    const session::undo_restore back = session::restore_probe_undo(the_card(), undo_path);
    EXPECT_EQ(back.outcome, undo_outcome::restored);
    EXPECT_EQ(card.writes.size() - writes_before, back.put_back.size());
    for (const std::uint64_t b : check.changed) {
        EXPECT_EQ(std::count(card.writes.begin() + static_cast<std::ptrdiff_t>(writes_before),
                             card.writes.end(), b),
                  0)
            << b;
    }
    EXPECT_EQ(card.written[0], fresh);
    EXPECT_EQ(card.written[last], fresh);
    EXPECT_EQ(card.written[7], other_mark);
    card.written.erase(0);
    card.written.erase(last);
    card.written.erase(7);
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(undo_there());
}

// A block that takes its mark and then not its own bytes again: named, and the undo file kept
// for the next probe, which puts it back once the block takes writes again.
struct stuck_case {
    const char* name;
    bool refused;  // the write is refused, rather than reported done and lost
};

const stuck_case stuck_cases[] = {
    {"write_reported_done_but_lost", false},
    {"write_refused", true},
};

// A card that refuses a mark: no sign of where its storage ends (a write-protected card refuses
// them all). The probe stops there, finds nothing, and puts back what it wrote.
TEST_F(probe_test, stops_at_a_refused_write_and_puts_every_block_back) {
    for (const std::uint64_t refused : {SDHC_32GB - 1, std::uint64_t{5}}) {
        set_card(SDHC_32GB, keeps::wraps, 1ULL << 24);
        card.refused = refused;
        const probe_result got = session::probe_capacity(run());
        EXPECT_EQ(got.end, probe_end::write_refused);
        EXPECT_EQ(got.refused_block, refused);
        EXPECT_EQ(got.refused.status, card_status::data_response);
        EXPECT_FALSE(got.holds_stated);
        EXPECT_TRUE(got.not_restored.empty());
        EXPECT_TRUE(unchanged());
        EXPECT_FALSE(undo_there());
        EXPECT_EQ(card.fault, "");
    }
}

class probe_names : public probe_test, public ::testing::WithParamInterface<stuck_case> {};

TEST_P(probe_names, a_block_it_could_not_put_back_and_keeps_the_undo_file) {
    constexpr std::uint64_t STUCK = 5;
    set_card(SDHC_32GB, keeps::all, SDHC_32GB);
    card.stuck = STUCK;
    card.stuck_refuses = GetParam().refused;
    const probe_result got = session::probe_capacity(run());
    EXPECT_EQ(got.end, probe_end::finished);
    EXPECT_TRUE(got.holds_stated);
    EXPECT_EQ(got.not_restored, std::vector<std::uint64_t>{STUCK});
    EXPECT_FALSE(got.undo_removed);
    EXPECT_TRUE(undo_there());
    EXPECT_FALSE(unchanged());
    // Its mark, then two writes to put it back, each read back.
    EXPECT_EQ(std::count(card.writes.begin(), card.writes.end(), STUCK), 3);

    const session::undo_restore still = session::restore_probe_undo(the_card(), undo_path);
    EXPECT_EQ(still.outcome, undo_outcome::not_restored);
    EXPECT_EQ(still.not_restored, std::vector<std::uint64_t>{STUCK});
    EXPECT_TRUE(undo_there());
    EXPECT_EQ(std::count(card.writes.begin(), card.writes.end(), STUCK), 5);

    card.stuck = UINT64_MAX;
    const session::undo_restore back = session::restore_probe_undo(the_card(), undo_path);
    EXPECT_EQ(back.outcome, undo_outcome::restored);
    EXPECT_EQ(back.put_back, std::vector<std::uint64_t>{STUCK});
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(undo_there());
    EXPECT_EQ(card.fault, "");
}

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_names, ::testing::ValuesIn(stuck_cases),
                         harness::case_name());

struct pending_case {
    const char* name;
    bool folder;  // a folder at the undo file's name, else a file that is no undo file
};

class probe_pending : public probe_test, public ::testing::WithParamInterface<pending_case> {};

// Anything at the undo file's name may be an earlier run's undo file, or stands where this run's
// must go: the probe refuses before it reads or writes a block, and leaves it as it is.
TEST_P(probe_pending, refuses_before_anything_when_the_undo_file_s_name_is_taken) {
    set_card(SDHC_32GB, keeps::all, SDHC_32GB);
    if (GetParam().folder) {
        std::filesystem::create_directory(undo_path);
    } else {
        std::ofstream(undo_path) << "not an undo file";
    }
    const probe_result got = session::probe_capacity(run());
    EXPECT_EQ(got.end, probe_end::undo_pending);
    EXPECT_TRUE(card.writes.empty());
    EXPECT_TRUE(got.touched.empty());
    EXPECT_EQ(std::filesystem::is_directory(undo_path), GetParam().folder);
    EXPECT_TRUE(std::filesystem::exists(undo_path));
}

const pending_case pending_cases[] = {
    {"a_folder_there", true},
    {"a_file_there", false},
};

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_pending, ::testing::ValuesIn(pending_cases),
                         harness::case_name());

// Nothing is written to a card whose blocks could not be kept first.
TEST_F(probe_test, writes_nothing_when_the_undo_file_cannot_be_saved) {
    set_card(SDHC_32GB, keeps::all, SDHC_32GB);
    const std::string nowhere = (folder / "gone" / "probe.undo").string();
    const probe_result got =
        session::probe_capacity(session::probe_run{the_card(), nowhere, KEY, nullptr});
    EXPECT_EQ(got.end, probe_end::undo_not_saved);
    EXPECT_EQ(got.undo_error, ENOENT);
    EXPECT_TRUE(card.writes.empty());
    EXPECT_TRUE(got.touched.empty());
    EXPECT_FALSE(std::filesystem::exists(nowhere + ".tmp"));
}

// An undo file whose blocks the card holds already (killed before its first write): put back
// without a write, even on a card that takes none now.
TEST_F(probe_test, takes_a_block_that_reads_as_in_the_undo_file_as_back_unwritten) {
    set_card(SDHC_32GB, keeps::all, SDHC_32GB);
    card.killed_after = 0;
    EXPECT_THROW(session::probe_capacity(run()), std::runtime_error);
    ASSERT_TRUE(undo_there());
    card.killed_after = SIZE_MAX;
    card.refuses_all = true;
    const session::undo_restore back = session::restore_probe_undo(the_card(), undo_path);
    EXPECT_EQ(back.outcome, undo_outcome::restored);
    EXPECT_TRUE(card.writes.empty());
    EXPECT_FALSE(undo_there());
}

enum class cut : std::uint8_t { ctrl_c, killed, pulled };

struct stop_case {
    const char* name;
    keeps kind;
    std::uint64_t real;
    cut how;
    std::size_t after_writes;
};

// The first pass writes 15,790 blocks of a 32 GB card; the narrowing on the card of 7.5 GiB
// writes 1 more, then every one is put back.
const std::size_t FIRST_PASS = session::probe_plan(SDHC_32GB).size();

const stop_case stop_cases[] = {
    {"ctrl_c_before_the_first_write", keeps::all, SDHC_32GB, cut::ctrl_c, 0},
    {"ctrl_c_in_the_first_pass", keeps::wraps, 15ULL << 20, cut::ctrl_c, 40},
    {"ctrl_c_in_the_narrowing", keeps::drops_past, 15523840, cut::ctrl_c, FIRST_PASS + 3},
    {"killed_at_the_first_write", keeps::all, SDHC_32GB, cut::killed, 0},
    {"killed_in_the_first_pass", keeps::wraps, 15ULL << 20, cut::killed, 40},
    {"killed_in_the_narrowing", keeps::wraps, 15ULL << 20, cut::killed, FIRST_PASS},
    {"killed_while_putting_back", keeps::wraps, 15ULL << 20, cut::killed, FIRST_PASS + 400},
    {"pulled_in_the_first_pass", keeps::wraps, 15ULL << 20, cut::pulled, 40},
    {"pulled_in_the_narrowing", keeps::drops_past, 15523840, cut::pulled, FIRST_PASS + 3},
};

class probe_stopped : public probe_test, public ::testing::WithParamInterface<stop_case> {};

TEST_P(probe_stopped, leaves_the_card_as_it_was_or_the_undo_file_puts_it_back) {
    const stop_case& c = GetParam();
    set_card(SDHC_32GB, c.kind, c.real);
    std::function<bool()> stop;
    if (c.how == cut::ctrl_c) {
        stop = [&c] { return card.writes.size() >= c.after_writes; };
    } else if (c.how == cut::killed) {
        card.killed_after = c.after_writes;
    } else {
        card.pulled_after = c.after_writes;
    }
    bool killed = false;
    try {
        const probe_result got = session::probe_capacity(run(stop));
        EXPECT_EQ(got.end, c.how == cut::ctrl_c ? probe_end::interrupted : probe_end::card_gone);
        // Ctrl-C: every block back at once. A pulled card: none could be.
        EXPECT_EQ(got.not_restored.empty(), c.how == cut::ctrl_c);
        // A stop before the first write ends it before the undo file is saved.
        EXPECT_EQ(got.undo_removed, c.how == cut::ctrl_c && !got.touched.empty());
    } catch (const std::runtime_error&) {
        killed = true;
    }
    EXPECT_EQ(killed, c.how == cut::killed);
    EXPECT_EQ(card.fault, "");
    // A pulled card is given up after as many unanswered operations as the words say.
    EXPECT_EQ(card.unanswered, c.how == cut::pulled ? 8u : 0u);
    // Saved before the first write, kept until every block is back.
    EXPECT_EQ(undo_there(), c.how != cut::ctrl_c);

    // The card back, or the program started again.
    card.killed_after = SIZE_MAX;
    card.pulled_after = SIZE_MAX;
    if (undo_there()) {
        EXPECT_EQ(unchanged(), card.writes.empty());
        const std::size_t writes_before = card.writes.size();
        EXPECT_EQ(session::probe_capacity(run()).end, probe_end::undo_pending);
        EXPECT_EQ(card.writes.size(), writes_before);
        const session::undo_restore back = session::restore_probe_undo(the_card(), undo_path);
        EXPECT_EQ(back.outcome, undo_outcome::restored);
        EXPECT_TRUE(back.not_restored.empty());
        EXPECT_FALSE(undo_there());
    } else {
        EXPECT_EQ(session::restore_probe_undo(the_card(), undo_path).outcome, undo_outcome::none);
    }
    EXPECT_TRUE(unchanged());
    const probe_result again = session::probe_capacity(run());
    EXPECT_EQ(again.real_blocks, c.real);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(card.fault, "");
}

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_stopped, ::testing::ValuesIn(stop_cases),
                         harness::case_name());

// An undo file this card cannot take: another card's under its own name, or one under this
// card's name that is not whole or names another card. Never written from, never removed.
struct undo_file_case {
    const char* name;
    bool at_this_cards_name;
    std::uint8_t cid_last;  // of the card the file names
    std::uint64_t capacity;
    long cut_at;  // bytes kept (0: all), or a byte flipped when negative
    undo_outcome outcome;
};

const undo_file_case undo_file_cases[] = {
    {"another_cards_file", false, 0x99, SDHC_32GB, 0, undo_outcome::none},
    {"another_cid_under_this_name", true, 0x99, SDHC_32GB, 0, undo_outcome::other_card},
    {"another_capacity_under_this_name", true, CID[15], SDHC_32GB / 2, 0, undo_outcome::other_card},
    {"a_torn_file", true, CID[15], SDHC_32GB, 600, undo_outcome::damaged},
    {"a_byte_changed", true, CID[15], SDHC_32GB, -300, undo_outcome::damaged},
};

class probe_undo_left_alone : public probe_test,
                              public ::testing::WithParamInterface<undo_file_case> {};

TEST_P(probe_undo_left_alone, when_it_is_not_a_whole_file_of_this_card) {
    const undo_file_case& c = GetParam();
    set_card(SDHC_32GB, keeps::all, SDHC_32GB);
    store::probe_undo undo{};
    std::memcpy(undo.cid, CID, sizeof undo.cid);
    undo.cid[15] = c.cid_last;
    undo.capacity_blocks = c.capacity;
    undo.key = KEY + 7;
    undo.blocks.push_back({5, bytes{}});
    undo.blocks.push_back({1ULL << 20, bytes{}});
    const std::string path = c.at_this_cards_name
                                 ? undo_path
                                 : (folder / store::probe_undo_path(undo.cid).c_str()).string();
    ASSERT_EQ(store::save_probe_undo(path, undo), 0);
    std::string file = harness::read_whole_file(path);
    if (c.cut_at > 0) {
        file.resize(static_cast<std::size_t>(c.cut_at));
    } else if (c.cut_at < 0) {
        file[static_cast<std::size_t>(-c.cut_at)] ^= 0x01;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    const session::undo_restore got = session::restore_probe_undo(the_card(), undo_path);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_TRUE(card.writes.empty());
    const probe_result probed = session::probe_capacity(run());
    // Only a file under this card's name keeps the probe from writing.
    EXPECT_EQ(probed.end, c.at_this_cards_name ? probe_end::undo_pending : probe_end::finished);
    EXPECT_EQ(card.writes.empty(), c.at_this_cards_name);
    EXPECT_EQ(harness::read_whole_file(path), file);
    EXPECT_TRUE(unchanged());
}

INSTANTIATE_TEST_SUITE_P(probe_capacity, probe_undo_left_alone,
                         ::testing::ValuesIn(undo_file_cases), harness::case_name());

}  // namespace
