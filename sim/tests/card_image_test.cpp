#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sample_card.h"
#include "sim/sim_card.h"
#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

using mmcsim::card_image;

using harness::scratch_folder;

struct size_case {
    const char* name;
    std::size_t size;
    std::uint64_t blocks;
};

const size_case size_cases[] = {
    {"0_bytes", 0, 0},       {"511_bytes", 511, 0},   {"512_bytes", 512, 1},
    {"1000_bytes", 1000, 1}, {"4096_bytes", 4096, 8},
};

class card_image_size : public ::testing::TestWithParam<size_case> {};

TEST_P(card_image_size, from_bytes_rounds_down_to_whole_blocks) {
    const size_case& c = GetParam();
    const card_image image = card_image::from_bytes(std::vector<std::uint8_t>(c.size, 7));
    EXPECT_EQ(image.blocks(), c.blocks) << c.size;
    std::uint8_t b = 0;
    EXPECT_EQ(image.read(c.blocks * 512, &b, 1), false) << "the partial block is not there";
}

INSTANTIATE_TEST_SUITE_P(bytes, card_image_size, ::testing::ValuesIn(size_cases),
                         harness::case_name());

TEST(card_image, file_is_read_a_block_at_a_time_within_its_whole_blocks) {
    const scratch_folder dir;
    std::vector<std::uint8_t> bytes = harness::pattern_bytes(3);
    bytes.resize(3 * 512 + 100, 0xEE);
    const std::string path = dir.write("card.img", bytes);
    std::string error;
    const std::optional<card_image> image = card_image::open_file(path, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->blocks(), 3u);
    std::vector<std::uint8_t> out(512);
    for (std::uint64_t at : {1024u, 0u, 512u, 16u}) {
        ASSERT_TRUE(image->read(at, out.data(), 512 - 16 * (at == 16)));
        EXPECT_TRUE(std::equal(out.begin(), out.end() - 16 * (at == 16), bytes.begin() + at));
    }
    EXPECT_FALSE(image->read(1024 + 1, out.data(), 512));
    EXPECT_FALSE(image->read(~std::uint64_t{0}, out.data(), 2));
}

// A file of 100 bytes, less than one block.
std::string small_image(const scratch_folder& dir) {
    return dir.write("small.img", std::vector<std::uint8_t>(100));
}

struct unusable_file_case {
    const char* name;
    std::string (*path)(const scratch_folder& dir);
    const char* reason;
};

const unusable_file_case unusable_file_cases[] = {
    {"missing", [](const scratch_folder& dir) { return (dir.path() / "missing.img").string(); },
     "No such file or directory"},
    {"a_directory", [](const scratch_folder& dir) { return dir.path().string(); }, "directory"},
    {"smaller_than_a_block", small_image, "100 bytes"},
};

class card_image_file : public ::testing::TestWithParam<unusable_file_case> {};

TEST_P(card_image_file, open_file_says_why_it_cannot) {
    const unusable_file_case& c = GetParam();
    const scratch_folder dir;
    const std::string path = c.path(dir);
    std::string error;
    EXPECT_FALSE(card_image::open_file(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(unusable, card_image_file, ::testing::ValuesIn(unusable_file_cases),
                         harness::case_name());

TEST(card_image, open_file_fails_without_a_place_for_the_reason) {
    const scratch_folder dir;
    EXPECT_FALSE(card_image::open_file(small_image(dir), nullptr));
}

// A shell command's exit status, and what it printed on standard output and error together.
harness::program_run run(const std::string& command) {
    return harness::run_program({"/bin/sh", "-c", command + " 2>&1"}, "");
}

bool have_tool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null").status == 0;
}

struct volume_case {
    const char* name;
    int mib;
    const char* fat;
};

const volume_case volume_cases[] = {
    {"1_mib", 1, "FAT (12 bit)"},
    {"2_mib", 2, "FAT (12 bit)"},
    {"3_mib", 3, "FAT (16 bit)"},
    {"default_size", mmcsim::SAMPLE_SIZE_MIB_DEFAULT, "FAT (16 bit)"},
    {"64_mib", 64, "FAT (16 bit)"},
};

class sample_volume : public ::testing::TestWithParam<volume_case> {};

// Standard tools must take an image copied from the sample as an ordinary FAT volume.
TEST_P(sample_volume, opens_with_standard_fat_tools) {
    if (!have_tool("fsck.fat") || !have_tool("mdir") || !have_tool("mtype") || !have_tool("file")) {
        GTEST_SKIP() << "needs fsck.fat (dosfstools), mdir and mtype (mtools) and file";
    }
    const volume_case& c = GetParam();
    const scratch_folder dir;
    const std::vector<std::uint8_t> volume = mmcsim::build_sample_volume(c.mib);
    ASSERT_EQ(volume.size(), std::size_t(c.mib) << 20);
    EXPECT_EQ(volume[0], 0xEB);
    EXPECT_EQ(volume[1], 0x3C);
    EXPECT_EQ(volume[2], 0x90);
    EXPECT_EQ(volume[510], 0x55);
    EXPECT_EQ(volume[511], 0xAA);
    const std::string image = dir.write("sample.img", volume);

    const harness::program_run fsck = run("fsck.fat -n '" + image + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(fsck.out.find("\n", fsck.out.find('\n') + 1), fsck.out.rfind('\n'))
        << "fsck.fat printed more than its banner and summary:\n"
        << fsck.out;

    const harness::program_run type = run("file -b '" + image + "'");
    EXPECT_NE(type.out.find(c.fat), std::string::npos) << type.out;

    const harness::program_run dir_listing = run("mdir -/ -b -i '" + image + "' ::");
    EXPECT_EQ(dir_listing.status, 0) << dir_listing.out;
    for (const mmcsim::sample_file& f : mmcsim::sample_files()) {
        EXPECT_NE(dir_listing.out.find("::/" + f.path + "\n"), std::string::npos)
            << dir_listing.out;
        const harness::program_run content = run("mtype -i '" + image + "' '::/" + f.path + "'");
        EXPECT_EQ(content.status, 0);
        EXPECT_EQ(content.out, f.content) << f.path;
    }
}

INSTANTIATE_TEST_SUITE_P(sizes, sample_volume, ::testing::ValuesIn(volume_cases),
                         harness::case_name());

TEST(sample_card, sizes_out_of_range_are_clamped) {
    EXPECT_EQ(mmcsim::build_sample_volume(0).size(), std::size_t{1} << 20);
    EXPECT_EQ(mmcsim::build_sample_volume(1000).size(), std::size_t(mmcsim::SAMPLE_SIZE_MIB_MAX)
                                                            << 20);
    EXPECT_EQ(card_image::sample().blocks(), std::uint64_t(mmcsim::SAMPLE_SIZE_MIB_DEFAULT) * 2048);
}

}  // namespace
