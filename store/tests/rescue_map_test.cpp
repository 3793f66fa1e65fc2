#include "store/rescue_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

using store::area_status;

const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x30, 0x32, 0x47,
                              0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x2A, 0x01};

store::rescue_map map_of(std::uint64_t blocks) {
    store::card_identity card{};
    card.type = "SDHC/SDXC";
    std::copy(std::begin(CID), std::end(CID), card.cid);
    card.capacity_blocks = blocks;
    return store::rescue_map(card);
}

// The areas as "first+count:status" in blocks, for comparison.
std::string areas_text(const store::rescue_map& map) {
    std::string text;
    for (const store::area& a : map.areas()) {
        text += (text.empty() ? "" : " ") + std::to_string(a.pos / 512) + "+" +
                std::to_string(a.size / 512) + ":" + static_cast<char>(a.status);
    }
    return text;
}

struct marking_case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, area_status>> marks;  // on 100 blocks
    std::string areas;
};

class marking : public ::testing::TestWithParam<marking_case> {};

TEST_P(marking, splits_and_merges_areas) {
    const marking_case& c = GetParam();
    store::rescue_map map = map_of(100);
    for (const auto& [first, count, status] : c.marks) {
        map.set_blocks(first, count, status);
    }
    EXPECT_EQ(areas_text(map), c.areas);
    std::uint64_t covered = 0;
    std::map<area_status, std::uint64_t> counted;
    for (const store::area& a : map.areas()) {
        EXPECT_EQ(a.pos, covered) << "contiguous";
        covered += a.size;
        counted[a.status] += a.size / 512;
    }
    EXPECT_EQ(covered, 100u * 512);
    // The counts kept as the areas change are those of the areas.
    for (const area_status s : {area_status::untried, area_status::untrimmed,
                                area_status::unscraped, area_status::bad, area_status::copied}) {
        EXPECT_EQ(map.blocks_with(s), counted[s]) << static_cast<char>(s);
    }
}

const marking_case marking_cases[] = {
    {"fresh_map_is_one_untried_area", {}, "0+100:?"},
    {"copied_prefix", {{0, 40, area_status::copied}}, "0+40:+ 40+60:?"},
    {"neighbours_of_one_status_merge",
     {{0, 40, area_status::copied}, {40, 20, area_status::copied}},
     "0+60:+ 60+40:?"},
    {"a_bad_block_splits_an_area",
     {{0, 100, area_status::copied}, {50, 1, area_status::bad}},
     "0+50:+ 50+1:- 51+49:+"},
    {"mended_block_joins_its_neighbours",
     {{0, 100, area_status::copied}, {50, 1, area_status::bad}, {50, 1, area_status::copied}},
     "0+100:+"},
    {"mark_spanning_several_areas",
     {{10, 5, area_status::bad}, {20, 5, area_status::copied}, {5, 30, area_status::untrimmed}},
     "0+5:? 5+30:* 35+65:?"},
    {"last_block", {{99, 1, area_status::bad}}, "0+99:? 99+1:-"},
    {"past_the_end_is_cut_to_the_card", {{90, 50, area_status::copied}}, "0+90:? 90+10:+"},
    {"beyond_the_card_changes_nothing", {{100, 5, area_status::copied}}, "0+100:?"},
};

INSTANTIATE_TEST_SUITE_P(areas, marking, ::testing::ValuesIn(marking_cases), harness::case_name());

TEST(rescue_map, finds_runs_and_counts_blocks) {
    store::rescue_map map = map_of(100);
    map.set_blocks(0, 30, area_status::copied);
    map.set_blocks(30, 10, area_status::untrimmed);
    map.set_blocks(45, 2, area_status::bad);
    ASSERT_TRUE(map.find(area_status::untrimmed, 0));
    EXPECT_EQ(map.find(area_status::untrimmed, 0)->first, 30u);
    EXPECT_EQ(map.find(area_status::untrimmed, 0)->count, 10u);
    EXPECT_EQ(map.find(area_status::untrimmed, 35)->first, 35u);
    EXPECT_EQ(map.find(area_status::untrimmed, 35)->count, 5u);
    EXPECT_FALSE(map.find(area_status::untrimmed, 40));
    EXPECT_EQ(map.find(area_status::untried, 0)->first, 40u);
    EXPECT_EQ(map.blocks_with(area_status::copied), 30u);
    EXPECT_EQ(map.blocks_with(area_status::bad), 2u);
    EXPECT_EQ(map.blocks_with(area_status::untried), 100u - 30 - 10 - 2);
    EXPECT_EQ(map.block_status(46), area_status::bad);
    EXPECT_EQ(map.block_status(47), area_status::untried);
    EXPECT_EQ(map.block_status(0), area_status::copied);
    EXPECT_EQ(map.block_status(99), area_status::untried);
}

std::string written(const store::rescue_map& map) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    EXPECT_TRUE(store::write_map(f, map, "0.1.0"));
    std::fclose(f);
    std::string result(text, size);
    std::free(text);
    return result;
}

store::parsed_map read_text(const std::string& text) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    store::parsed_map got = store::read_map(f);
    std::fclose(f);
    return got;
}

// ddrescuelog reads the map, and its sizes are the map's.
TEST(rescue_map, ddrescuelog_reads_what_is_written) {
    store::rescue_map map = map_of(2048);
    map.set_blocks(0, 1000, area_status::copied);
    map.set_blocks(300, 21, area_status::bad);
    map.set_blocks(1000, 48, area_status::untrimmed);
    map.set_blocks(1100, 900, area_status::copied);
    map.phase = store::rescue_phase::trimming;
    map.current_block = 1000;
    const harness::scratch_folder folder;
    const std::string path = (folder / "img.map").string();
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(store::write_map(f, map, "0.1.0"));
        std::fclose(f);
    }
    const harness::program_run run = harness::run_program({DDRESCUELOG, "-t", path}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    auto line_of = [&](const char* label) {
        const std::size_t at = run.out.find(label);
        return at == std::string::npos ? std::string()
                                       : run.out.substr(at, run.out.find('\n', at) - at);
    };
    EXPECT_NE(line_of("rescued:").find(std::to_string((1000 - 21 + 900) * 512) + " B"),
              std::string::npos)
        << run.out;
    EXPECT_NE(line_of("bad-sector:").find(std::to_string(21 * 512) + " B"), std::string::npos)
        << run.out;
    EXPECT_NE(line_of("non-trimmed:").find(std::to_string(48 * 512) + " B"), std::string::npos)
        << run.out;
    EXPECT_NE(line_of("non-tried:").find(std::to_string((52 + 48) * 512) + " B"), std::string::npos)
        << run.out;
    EXPECT_NE(line_of("current status:").find("trimming"), std::string::npos) << run.out;
}

// Any number of unreadable blocks: every other block of 10,000 bad is 5,000 areas and back.
TEST(rescue_map, keeps_any_number_of_areas_across_a_write_and_a_read) {
    store::rescue_map map = map_of(10000);
    map.set_blocks(0, 10000, area_status::copied);
    for (std::uint64_t b = 0; b < 10000; b += 2) {
        map.set_blocks(b, 1, area_status::bad);
    }
    map.phase = store::rescue_phase::retrying;
    map.current_block = 1234;
    map.pass = 3;
    const store::parsed_map back = read_text(written(map));
    ASSERT_TRUE(back.map) << back.error;
    EXPECT_EQ(back.map->blocks_with(area_status::bad), 5000u);
    EXPECT_EQ(areas_text(*back.map), areas_text(map));
    EXPECT_EQ(back.map->card().type, "SDHC/SDXC");
    EXPECT_TRUE(std::equal(std::begin(CID), std::end(CID), back.map->card().cid));
    EXPECT_EQ(back.map->card().capacity_blocks, 10000u);
    EXPECT_EQ(back.map->phase, store::rescue_phase::retrying);
    EXPECT_EQ(back.map->current_block, 1234u);
    EXPECT_EQ(back.map->pass, 3);
}

struct round_trip_case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t copied;  // blocks 0 to copied - 1
    std::vector<std::uint64_t> bad;
    store::rescue_phase phase;
    std::uint64_t current;
};

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

// What is written reads back the same, and written again is the same text: nothing is lost or
// reworded, from a card of one block to one past 4 GiB.
TEST_P(round_trip, reads_back_the_same) {
    const round_trip_case& c = GetParam();
    store::card_identity card = map_of(c.capacity).card();
    // Past 4 GiB only block numbers reach.
    card.block_addressing = c.capacity > 8388608;
    store::rescue_map map(card);
    map.set_blocks(0, c.copied, area_status::copied);
    for (const std::uint64_t b : c.bad) {
        map.set_blocks(b, 1, area_status::bad);
    }
    map.phase = c.phase;
    map.current_block = c.current;
    const std::string text = written(map);
    const store::parsed_map back = read_text(text);
    ASSERT_TRUE(back.map) << back.error << "\n" << text;
    EXPECT_EQ(areas_text(*back.map), areas_text(map));
    EXPECT_EQ(back.map->phase, c.phase);
    EXPECT_EQ(back.map->current_block, c.current);
    EXPECT_EQ(back.map->card().capacity_blocks, c.capacity);
    EXPECT_TRUE(back.addressing_known);
    EXPECT_EQ(back.map->card().block_addressing, card.block_addressing);
    EXPECT_EQ(written(*back.map), text);
}

const round_trip_case round_trip_cases[] = {
    {"nothing_copied_yet", 15523840, 0, {}, store::rescue_phase::copying, 0},
    {"past_4_gib", 8388610, 8388600, {0, 17, 8388599}, store::rescue_phase::copying, 8388600},
    {"retrying", 1000, 1000, {17, 18, 999}, store::rescue_phase::retrying, 18},
    {"one_block_unreadable", 1, 1, {0}, store::rescue_phase::finished, 1},
};

INSTANTIATE_TEST_SUITE_P(maps, round_trip, ::testing::ValuesIn(round_trip_cases),
                         harness::case_name());

// The heading names the card and the program; the status line the phase and where it is.
TEST(rescue_map, the_text_names_the_card_and_the_progress) {
    store::rescue_map map = map_of(2048);
    map.set_blocks(0, 100, area_status::copied);
    map.set_blocks(42, 1, area_status::bad);
    map.current_block = 100;
    const std::string text = written(map);
    EXPECT_NE(text.find("\n# mmcread: 0.1.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# card: SDHC/SDXC\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# cid: 0353445355303247801234567801"
                        "2A01\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n# capacity: 2048 blocks\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# addressing: byte addresses\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n0x0000C800     ?               1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n0x00005400  0x00000200  -\n"), std::string::npos) << text;
}

struct refused_case {
    const char* name;
    std::string text;
    std::string error;
};

std::string ours(const std::string& status_and_areas) {
    return "# card: MMC\n# cid: 0353445355303247801234567801AA01\n# capacity: 4 blocks\n" +
           status_and_areas;
}

const std::string CID_LINE = "line 4: expected \"cid\" and 32 hexadecimal digits";
const std::string CAPACITY_LINE = "line 5: expected \"capacity\" and a number of blocks";
const std::string NEXT_LINE = "line 7: expected \"next\" and a block number within the card";
const std::string BLOCK_LINE =
    std::string("expected an unreadable block's number, ascending, of a block copied");

// A map of the earlier format: an SDHC card of 2048 blocks copied up to block 100, blocks 42 and
// 50 unreadable; replace_from, when given, replaced by replace_to.
std::string old_map(const std::string& replace_from = "", const std::string& replace_to = "") {
    std::string text = "# Map of an image made by mmcread's image command; see mmcread(1).\n"
                       "# Block N of the card is at byte N x 512 of the image.\n"
                       "mmcread-image-map 1\ncid 0353445355303847801234567801"
                       "2A7F\ncapacity 2048\nphase copy\n"
                       "next 100\nunreadable 2\n42\n50\nend\n";
    if (!replace_from.empty()) {
        text.replace(text.find(replace_from), replace_from.size(), replace_to);
    }
    return text;
}

class refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused, map_is_not_used) {
    const refused_case& c = GetParam();
    const store::parsed_map got = read_text(c.text);
    EXPECT_FALSE(got.map);
    EXPECT_EQ(got.error, c.error);
}

const refused_case refused_cases[] = {
    {"empty", "", "ends before its status line"},
    {"ddrescue_map_of_another_program",
     "# Mapfile. Created by GNU ddrescue\n0x0 + 1\n0x0 0x800 +\n",
     "line 2: no card in its heading (\"# card:\", \"# cid:\" and \"# capacity:\" lines): not a "
     "map "
     "of this program"},
    {"unknown_addressing", "# addressing: sectors\n" + ours("0x0 ? 1\n0x0 0x800 +\n"),
     "its \"# addressing:\" line names neither block numbers nor byte addresses"},
    {"bad_status_line", ours("0x0 x 1\n0x0 0x800 +\n"),
     "line 4: expected the status line: position, status, pass"},
    {"current_position_beyond_the_card", ours("0x1000 ? 1\n0x0 0x800 +\n"),
     "line 4: the current position is beyond the card"},
    {"gap_between_areas", ours("0x0 ? 1\n0x0 0x200 +\n0x400 0x400 ?\n"),
     "line 6: areas must follow one another in whole blocks from 0 to the card's end"},
    {"area_not_whole_blocks", ours("0x0 ? 1\n0x0 0x100 +\n0x100 0x700 ?\n"),
     "line 5: areas must follow one another in whole blocks from 0 to the card's end"},
    {"area_past_the_end", ours("0x0 ? 1\n0x0 0x1000 +\n"),
     "line 5: areas must follow one another in whole blocks from 0 to the card's end"},
    {"areas_short_of_the_end", ours("0x0 ? 1\n0x0 0x600 +\n"),
     "line 5: the areas end before the card's end"},
    {"unknown_area_status", ours("0x0 ? 1\n0x0 0x800 x\n"),
     "line 5: expected an area: position, size, status"},
    {"number_overflows", ours("0x0 ? 1\n0x0 0x10000000000000000 +\n"),
     "line 5: expected an area: position, size, status"},
    {"torn_last_line", ours("0x0 ? 1\n0x0 0x800 +"), "line 5: line too long or cut short"},
    {"old_format_another_version", old_map("mmcread-image-map 1", "mmcread-image-map 2"),
     "line 3: no card in its heading (\"# card:\", \"# cid:\" and \"# capacity:\" lines): not a "
     "map of this program"},
    {"old_format_cid_not_hex", old_map("cid 0353", "cid 0Z53"), CID_LINE},
    {"old_format_cid_short", old_map("cid 0353", "cid 353"), CID_LINE},
    {"old_format_capacity_zero", old_map("capacity 2048", "capacity 0"), CAPACITY_LINE},
    {"old_format_capacity_overflows", old_map("capacity 2048", "capacity 99999999999999999999999"),
     CAPACITY_LINE},
    {"old_format_unknown_phase", old_map("phase copy", "phase copied"),
     "line 6: expected \"phase\" and copy, retry or done"},
    {"old_format_next_beyond_the_card", old_map("next 100", "next 2049"), NEXT_LINE},
    {"old_format_next_negative", old_map("next 100", "next -1"), NEXT_LINE},
    {"old_format_fewer_blocks_than_counted", old_map("unreadable 2", "unreadable 3"),
     "line 11: " + BLOCK_LINE},
    {"old_format_more_blocks_than_the_card", old_map("unreadable 2", "unreadable 4097"),
     "line 8: expected \"unreadable\" and a count of blocks"},
    {"old_format_blocks_descending", old_map("42\n50\n", "50\n42\n"), "line 10: " + BLOCK_LINE},
    {"old_format_block_repeated", old_map("42\n50\n", "42\n42\n"), "line 10: " + BLOCK_LINE},
    {"old_format_torn_end", old_map("end\n", "end"), "line 11: expected \"end\""},
    {"old_format_torn_block_line", old_map().substr(0, old_map().size() - 8),
     "line 9: " + BLOCK_LINE},
    {"old_format_text_after_end", old_map() + "51\n", "line 12: text after \"end\""},
    {"old_format_line_too_long", old_map("next 100", "next 100" + std::string(300, '0')),
     NEXT_LINE},
    {"old_format_block_not_copied",
     "mmcread-image-map 1\ncid 0353445355303247801234567801AA01\ncapacity 4\nphase copy\nnext "
     "2\nunreadable 1\n3\nend\n",
     "line 7: expected an unreadable block's number, ascending, of a block copied"},
};

INSTANTIATE_TEST_SUITE_P(maps, refused, ::testing::ValuesIn(refused_cases), harness::case_name());

struct old_format_case {
    const char* name;
    const char* phase;
    const char* next;
    store::rescue_phase expected_phase;
    std::string areas;
};

class old_format : public ::testing::TestWithParam<old_format_case> {};

// Maps of the earlier format are on users' disks: they resume as the same copy.
TEST_P(old_format, becomes_areas) {
    const old_format_case& c = GetParam();
    const std::string text = std::string("# Map of an image made by mmcread's image command.\n"
                                         "mmcread-image-map 1\n"
                                         "cid 0353445355303247801234567801AA01\n"
                                         "capacity 10\n"
                                         "phase ") +
                             c.phase + "\nnext " + c.next + "\nunreadable 2\n1\n4\nend\n";
    const store::parsed_map got = read_text(text);
    ASSERT_TRUE(got.map) << got.error;
    EXPECT_EQ(areas_text(*got.map), c.areas);
    EXPECT_EQ(got.map->phase, c.expected_phase);
    EXPECT_EQ(got.map->card().capacity_blocks, 10u);
    EXPECT_EQ(got.map->card().cid[15], 0x01);
}

const old_format_case old_format_cases[] = {
    {"copy_phase", "copy", "6", store::rescue_phase::copying,
     "0+1:+ 1+1:- 2+2:+ 4+1:- 5+1:+ 6+4:?"},
    {"retry_phase", "retry", "2", store::rescue_phase::retrying, "0+1:+ 1+1:- 2+2:+ 4+1:- 5+5:+"},
    {"done", "done", "10", store::rescue_phase::finished, "0+1:+ 1+1:- 2+2:+ 4+1:- 5+5:+"},
};

INSTANTIATE_TEST_SUITE_P(maps, old_format, ::testing::ValuesIn(old_format_cases),
                         harness::case_name());

}  // namespace

namespace {

// A map GNU ddrescuelog wrote holding every status: a card of 100 blocks made all untried, then
// its types changed in domains of their own: blocks 0-19 copied, 20-29 non-trimmed, 30-39
// non-scraped, 40-44 bad, the rest untried. Its text, or empty with the failure said.
std::string map_by_ddrescuelog(const harness::scratch_folder& folder) {
    const std::string first = (folder / "m0.map").string();
    harness::program_run run = harness::run_program({DDRESCUELOG, "-s", "100s", "-c+?", first}, "");
    EXPECT_EQ(run.status, 0) << run.err;
    std::string text = harness::read_whole_file(first);
    const struct {
        const char* change;
        const char* from;
        const char* size;
    } steps[] = {
        {"?,+", "0s", "20s"}, {"?,*", "20s", "10s"}, {"?,/", "30s", "10s"}, {"?,-", "40s", "5s"}};
    for (const auto& step : steps) {
        const std::string in = (folder / "in.map").string();
        std::ofstream(in, std::ios::trunc) << text;
        run = harness::run_program(
            {DDRESCUELOG, "-a", step.change, "-i", step.from, "-s", step.size, in}, "");
        EXPECT_EQ(run.status, 0) << run.err;
        text = run.out;
    }
    return text;
}

struct ddrescue_phase_case {
    const char* name;
    char status;  // the status line's, as ddrescue writes it for its phases
    store::rescue_phase phase;
    const char* ddrescuelog_words;  // what ddrescuelog -t calls it
};

const ddrescue_phase_case ddrescue_phase_cases[] = {
    {"copying", '?', store::rescue_phase::copying, "copying"},
    {"trimming", '*', store::rescue_phase::trimming, "trimming"},
    {"scraping", '/', store::rescue_phase::trimming, "scraping"},
    {"retrying", '-', store::rescue_phase::retrying, "retrying"},
    {"filling", 'F', store::rescue_phase::copying, "filling"},
    {"generating", 'G', store::rescue_phase::copying, "generating"},
    {"finished", '+', store::rescue_phase::finished, "finished"},
};

class ddrescue_map : public ::testing::TestWithParam<ddrescue_phase_case> {};

// A map of GNU ddrescue's own tools, with this program's heading put before it and its status line
// naming each phase in turn: every status reads, the counts are those ddrescuelog finds in it.
TEST_P(ddrescue_map, reads_every_status_as_ddrescuelog_counts_it) {
    const ddrescue_phase_case& c = GetParam();
    const harness::scratch_folder folder;
    std::string text = map_by_ddrescuelog(folder);
    const std::string status_line = "0x00000000     ?               1\n";
    const std::size_t at = text.find(status_line);
    ASSERT_NE(at, std::string::npos) << text;
    text[at + 15] = c.status;
    text =
        "# card: SD v2\n# cid: 0353445355303247801234567801AA01\n# capacity: 100 blocks\n" + text;
    const std::string path = (folder / "ours.map").string();
    std::ofstream(path, std::ios::trunc) << text;

    const store::parsed_map got = read_text(text);
    ASSERT_TRUE(got.map) << got.error << "\n" << text;
    EXPECT_EQ(got.map->phase, c.phase);
    const harness::program_run shown = harness::run_program({DDRESCUELOG, "-t", path}, "");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("current status: " + std::string(c.ddrescuelog_words)),
              std::string::npos)
        << shown.out;
    const struct {
        const char* label;
        area_status status;
    } counts[] = {{"non-tried:", area_status::untried},
                  {"rescued:", area_status::copied},
                  {"non-trimmed:", area_status::untrimmed},
                  {"non-scraped:", area_status::unscraped},
                  {"bad-sector:", area_status::bad}};
    for (const auto& count : counts) {
        const std::size_t line = shown.out.find(count.label);
        ASSERT_NE(line, std::string::npos) << shown.out;
        const std::string bytes =
            std::to_string(got.map->blocks_with(count.status) * store::MAP_BLOCK_BYTES) + " B";
        EXPECT_NE(shown.out.substr(line, shown.out.find('\n', line) - line).find(" " + bytes),
                  std::string::npos)
            << count.label << " " << bytes << "\n"
            << shown.out;
        EXPECT_GT(got.map->blocks_with(count.status), 0u) << count.label;
    }
}

INSTANTIATE_TEST_SUITE_P(maps, ddrescue_map, ::testing::ValuesIn(ddrescue_phase_cases),
                         harness::case_name());

}  // namespace
