// The order of a save on the disk, seen through stand-ins for the two calls it rests on (flush to
// the disk, rename over the map), wrapped at link time around the system's own: the image's data
// first, then the new map whole, and only then the rename that makes it the map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store/image_store.h"
#include "store/probe_undo.h"
#include "store/write_store.h"
#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

std::vector<std::string> events;

// The name of the file open in stream, as the system has it.
std::string name_of(std::FILE* stream) {
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fileno(stream));
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    const std::string whole =
        length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "?";
    return whole.substr(whole.rfind('/') + 1);
}

std::string base_name(const char* path) {
    const std::string whole = path;
    return whole.substr(whole.rfind('/') + 1);
}

}  // namespace

// flush_to_disk(std::FILE*) and replace_file(const char*, const char*), by their linker names.
extern "C" int __real__Z13flush_to_diskP8_IO_FILE(std::FILE* stream);
extern "C" int __real__Z12replace_filePKcS0_(const char* from, const char* to);

extern "C" int __wrap__Z13flush_to_diskP8_IO_FILE(std::FILE* stream) {
    events.push_back("flush " + name_of(stream));
    return __real__Z13flush_to_diskP8_IO_FILE(stream);
}

extern "C" int __wrap__Z12replace_filePKcS0_(const char* from, const char* to) {
    events.push_back("rename " + base_name(from) + " " + base_name(to));
    return __real__Z12replace_filePKcS0_(from, to);
}

namespace {

TEST(save_order, the_image_then_the_new_map_then_the_rename) {
    const harness::scratch_folder folder;
    store::card_identity card{};
    card.type = "SDHC/SDXC";
    card.capacity_blocks = 16;
    card.block_addressing = true;
    store::opened o = store::image_store::open((folder / "img").string(), card, "test");
    ASSERT_TRUE(o.store) << static_cast<int>(o.status);
    const std::vector<std::uint8_t> block(512, 0x5A);
    ASSERT_EQ(o.store->write_blocks(0, 1, block.data(), store::area_status::copied), 0);
    events.clear();
    ASSERT_EQ(o.store->save().status, store::save_status::saved);
    EXPECT_EQ(events, (std::vector<std::string>{"flush img", "flush img.map.tmp",
                                                "rename img.map.tmp img.map"}));
}

// The write map and the probe's undo file vouch for no data of their own file: the new file whole
// on the disk, then the rename.
struct saved_file_case {
    const char* name;
    std::function<int(const harness::scratch_folder&)> save;  // events cleared before its save
    std::vector<std::string> events;
};

const saved_file_case saved_file_cases[] = {
    {"write_map",
     [](const harness::scratch_folder& folder) {
         const std::string name = folder.write("img", std::vector<std::uint8_t>(4 * 512, 1));
         store::card_identity card{};
         card.type = "SD v2";
         card.capacity_blocks = 16;
         store::write_opened o = store::write_store::open(name, card, "test");
         if (!o.store) {
             return -1;
         }
         o.store->set_blocks(0, 2, store::area_status::copied);
         events.clear();
         return o.store->save().error;
     },
     {"flush img.write.map.tmp", "rename img.write.map.tmp img.write.map"}},
    {"probe_undo_file",
     [](const harness::scratch_folder& folder) {
         store::probe_undo undo{};
         undo.capacity_blocks = 16;
         undo.blocks.push_back(store::undo_block{3, {}});
         events.clear();
         return store::save_probe_undo((folder / "probe-00.undo").string(), undo);
     },
     {"flush probe-00.undo.tmp", "rename probe-00.undo.tmp probe-00.undo"}},
};

class save_order_of : public ::testing::TestWithParam<saved_file_case> {};

TEST_P(save_order_of, the_new_file_on_the_disk_then_the_rename) {
    const harness::scratch_folder folder;
    ASSERT_EQ(GetParam().save(folder), 0);
    EXPECT_EQ(events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(save_order, save_order_of, ::testing::ValuesIn(saved_file_cases),
                         harness::case_name());

}  // namespace
