#include "console/image_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/session.h"
#include "testing/scratch_folder.h"

namespace {

const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x30, 0x38, 0x47,
                              0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x2A, 0x7F};

// A card of good blocks but the bad ones, which fail every read the same way, in a run or alone.
struct stand_in_card {
    std::set<std::uint64_t> bad;
    card_status failure = card_status::crc_mismatch;
    std::uint64_t run_at = 0;
    std::vector<std::uint64_t> read_alone;  // the blocks read on their own, in order
};
stand_in_card card;

card_result outcome(card_status status) {
    card_result result{};
    result.status = status;
    return result;
}

card_result read_of(std::uint8_t* buffer, std::uint64_t block) {
    if (card.bad.count(block) != 0) {
        return outcome(card.failure);
    }
    std::memset(buffer, static_cast<int>(block & 0xFF), BLOCK_BYTES);
    return outcome(card_status::ok);
}

const card_reads STAND_IN = {
    [](std::uint8_t* buffer, std::uint64_t block, bool) {
        card.read_alone.push_back(block);
        return read_of(buffer, block);
    },
    [](card_bus&, bool, std::uint64_t block) {
        card.run_at = block;
        return outcome(card_status::ok);
    },
    [](card_bus&, std::uint8_t* buffer) { return read_of(buffer, card.run_at++); },
    [](card_bus&) { return true; },
};

struct recording_listener final : copy_listener {
    std::vector<std::uint64_t> next_when_done;  // the map's next at every block_done
    std::vector<std::uint64_t> unreadable;
    std::vector<int> tries;

    void block_done(const image_copy& copy) override { next_when_done.push_back(copy.map->next); }
    void block_unreadable(std::uint64_t block, const tried_block& got) override {
        unreadable.push_back(block);
        tries.push_back(got.tries);
    }
};

std::vector<std::uint64_t> listed(const image_map& map) {
    return {map.unreadable, map.unreadable + map.unreadable_count};
}

std::vector<std::uint64_t> blocks(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> list;
    for (std::uint64_t b = from; b < to; ++b) {
        list.push_back(b);
    }
    return list;
}

struct engine_test : ::testing::Test {
    harness::scratch_folder folder;
    std::string image_path = (folder / "img").string();
    std::string map_path = (folder / "img.map").string();
    std::string tmp_path = (folder / "img.map.tmp").string();
    std::unique_ptr<image_map> map = std::make_unique<image_map>();
    recording_listener listener;
    image_copy copy{};

    void SetUp() override {
        card = stand_in_card{};
        copy.card = STAND_IN;
        copy.listener = &listener;
        copy.image = std::fopen(image_path.c_str(), "w+b");
        ASSERT_NE(copy.image, nullptr);
        std::setvbuf(copy.image, nullptr, _IONBF, 0);
        copy.map = map.get();
        copy.map_path = map_path.c_str();
        copy.tmp_path = tmp_path.c_str();
        copy.block_addressing = true;
    }
    void TearDown() override { std::fclose(copy.image); }
};

// Every other block unreadable: never eight in a row, so only the map's list can end the copy,
// at the first block it has no room for, that block not yet in the image.
TEST_F(engine_test, a_full_list_stops_the_copy_at_the_block_it_cannot_hold) {
    constexpr std::uint64_t capacity = 2 * MAP_MAX_UNREADABLE + 2;
    map_start(map.get(), CID, capacity);
    for (std::uint64_t b = 0; b < capacity; b += 2) {
        card.bad.insert(b);
    }
    const std::uint64_t first_left_out = 2 * MAP_MAX_UNREADABLE;

    EXPECT_EQ(copy_image(copy, false), stop_reason::list_full);
    EXPECT_EQ(copy.stop_block, first_left_out);
    EXPECT_EQ(map->next, first_left_out);
    EXPECT_EQ(map->unreadable_count, MAP_MAX_UNREADABLE);
    EXPECT_EQ(map->unreadable[MAP_MAX_UNREADABLE - 1], first_left_out - 2);
    EXPECT_EQ(copy.blocks_read, first_left_out);
    ASSERT_FALSE(listener.unreadable.empty());
    EXPECT_EQ(listener.unreadable.back(), first_left_out);
    EXPECT_EQ(listener.next_when_done, blocks(1, first_left_out + 1));
}

// A block a run cannot give has had one try there and gets three more alone; when the listed
// blocks are tried again, it gets four more.
TEST_F(engine_test, a_block_has_four_tries_in_the_copy_and_four_more_when_retried) {
    map_start(map.get(), CID, 6);
    card.bad = {2};

    EXPECT_EQ(copy_image(copy, true), std::nullopt);
    EXPECT_EQ(card.read_alone, std::vector<std::uint64_t>(3 + 4, 2));
    EXPECT_EQ(listener.unreadable, (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(listener.tries, (std::vector<int>{4, 4}));
    EXPECT_EQ(listener.next_when_done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 3}));
    EXPECT_EQ(map->phase, map_phase::done);
    EXPECT_EQ(map->next, 6u);
    EXPECT_EQ(listed(*map), std::vector<std::uint64_t>{2});
}

// Listed blocks are often neighbours: in the retry phase a run of them that answer wrongly is
// tried to its end, and only a card that gives no answer at all is taken as gone.
TEST_F(engine_test, retrying_stops_only_for_a_silent_card) {
    using s = card_status;
    const struct {
        card_status failure;
        bool gone;
    } cases[] = {
        {s::crc_mismatch, false},  {s::r1_error, false},   {s::error_token, false},
        {s::token_timeout, false}, {s::no_response, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        card = stand_in_card{};
        listener = recording_listener{};
        map_start(map.get(), CID, 40);
        map->phase = map_phase::retry;
        for (std::uint64_t b = 10; b < 20; ++b) {
            map_add_unreadable(map.get(), b);
            card.bad.insert(b);
        }
        card.failure = c.failure;

        const std::optional<stop_reason> why = copy_image(copy, false);
        if (c.gone) {
            const std::uint64_t last = 10 + GONE_AFTER_UNREADABLE - 1;
            EXPECT_EQ(why, stop_reason::card_gone);
            EXPECT_EQ(copy.stop_block, last);
            EXPECT_EQ(map->next, last + 1);
            EXPECT_EQ(listener.unreadable, blocks(10, last + 1));
        } else {
            EXPECT_EQ(why, std::nullopt);
            EXPECT_EQ(map->phase, map_phase::done);
            EXPECT_EQ(listener.unreadable, blocks(10, 20));
        }
        EXPECT_EQ(listed(*map), blocks(10, 20));
    }
}

// The zeros of an unreadable block that do not reach the image: the map saved after the stop
// must still be one a resumed copy can take up.
TEST_F(engine_test, a_failed_write_leaves_a_map_that_a_resumed_copy_takes) {
    map_start(map.get(), CID, 6);
    card.bad = {0};
    std::fclose(copy.image);
    std::FILE* created = std::fopen(image_path.c_str(), "wb");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    // Each block reaches the system at once, so the file descriptor's mode is what fails it.
    copy.image = std::fopen(image_path.c_str(), "rb");
    ASSERT_NE(copy.image, nullptr);
    std::setvbuf(copy.image, nullptr, _IONBF, 0);

    EXPECT_EQ(copy_image(copy, false), stop_reason::write_failed);
    EXPECT_NE(copy.write_error, 0);
    EXPECT_EQ(map->next, 0u);
    EXPECT_EQ(map_save(*map, copy.image, tmp_path.c_str(), map_path.c_str()).status,
              map_save_status::saved);
    std::FILE* saved = std::fopen(map_path.c_str(), "rb");
    ASSERT_NE(saved, nullptr);
    auto back = std::make_unique<image_map>();
    char why[128] = "";
    EXPECT_TRUE(map_parse(saved, back.get(), why, sizeof why)) << why;
    std::fclose(saved);
}

}  // namespace
