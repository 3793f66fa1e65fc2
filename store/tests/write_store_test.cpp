#include "store/write_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using store::area_status;
using store::write_open_status;

const std::uint8_t CID[16] = {0x02, 0x54, 0x4D, 0x53, 0x41, 0x30, 0x38, 0x47,
                              0x14, 0x39, 0x4A, 0x67, 0xC7, 0x00, 0xE4, 0x01};

store::card_identity card_of(std::uint8_t last_cid_byte = 0x01) {
    store::card_identity card{};
    card.type = "SD v2";
    std::memcpy(card.cid, CID, sizeof card.cid);
    card.cid[15] = last_cid_byte;
    card.capacity_blocks = 4096;
    card.block_addressing = false;
    return card;
}

struct write_store_test : ::testing::Test {
    harness::scratch_folder folder;
    std::string name = (folder / "disk.img").string();
    std::string map_path = name + ".write.map";

    void SetUp() override {
        folder.write("disk.img", std::vector<std::uint8_t>(1000 * 512 + 7, 3));
    }

    // One byte of the image's last part block changed, its length and time as they were.
    void change_in_place_keeping_time() {
        const fs::file_time_type was = fs::last_write_time(name);
        {
            std::fstream image(name, std::ios::in | std::ios::out | std::ios::binary);
            image.seekp(1000 * 512 + 3);
            image.put('\x04');
        }
        fs::last_write_time(name, was);
    }

    // The map as an earlier version wrote it: no "# image sha256:" line.
    void remove_hash_line() {
        std::string text = harness::read_whole_file(map_path);
        const std::size_t at = text.find("# image sha256: ");
        ASSERT_NE(at, std::string::npos);
        text.erase(at, text.find('\n', at) + 1 - at);
        std::ofstream(map_path, std::ios::trunc) << text;
    }

    // A map of the image with blocks 0-9 written.
    void leave_ten_written() {
        store::write_opened o = store::write_store::open(name, card_of(), "test");
        ASSERT_EQ(o.status, write_open_status::created);
        o.store->set_blocks(0, 10, area_status::copied);
        ASSERT_EQ(o.store->save().status, store::save_status::saved);
    }
};

// A saved map is read back as it was, heading and areas, and ddrescuelog reads it: written blocks
// as rescued, failed ones as bad sectors, the rest as not tried, over the image's blocks.
TEST_F(write_store_test, a_saved_map_is_read_back_and_ddrescuelog_reads_it) {
    {
        store::write_opened o = store::write_store::open(name, card_of(), "test");
        ASSERT_EQ(o.status, write_open_status::created);
        EXPECT_EQ(o.store->image_blocks(), 1001u);
        o.store->set_blocks(0, 600, area_status::copied);
        o.store->set_blocks(100, 3, area_status::bad);
        o.store->set_position(600);
        ASSERT_EQ(o.store->save().status, store::save_status::saved);
        EXPECT_FALSE(fs::exists(o.store->tmp_path()));
    }
    std::FILE* f = std::fopen(map_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const store::parsed_write_map parsed = store::read_write_map(f);
    std::fclose(f);
    ASSERT_TRUE(parsed.map) << parsed.error;
    EXPECT_TRUE(store::same_card(parsed.map->card, card_of()));
    EXPECT_EQ(parsed.map->card.type, "SD v2");
    EXPECT_EQ(parsed.map->image.bytes, 1000u * 512 + 7);
    EXPECT_EQ(parsed.map->areas.blocks_with(area_status::copied), 597u);
    EXPECT_EQ(parsed.map->areas.blocks_with(area_status::bad), 3u);
    EXPECT_EQ(parsed.map->areas.blocks_with(area_status::untried), 401u);
    EXPECT_EQ(parsed.map->areas.current_block, 600u);

    const harness::program_run run = harness::run_program({DDRESCUELOG, "-t", map_path}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::to_string(597 * 512) + " B"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::to_string(3 * 512) + " B"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::to_string(401 * 512) + " B"), std::string::npos) << run.out;

    store::write_opened again = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(again.status, write_open_status::resumed);
    EXPECT_EQ(again.store->areas().blocks_with(area_status::copied), 597u);
}

// The image is known by its content: the same bytes go on, whatever its time says.
TEST_F(write_store_test, a_touched_image_of_the_same_bytes_goes_on) {
    leave_ten_written();
    fs::last_write_time(name, fs::last_write_time(name) + std::chrono::seconds(5));
    const store::write_opened o = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(o.status, write_open_status::resumed);
    EXPECT_EQ(o.store->areas().blocks_with(area_status::copied), 10u);
}

// An image changed in place is not gone on from: the caller hears both images' facts, and an open
// afresh writes every block again, its map replacing the old one at the first save.
TEST_F(write_store_test, another_image_is_named_and_written_afresh) {
    leave_ten_written();
    const store::sha256_digest before =
        *store::write_store::open(name, card_of(), "test").store->map().image.content;
    change_in_place_keeping_time();
    const store::write_opened refused = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(refused.status, write_open_status::other_image);
    ASSERT_TRUE(refused.map_image && refused.map_image->content && refused.image.content);
    EXPECT_EQ(*refused.map_image->content, before);
    EXPECT_NE(*refused.image.content, before);
    EXPECT_EQ(refused.map_image->bytes, refused.image.bytes);
    EXPECT_EQ(refused.map_image->modified, refused.image.modified);

    store::write_opened afresh =
        store::write_store::open(name, card_of(), "test", store::write_start::afresh);
    ASSERT_EQ(afresh.status, write_open_status::created);
    EXPECT_EQ(afresh.store->areas().blocks_with(area_status::untried), 1001u);
    ASSERT_EQ(afresh.store->save().status, store::save_status::saved);
    afresh.store.reset();
    const store::write_opened again = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(again.status, write_open_status::resumed);
    EXPECT_EQ(again.store->areas().blocks_with(area_status::copied), 0u);
    EXPECT_EQ(*again.store->map().image.content, *refused.image.content);
}

// A map of an earlier version, which kept no hash, says nothing of the image's bytes: not gone on
// from, but written afresh when asked.
TEST_F(write_store_test, a_map_without_the_image_hash_is_not_gone_on_from) {
    leave_ten_written();
    remove_hash_line();
    const store::write_opened refused = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(refused.status, write_open_status::other_image);
    ASSERT_TRUE(refused.map_image);
    EXPECT_FALSE(refused.map_image->content);
    EXPECT_EQ(refused.map_image->bytes, 1000u * 512 + 7);
    EXPECT_EQ(store::write_store::open(name, card_of(), "test", store::write_start::afresh).status,
              write_open_status::created);
}

// The status character of the map's status line.
char status_of_map(const std::string& map_path) {
    const std::string text = harness::read_whole_file(map_path);
    const std::string heading = "# current_pos  current_status  current_pass\n";
    const std::size_t at = text.find(heading);
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t line = at + heading.size();
    const std::size_t status = text.find_first_not_of(' ', text.find(' ', line));
    return status == std::string::npos ? 0 : text[status];
}

struct status_case {
    const char* name;
    std::uint64_t written;  // blocks 0 on written, of the image's 1001
    std::uint64_t failed;   // blocks from 500 on failed
    char status;
};

class write_map_status : public write_store_test,
                         public ::testing::WithParamInterface<status_case> {};

// The status line says a write is finished ('+') once no block is left untried, failed blocks
// or not, as ddrescue's finished map does; '?' while any block is still to be written.
TEST_P(write_map_status, is_finished_once_no_block_is_left) {
    store::write_opened o = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(o.status, write_open_status::created);
    o.store->set_blocks(0, GetParam().written, area_status::copied);
    o.store->set_blocks(500, GetParam().failed, area_status::bad);
    o.store->set_position(GetParam().written);
    ASSERT_EQ(o.store->save().status, store::save_status::saved);
    EXPECT_EQ(status_of_map(map_path), GetParam().status);
    const harness::program_run run = harness::run_program({DDRESCUELOG, "-t", map_path}, "");
    EXPECT_EQ(run.status, 0) << run.err;
}

const status_case status_cases[] = {
    {"every_block_written", 1001, 0, '+'},
    {"every_block_written_or_failed", 1001, 3, '+'},
    {"a_block_left", 1000, 0, '?'},
    {"none_written", 0, 0, '?'},
};

INSTANTIATE_TEST_SUITE_P(write_store, write_map_status, ::testing::ValuesIn(status_cases),
                         harness::case_name());

struct refusal_case {
    const char* name;
    std::function<void(write_store_test&)> change;  // made after a map was saved
    write_open_status status;
};

class write_store_refusal : public write_store_test,
                            public ::testing::WithParamInterface<refusal_case> {};

// A write goes on only on the card and with the image its map names, and never beside another
// owner of NAME; a map that is not one is not taken for one.
TEST_P(write_store_refusal, nothing_is_opened) {
    {
        store::write_opened o = store::write_store::open(name, card_of(), "test");
        ASSERT_TRUE(o.store);
        o.store->set_blocks(0, 10, area_status::copied);
        ASSERT_EQ(o.store->save().status, store::save_status::saved);
    }
    std::unique_ptr<store::write_store> holder;
    if (GetParam().status == write_open_status::in_use) {
        holder = store::write_store::open(name, card_of(), "test").store;
        ASSERT_TRUE(holder);
    }
    GetParam().change(*this);
    const std::string before = fs::exists(map_path) ? harness::read_whole_file(map_path) : "";
    const store::write_opened o = store::write_store::open(name, card_of(), "test");
    EXPECT_EQ(o.status, GetParam().status);
    EXPECT_FALSE(o.store);
    if (fs::exists(map_path)) {
        EXPECT_EQ(harness::read_whole_file(map_path), before);
    }
}

void replace_in_map(write_store_test& t, const std::string& from, const std::string& to) {
    std::string text = harness::read_whole_file(t.map_path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    std::ofstream(t.map_path, std::ios::trunc) << text;
}

const refusal_case refusal_cases[] = {
    {"another_card", [](write_store_test& t) { replace_in_map(t, "C700E401", "C700E402"); },
     write_open_status::other_card},
    {"image_grown", [](write_store_test& t) { std::ofstream(t.name, std::ios::app) << "x"; },
     write_open_status::other_image},
    {"image_changed_with_its_time_put_back",
     [](write_store_test& t) { t.change_in_place_keeping_time(); }, write_open_status::other_image},
    {"map_of_an_earlier_version_without_the_image_hash",
     [](write_store_test& t) { t.remove_hash_line(); }, write_open_status::other_image},
    {"map_with_a_damaged_image_hash",
     [](write_store_test& t) { replace_in_map(t, "# image sha256: ", "# image sha256: 0"); },
     write_open_status::map_damaged},
    {"image_gone", [](write_store_test& t) { fs::remove(t.name); },
     write_open_status::image_unreadable},
    {"map_without_its_image_line",
     [](write_store_test& t) { replace_in_map(t, "# image:", "# imagex:"); },
     write_open_status::map_damaged},
    {"map_with_a_skipped_area", [](write_store_test& t) { replace_in_map(t, "  +\n", "  *\n"); },
     write_open_status::map_damaged},
    {"in_use", [](write_store_test&) {}, write_open_status::in_use},
    // The image's 1001 blocks end at 0x7D200.
    {"map_whose_position_lies_a_block_past_the_image",
     [](write_store_test& t) { replace_in_map(t, "0x00000000     ?", "0x0007D400     ?"); },
     write_open_status::map_damaged},
    {"map_whose_position_lies_a_byte_past_the_image",
     [](write_store_test& t) { replace_in_map(t, "0x00000000     ?", "0x0007D201     ?"); },
     write_open_status::map_damaged},
};

INSTANTIATE_TEST_SUITE_P(write_store, write_store_refusal, ::testing::ValuesIn(refusal_cases),
                         harness::case_name());

}  // namespace
