#include "console/image_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x30, 0x38, 0x47,
                              0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x2A, 0x7F};

std::string text_of(const image_map& map) {
    std::FILE* f = std::tmpfile();
    EXPECT_TRUE(map_write(f, map));
    std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
}

// Parses text; the reason goes to why.
bool parse(const std::string& text, image_map* map, std::string* why) {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    char reason[128] = "";
    const bool ok = map_parse(f, map, reason, sizeof reason);
    std::fclose(f);
    *why = reason;
    return ok;
}

struct map_test : ::testing::Test {
    std::unique_ptr<image_map> map = std::make_unique<image_map>();
    std::unique_ptr<image_map> back = std::make_unique<image_map>();
};

TEST_F(map_test, what_is_written_reads_back_the_same) {
    const struct {
        map_phase phase;
        std::uint64_t capacity, next;
        std::vector<std::uint64_t> unreadable;
    } cases[] = {
        {map_phase::copy, 15523840, 0, {}},
        {map_phase::copy, 8388610, 8388600, {0, 17, 8388599}},
        {map_phase::retry, 1000, 18, {17, 18, 999}},
        {map_phase::done, 1, 1, {0}},
    };
    for (const auto& c : cases) {
        map_start(map.get(), CID, c.capacity);
        map->phase = c.phase;
        map->next = c.next;
        for (std::uint64_t b : c.unreadable) {
            ASSERT_TRUE(map_add_unreadable(map.get(), b));
        }
        const std::string text = text_of(*map);
        std::string why;
        ASSERT_TRUE(parse(text, back.get(), &why)) << why << "\n" << text;
        EXPECT_EQ(0, std::memcmp(back->cid, CID, 16));
        EXPECT_EQ(back->capacity_blocks, c.capacity);
        EXPECT_EQ(back->phase, c.phase);
        EXPECT_EQ(back->next, c.next);
        EXPECT_EQ(
            std::vector<std::uint64_t>(back->unreadable, back->unreadable + back->unreadable_count),
            c.unreadable);
        // Written again it is the same text: nothing is lost or reworded.
        EXPECT_EQ(text_of(*back), text);
    }
}

TEST_F(map_test, the_text_names_the_card_and_the_progress) {
    map_start(map.get(), CID, 2048);
    map->next = 100;
    map_add_unreadable(map.get(), 42);
    const std::string text = text_of(*map);
    EXPECT_NE(text.find("\ncid 03534453553038478012345678012A7F\n"), std::string::npos);
    EXPECT_NE(text.find("\ncapacity 2048\n"), std::string::npos);
    EXPECT_NE(text.find("\nphase copy\nnext 100\nunreadable 1\n42\nend\n"), std::string::npos);
}

TEST_F(map_test, a_damaged_map_is_refused_with_the_line_at_fault) {
    map_start(map.get(), CID, 2048);
    map->next = 100;
    map_add_unreadable(map.get(), 42);
    map_add_unreadable(map.get(), 50);
    const std::string good = text_of(*map);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "ends before the first line"},
        {replaced("mmcread-image-map 1", "mmcread-image-map 2"), "line 3:"},
        {replaced("cid 0353", "cid 0Z53"), "line 4: expected \"cid\""},
        {replaced("cid 0353", "cid 353"), "line 4: expected \"cid\""},
        {replaced("capacity 2048", "capacity 0"), "line 5:"},
        {replaced("capacity 2048", "capacity 99999999999999999999999"), "line 5:"},
        {replaced("phase copy", "phase copied"), "line 6:"},
        {replaced("next 100", "next 2049"), "line 7:"},
        {replaced("next 100", "next -1"), "line 7:"},
        {replaced("unreadable 2", "unreadable 3"), "line 11: expected an unreadable"},
        {replaced("unreadable 2", "unreadable 4097"), "line 8:"},
        {replaced("42\n50\n", "50\n42\n"), "line 10:"},
        {replaced("42\n50\n", "42\n42\n"), "line 10:"},
        {replaced("42\n50\n", "42\n100\n"), "line 10:"},  // copy phase: past next
        {replaced("end\n", "end"), "line 11: line too long or cut short"},
        {good.substr(0, good.size() - 8), "line 9: line too long or cut short"},
        {good.substr(0, good.size() - 7), "ends before the unreadable block line"},
        {good + "51\n", "line 12: text after"},
        {replaced("next 100", "next 100" + std::string(100, '0')), "line 7: line too long"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(parse(c.text, back.get(), &why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why << "\n" << c.text;
    }
    // Past next is fine once the copy is past every block.
    std::string why;
    EXPECT_TRUE(
        parse(replaced("42\n50\n", "42\n100\n").replace(good.find("phase copy"), 10, "phase retry"),
              back.get(), &why))
        << why;
}

TEST_F(map_test, the_unreadable_list_stays_ascending_and_bounded) {
    map_start(map.get(), CID, 1u << 20);
    for (std::uint64_t b : {9, 3, 7, 3, 1}) {
        EXPECT_TRUE(map_add_unreadable(map.get(), b));
    }
    EXPECT_EQ(std::vector<std::uint64_t>(map->unreadable, map->unreadable + map->unreadable_count),
              (std::vector<std::uint64_t>{1, 3, 7, 9}));
    map_remove_unreadable(map.get(), 3);
    map_remove_unreadable(map.get(), 4);
    EXPECT_TRUE(map_is_unreadable(*map, 7));
    EXPECT_FALSE(map_is_unreadable(*map, 3));
    EXPECT_EQ(map->unreadable_count, 3u);

    map_start(map.get(), CID, 1u << 20);
    for (std::uint64_t b = 0; b < MAP_MAX_UNREADABLE; ++b) {
        ASSERT_TRUE(map_add_unreadable(map.get(), b * 2));
    }
    EXPECT_FALSE(map_add_unreadable(map.get(), 1));
    EXPECT_TRUE(map_add_unreadable(map.get(), 2)) << "already listed";
    EXPECT_EQ(map->unreadable_count, MAP_MAX_UNREADABLE);
}

}  // namespace
