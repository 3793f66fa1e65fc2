// The temporary file of every save (the rescue map's, the write map's, the probe's undo file's)
// is made afresh, never opened through what someone put at its name: a link to another file
// leaves that file as it was and the save fails saying something is in the way; a plain file
// left by a save cut short is replaced.
#include "store/store_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/image_store.h"
#include "store/probe_undo.h"
#include "store/write_store.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

const char VICTIM_TEXT[] = "someone's file\n";

store::card_identity card_of() {
    store::card_identity card{};
    card.type = "SD v2";
    card.cid[0] = 0x27;
    card.capacity_blocks = 64;
    card.block_addressing = false;
    return card;
}

// One save of a store in folder: the file it saves, its temporary file, and the save (0 or errno).
struct saver {
    std::string path;
    std::string tmp_path;
    std::function<int()> save;
    std::unique_ptr<store::image_store> image;
    std::unique_ptr<store::write_store> write;
};

void rescue_map_save(const harness::scratch_folder& folder, saver* s) {
    const std::string name = (folder / "card.img").string();
    store::opened o = store::image_store::open(name, card_of(), "test");
    ASSERT_EQ(o.status, store::open_status::created);
    const std::vector<std::uint8_t> block(512, 0x11);
    ASSERT_EQ(o.store->write_blocks(0, 1, block.data(), store::area_status::copied), 0);
    s->image = std::move(o.store);
    s->path = s->image->map_path();
    s->tmp_path = s->image->tmp_path();
    store::image_store* image = s->image.get();
    s->save = [image] { return image->save().error; };
}

void write_map_save(const harness::scratch_folder& folder, saver* s) {
    const std::string name = folder.write("disk.img", std::vector<std::uint8_t>(10 * 512, 0x22));
    store::write_opened o = store::write_store::open(name, card_of(), "test");
    ASSERT_EQ(o.status, store::write_open_status::created);
    o.store->set_blocks(0, 4, store::area_status::copied);
    s->write = std::move(o.store);
    s->path = s->write->map_path();
    s->tmp_path = s->write->tmp_path();
    store::write_store* write = s->write.get();
    s->save = [write] { return write->save().error; };
}

void undo_save(const harness::scratch_folder& folder, saver* s) {
    s->path = (folder / "probe-27.undo").string();
    s->tmp_path = s->path + ".tmp";
    const std::string path = s->path;
    s->save = [path] {
        store::probe_undo undo{};
        undo.cid[0] = 0x27;
        undo.capacity_blocks = 64;
        undo.key = 0x1234;
        undo.blocks.push_back(store::undo_block{9, {}});
        return store::save_probe_undo(path, undo);
    };
}

enum class planted { link_to_a_file, dangling_link, hard_link_to_a_file, leftover_of_a_save };

struct planted_case {
    const char* name;
    void (*make)(const harness::scratch_folder&, saver*);
    planted what;
};

const planted_case planted_cases[] = {
    {"rescue_map_link_to_a_file", rescue_map_save, planted::link_to_a_file},
    {"rescue_map_dangling_link", rescue_map_save, planted::dangling_link},
    {"rescue_map_hard_link_to_a_file", rescue_map_save, planted::hard_link_to_a_file},
    {"rescue_map_leftover_of_a_save", rescue_map_save, planted::leftover_of_a_save},
    {"write_map_link_to_a_file", write_map_save, planted::link_to_a_file},
    {"write_map_dangling_link", write_map_save, planted::dangling_link},
    {"write_map_hard_link_to_a_file", write_map_save, planted::hard_link_to_a_file},
    {"write_map_leftover_of_a_save", write_map_save, planted::leftover_of_a_save},
    {"undo_file_link_to_a_file", undo_save, planted::link_to_a_file},
    {"undo_file_dangling_link", undo_save, planted::dangling_link},
    {"undo_file_hard_link_to_a_file", undo_save, planted::hard_link_to_a_file},
    {"undo_file_leftover_of_a_save", undo_save, planted::leftover_of_a_save},
};

class planted_tmp : public ::testing::TestWithParam<planted_case> {};

TEST_P(planted_tmp, no_other_file_is_written_and_no_link_followed) {
    const harness::scratch_folder folder;
    saver s;
    GetParam().make(folder, &s);
    ASSERT_TRUE(s.save);
    const std::string victim = (folder / "victim").string();
    const planted what = GetParam().what;
    if (what != planted::dangling_link) {
        folder.write("victim", std::vector<std::uint8_t>(VICTIM_TEXT, VICTIM_TEXT + 15));
    }
    switch (what) {
    case planted::link_to_a_file:
    case planted::dangling_link:
        ASSERT_EQ(symlink(victim.c_str(), s.tmp_path.c_str()), 0) << std::strerror(errno);
        break;
    case planted::hard_link_to_a_file:
        ASSERT_EQ(link(victim.c_str(), s.tmp_path.c_str()), 0) << std::strerror(errno);
        break;
    case planted::leftover_of_a_save:
        folder.write(fs::path(s.tmp_path).filename().string().c_str(),
                     std::vector<std::uint8_t>(100, '#'));
        break;
    }

    const int error = s.save();

    if (what == planted::dangling_link) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "made through the link";
    } else {
        EXPECT_EQ(read_whole_file(victim), VICTIM_TEXT);
    }
    if (what == planted::link_to_a_file || what == planted::dangling_link) {
        // Refused, the link left as it was, and nothing saved in its name.
        EXPECT_EQ(error, EEXIST);
        EXPECT_TRUE(fs::is_symlink(s.tmp_path));
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.path)));
    } else {
        // A plain file at the temporary name is only a name: it goes, and the save is made.
        EXPECT_EQ(error, 0) << std::strerror(error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.tmp_path)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.path)));
        EXPECT_GT(fs::file_size(s.path), 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(store_files, planted_tmp, ::testing::ValuesIn(planted_cases),
                         harness::case_name());

}  // namespace
