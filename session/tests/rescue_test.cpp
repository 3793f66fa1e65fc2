#include "session/rescue.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "card/protocol.h"
#include "platform/os.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

using namespace session;
using store::area_status;
using store::rescue_phase;

const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x30, 0x38, 0x47,
                              0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x2A, 0x7F};

// What the stand-in card was asked, in order: "run 0" (a READ_MULTIPLE_BLOCK begun at block 0) or
// "read 5" (block 5 on its own).
using asked_list = std::vector<std::string>;

// A card of good blocks but the bad ones, which fail every read the same way, in a run or alone,
// and the flaky ones, which fail their first reads. Reads can raise Ctrl-C.
struct stand_in_card {
    std::set<std::uint64_t> bad;
    std::map<std::uint64_t, int> flaky;  // block: reads that fail before one is good
    card_status failure = card_status::crc_mismatch;
    std::uint64_t run_at = 0;
    asked_list asked;
    std::uint64_t reads = 0;
    std::uint64_t interrupt_after_reads = UINT64_MAX;  // raises SIGINT after this many
};
stand_in_card card;

card_result outcome(card_status status) {
    card_result result{};
    result.status = status;
    return result;
}

card_result read_of(std::uint8_t* buffer, std::uint64_t block) {
    if (++card.reads == card.interrupt_after_reads) {
        std::raise(SIGINT);
    }
    const auto flaky = card.flaky.find(block);
    if (card.bad.count(block) != 0 || (flaky != card.flaky.end() && flaky->second-- > 0)) {
        std::memset(buffer, 0xEE, BLOCK_BYTES);  // what came over the wire, not the block
        return outcome(card.failure);
    }
    std::memset(buffer, static_cast<int>(block & 0xFF), BLOCK_BYTES);
    return outcome(card_status::ok);
}

const card_reads STAND_IN = {
    [](std::uint8_t* buffer, std::uint64_t block, bool) {
        card.asked.push_back("read " + std::to_string(block));
        return read_of(buffer, block);
    },
    [](card_bus&, bool, std::uint64_t block) {
        card.asked.push_back("run " + std::to_string(block));
        card.run_at = block;
        return outcome(card_status::ok);
    },
    [](card_bus&, std::uint8_t* buffer) { return read_of(buffer, card.run_at++); },
    [](card_bus&) { return true; },
};

struct recording_listener final : copy_listener {
    std::vector<std::uint64_t> unreadable;
    std::vector<int> tries;
    std::vector<rescue_phase> phases;  // the map's phase at each block_done, repeats left out

    void block_done(const image_copy& copy) override {
        const rescue_phase phase = copy.store->map().phase;
        if (phases.empty() || phases.back() != phase) {
            phases.push_back(phase);
        }
    }
    void block_unreadable(std::uint64_t block, const tried_block& got) override {
        unreadable.push_back(block);
        tries.push_back(got.tries);
    }
};

std::vector<std::uint64_t> blocks(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> list;
    for (std::uint64_t b = from; b < to; ++b) {
        list.push_back(b);
    }
    return list;
}

std::vector<std::uint64_t> with_status(const store::rescue_map& map, area_status status) {
    std::vector<std::uint64_t> list;
    for (const store::area& a : map.areas()) {
        if (a.status == status) {
            const auto more = blocks(a.pos / 512, (a.pos + a.size) / 512);
            list.insert(list.end(), more.begin(), more.end());
        }
    }
    return list;
}

// The image as the stand-in card holds it, with the unreadable blocks as zeros.
std::string expected_image(std::uint64_t capacity, const std::vector<std::uint64_t>& zeros) {
    std::string image;
    for (std::uint64_t b = 0; b < capacity; ++b) {
        image.append(BLOCK_BYTES, static_cast<char>(b & 0xFF));
    }
    for (std::uint64_t b : zeros) {
        image.replace(b * BLOCK_BYTES, BLOCK_BYTES, BLOCK_BYTES, '\0');
    }
    return image;
}

struct engine_test : ::testing::Test {
    harness::scratch_folder folder;
    std::string image_path = (folder / "img").string();
    std::unique_ptr<store::image_store> store;
    recording_listener listener;
    image_copy copy{};

    // A store for a card of capacity blocks: a new image, or the one left by the copy before.
    void open(std::uint64_t capacity) {
        copy.store = nullptr;
        store.reset();
        store::card_identity id{};
        id.type = "SDHC/SDXC";
        std::memcpy(id.cid, CID, sizeof id.cid);
        id.capacity_blocks = capacity;
        store::opened o = store::image_store::open(image_path, id, "test");
        ASSERT_TRUE(o.store) << static_cast<int>(o.status);
        store = std::move(o.store);
        listener = recording_listener{};
        copy.card = STAND_IN;
        copy.listener = &listener;
        copy.store = store.get();
        copy.block_addressing = true;
    }
    // A run of the copy as the command makes it, Ctrl-C caught; the map saved at the end.
    std::optional<stop_reason> run() {
        card.asked.clear();
        interrupt_catch_begin();
        const std::optional<stop_reason> why = copy_image(copy);
        interrupt_catch_end();
        EXPECT_EQ(store->save().status, store::save_status::saved);
        return why;
    }
    std::string image() const { return harness::read_whole_file(image_path); }
    const store::rescue_map& map() const { return store->map(); }

    void SetUp() override { card = stand_in_card{}; }
};

// A card without faults is read in one run, nothing on its own, and the map is finished.
TEST_F(engine_test, a_good_card_is_one_run) {
    open(300);
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(card.asked, asked_list{"run 0"});
    EXPECT_EQ(copy.blocks_read, 300u);
    EXPECT_EQ(map().phase, rescue_phase::finished);
    EXPECT_EQ(map().blocks_with(area_status::copied), 300u);
    EXPECT_TRUE(image() == expected_image(300, {}));
    EXPECT_EQ(listener.phases, std::vector<rescue_phase>{rescue_phase::copying});
}

struct skipping_case {
    const char* name;
    std::uint64_t capacity;
    std::set<std::uint64_t> bad;
    asked_list runs;  // the runs of the copying phase, in order
};

class skipping : public engine_test, public ::testing::WithParamInterface<skipping_case> {};

// The copying phase reads the whole card in runs before any block is read on its own: a failed
// block and the stretch after it are skipped, the stretch doubling while runs fail at once and
// back to its first size once a block reads. Then the skipped blocks, each on its own; then the
// unreadable ones; the image ends with every good block.
TEST_P(skipping, runs_first_skipping_ahead_then_the_skipped_blocks_alone) {
    const skipping_case& c = GetParam();
    open(c.capacity);
    card.bad = c.bad;
    EXPECT_EQ(run(), std::nullopt);
    const asked_list runs(card.asked.begin(), card.asked.begin() + c.runs.size());
    EXPECT_EQ(runs, c.runs);
    for (std::size_t i = c.runs.size(); i < card.asked.size(); ++i) {
        EXPECT_EQ(card.asked[i].rfind("read ", 0), 0u) << "a run after the first phase: " << i;
    }
    EXPECT_EQ(listener.phases,
              (std::vector<rescue_phase>{rescue_phase::copying, rescue_phase::trimming,
                                         rescue_phase::retrying}));
    const std::vector<std::uint64_t> bad(c.bad.begin(), c.bad.end());
    EXPECT_EQ(with_status(map(), area_status::bad), bad);
    EXPECT_EQ(listener.unreadable, bad);
    EXPECT_EQ(map().blocks_with(area_status::copied), c.capacity - bad.size());
    EXPECT_TRUE(image() == expected_image(c.capacity, bad));
}

const skipping_case skipping_cases[] = {
    // 300 fails: it and 128 after it are skipped.
    {"one_bad_block", 1000, {300}, {"run 0", "run 429"}},
    // The next run fails at its first block: the skip doubles to 256 (at most 300, a hundredth).
    {"skip_doubles_when_the_next_run_fails_at_once",
     30000,
     {300, 429},
     {"run 0", "run 429", "run 686"}},
    // A block read in between: back to 128.
    {"skip_starts_again_after_a_good_block", 30000, {300, 430}, {"run 0", "run 429", "run 559"}},
    // A 21-block bad area: passed in one skip.
    {"a_21_block_area",
     1000,
     {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310,
      311, 312, 313, 314, 315, 316, 317, 318, 319, 320},
     {"run 0", "run 429"}},
    // Near the end the stretch stops at the card's end.
    {"stretch_cut_at_the_end", 400, {350}, {"run 0"}},
};

INSTANTIATE_TEST_SUITE_P(engine, skipping, ::testing::ValuesIn(skipping_cases),
                         harness::case_name());

// Any number of unreadable blocks: every other block of 10,000 bad, all of them kept.
TEST_F(engine_test, more_than_4096_unreadable_blocks_are_kept) {
    open(10000);
    for (std::uint64_t b = 1; b < 10000; b += 2) {
        card.bad.insert(b);
    }
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(map().blocks_with(area_status::bad), 5000u);
    EXPECT_EQ(map().blocks_with(area_status::copied), 5000u);
    EXPECT_EQ(map().phase, rescue_phase::finished);
}

// A block a run cannot give has had one try there, one alone when the skipped blocks are gone
// over, and two more when the unreadable blocks are retried: 4 in all. A skipped block that fails
// alone gets three more. A finished map's unreadable blocks get 4 more in the next run.
TEST_F(engine_test, four_tries_a_block_in_a_run_and_four_more_in_the_next) {
    open(200);
    card.bad = {50, 51};
    EXPECT_EQ(run(), std::nullopt);
    std::map<std::string, int> reads;
    for (const std::string& a : card.asked) {
        ++reads[a];
    }
    EXPECT_EQ(reads["read 50"], 3);
    EXPECT_EQ(reads["read 51"], 4);
    EXPECT_EQ(listener.unreadable, (std::vector<std::uint64_t>{50, 51}));
    EXPECT_EQ(listener.tries, (std::vector<int>{4, 4}));
    EXPECT_TRUE(copy.recovered.empty());

    open(200);
    card.bad = {51};
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(card.asked, (asked_list{"read 50", "read 51", "read 51", "read 51", "read 51"}));
    EXPECT_EQ(copy.recovered, std::vector<std::uint64_t>{50});
    EXPECT_EQ(listener.tries, std::vector<int>{4});
    EXPECT_EQ(with_status(map(), area_status::bad), std::vector<std::uint64_t>{51});
    EXPECT_TRUE(image() == expected_image(200, {51}));
}

// A block that reads on a later try is mended by running again.
TEST_F(engine_test, a_block_that_reads_later_is_mended_in_the_next_run) {
    open(100);
    card.flaky = {{40, 5}};
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(with_status(map(), area_status::bad), std::vector<std::uint64_t>{40});
    open(100);
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(copy.recovered, std::vector<std::uint64_t>{40});
    EXPECT_EQ(map().blocks_with(area_status::bad), 0u);
    EXPECT_TRUE(image() == expected_image(100, {}));
}

struct status_line_case {
    const char* name;
    rescue_phase phase;       // what the status line says
    area_status left;         // the status of blocks 25 to 99
    std::string first_asked;  // the first read the copy makes
};

class status_line_ahead : public engine_test,
                          public ::testing::WithParamInterface<status_line_case> {};

// A map whose status line names a later phase than its areas leave (as another tool may save it):
// the areas decide, and every block left is read.
TEST_P(status_line_ahead, the_areas_decide_what_is_left) {
    const status_line_case& c = GetParam();
    open(100);
    const std::string first = expected_image(25, {});
    ASSERT_EQ(store->write_blocks(0, 25, reinterpret_cast<const std::uint8_t*>(first.data()),
                                  area_status::copied),
              0);
    if (c.left != area_status::untried) {
        ASSERT_TRUE(store->mark_blocks(25, 75, c.left));
    }
    store->set_position(c.phase, c.phase == rescue_phase::finished ? 100 : 60);
    ASSERT_EQ(store->save().status, store::save_status::saved);
    open(100);
    EXPECT_FALSE(rescue_finished(map()));
    EXPECT_EQ(run(), std::nullopt);
    ASSERT_FALSE(card.asked.empty());
    EXPECT_EQ(card.asked.front(), c.first_asked);
    EXPECT_TRUE(rescue_finished(map()));
    EXPECT_EQ(map().blocks_with(area_status::copied), 100u);
    EXPECT_TRUE(image() == expected_image(100, {}));
}

const status_line_case status_line_cases[] = {
    {"finished_with_untried_blocks", rescue_phase::finished, area_status::untried, "run 25"},
    {"retrying_with_untried_blocks", rescue_phase::retrying, area_status::untried, "run 25"},
    {"trimming_with_untried_blocks", rescue_phase::trimming, area_status::untried, "run 25"},
    {"finished_with_skipped_blocks", rescue_phase::finished, area_status::untrimmed, "read 25"},
    {"retrying_with_unscraped_blocks", rescue_phase::retrying, area_status::unscraped, "read 25"},
};

INSTANTIATE_TEST_SUITE_P(engine, status_line_ahead, ::testing::ValuesIn(status_line_cases),
                         harness::case_name());

struct gone_case {
    const char* name;
    card_status failure;
    bool gone;
};

class silent_card : public engine_test, public ::testing::WithParamInterface<gone_case> {};

// Only a card that gives no answer at all is taken as gone: blocks that fail with an answer are
// the card's own faults and are passed, however many in a row. A copy stopped for a silent card
// resumes, the card back, to the image of a copy that never stopped.
TEST_P(silent_card, is_gone_only_without_any_answer) {
    const gone_case& c = GetParam();
    open(1000);
    for (std::uint64_t b = 300; b < 600; ++b) {
        card.bad.insert(b);
    }
    card.failure = c.failure;
    const std::optional<stop_reason> why = run();
    if (!c.gone) {
        EXPECT_EQ(why, std::nullopt);
        EXPECT_EQ(map().blocks_with(area_status::bad), 300u);
        return;
    }
    EXPECT_EQ(why, stop_reason::card_gone);
    // The blocks skipped in the first phase are gone over one by one: the eight silent ones are
    // marked unreadable, the rest still to be gone over.
    EXPECT_EQ(with_status(map(), area_status::bad), blocks(300, 300 + GONE_AFTER_SILENT_READS));
    EXPECT_EQ(copy.stop_block, 300u + GONE_AFTER_SILENT_READS - 1);
    EXPECT_EQ(map().phase, rescue_phase::trimming);
    card.bad.clear();
    open(1000);
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(map().blocks_with(area_status::copied), 1000u);
    EXPECT_TRUE(image() == expected_image(1000, {}));
}

const gone_case gone_cases[] = {
    {"crc_mismatch", card_status::crc_mismatch, false},
    {"r1_error", card_status::r1_error, false},
    {"error_token", card_status::error_token, false},
    {"token_timeout", card_status::token_timeout, false},
    {"no_response", card_status::no_response, true},
};

INSTANTIATE_TEST_SUITE_P(engine, silent_card, ::testing::ValuesIn(gone_cases),
                         harness::case_name());

struct interrupt_case {
    const char* name;
    std::uint64_t after_reads;  // Ctrl-C raised during this read
    rescue_phase phase;         // the phase the copy stops in
    std::uint64_t next;         // the block the map goes on from
};

class interrupted_copy : public engine_test,
                         public ::testing::WithParamInterface<interrupt_case> {};

// Ctrl-C stops the copy after the block being read: the map names the block after it, in its
// phase, and a resumed copy ends with the image of one that never stopped.
TEST_P(interrupted_copy, names_the_block_it_goes_on_from_in_every_phase) {
    const interrupt_case& c = GetParam();
    open(600);
    card.bad = {100};
    card.flaky = {{101, 1}};
    card.interrupt_after_reads = c.after_reads;
    EXPECT_EQ(run(), stop_reason::interrupted);
    EXPECT_EQ(map().phase, c.phase);
    EXPECT_EQ(map().current_block, c.next);
    EXPECT_EQ(copy.stop_block, c.next);

    card.interrupt_after_reads = UINT64_MAX;
    open(600);
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(with_status(map(), area_status::bad), std::vector<std::uint64_t>{100});
    EXPECT_TRUE(image() == expected_image(600, {100}));
}

// Reads: blocks 0-100 in the first run (100 fails), 229-599 in the second (371 reads: 472 in all),
// then 100, 101 (fails once), 102 ... 228 alone (129 reads: 601), then 100 three times more.
const interrupt_case interrupt_cases[] = {
    {"copying", 50, rescue_phase::copying, 50},
    {"copying_second_run", 200, rescue_phase::copying, 328},
    {"trimming", 480, rescue_phase::trimming, 108},
    {"retrying", 602, rescue_phase::retrying, 101},
};

INSTANTIATE_TEST_SUITE_P(engine, interrupted_copy, ::testing::ValuesIn(interrupt_cases),
                         harness::case_name());

// A file size limit stands in for a full disk: the block whose write failed is not in the map,
// and the map saved after the stop resumes to the whole image.
TEST_F(engine_test, a_failed_write_leaves_the_block_to_the_resumed_copy) {
    open(600);
    card.bad = {100};
    rlimit usual{};
    getrlimit(RLIMIT_FSIZE, &usual);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{250 * 512 + 100, usual.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limited);
    const std::optional<stop_reason> why = run();
    setrlimit(RLIMIT_FSIZE, &usual);
    EXPECT_EQ(why, stop_reason::write_failed);
    EXPECT_EQ(copy.write_error, EFBIG);
    EXPECT_EQ(copy.stop_block, 250u);
    EXPECT_EQ(map().current_block, 250u);
    EXPECT_EQ(map().block_status(250), area_status::untried);
    EXPECT_EQ(map().block_status(100), area_status::untrimmed);

    open(600);
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(image() == expected_image(600, {100}));
}

}  // namespace
