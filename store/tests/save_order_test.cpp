// The order of a save on the disk, seen through stand-ins for the two calls it rests on (flush to
// the disk, rename over the map), wrapped at link time around the system's own: the image's data
// first, then the new map whole, and only then the rename that makes it the map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/image_store.h"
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

}  // namespace
