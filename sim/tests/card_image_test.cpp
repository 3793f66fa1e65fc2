#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/sample_card.h"
#include "sim/sim_card.h"
#include "sim/tests/host.h"

namespace {

namespace fs = std::filesystem;
using mmcsim::card_image;

// A fresh folder for one test, removed afterwards. The process id keeps runs of the suite from
// different build trees apart.
struct scratch_dir {
    fs::path path;
    scratch_dir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = fs::temp_directory_path() / ("mmcsim_" + std::to_string(getpid()) + "_" +
                                            info->test_suite_name() + "_" + info->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~scratch_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const fs::path p = path / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
};

TEST(card_image, from_bytes_rounds_down_to_whole_blocks) {
    const struct {
        std::size_t size;
        std::uint64_t blocks;
    } cases[] = {{0, 0}, {511, 0}, {512, 1}, {1000, 1}, {4096, 8}};
    for (const auto& c : cases) {
        const card_image image = card_image::from_bytes(std::vector<std::uint8_t>(c.size, 7));
        EXPECT_EQ(image.blocks(), c.blocks) << c.size;
        std::uint8_t b = 0;
        EXPECT_EQ(image.read(c.blocks * 512, &b, 1), false) << "the partial block is not there";
    }
}

TEST(card_image, file_is_read_a_block_at_a_time_within_its_whole_blocks) {
    const scratch_dir dir;
    std::vector<std::uint8_t> bytes = simtest::pattern_bytes(3);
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

TEST(card_image, open_file_says_why_it_cannot) {
    const scratch_dir dir;
    const std::string small = dir.write("small.img", std::vector<std::uint8_t>(100));
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {(dir.path / "missing.img").string(), "No such file or directory"},
        {dir.path.string(), "directory"},
        {small, "100 bytes"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(card_image::open_file(c.path, &error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_FALSE(card_image::open_file(small, nullptr));
}

// Runs a shell command, returning its exit status and what it printed.
struct run_result {
    int status;
    std::string output;
};

run_result run(const std::string& command) {
    run_result r{-1, ""};
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
        r.output.append(buffer, n);
    }
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool have_tool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// Standard tools must take an image copied from the sample as an ordinary FAT volume.
TEST(sample_card, opens_with_standard_fat_tools) {
    if (!have_tool("fsck.fat") || !have_tool("mdir") || !have_tool("mtype") || !have_tool("file")) {
        GTEST_SKIP() << "needs fsck.fat (dosfstools), mdir and mtype (mtools) and file";
    }
    const scratch_dir dir;
    const struct {
        int mib;
        const char* fat;
    } cases[] = {{1, "FAT (12 bit)"},
                 {2, "FAT (12 bit)"},
                 {3, "FAT (16 bit)"},
                 {mmcsim::SAMPLE_SIZE_MIB_DEFAULT, "FAT (16 bit)"},
                 {64, "FAT (16 bit)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mib) + " MiB");
        const std::vector<std::uint8_t> volume = mmcsim::build_sample_volume(c.mib);
        ASSERT_EQ(volume.size(), std::size_t(c.mib) << 20);
        EXPECT_EQ(volume[0], 0xEB);
        EXPECT_EQ(volume[1], 0x3C);
        EXPECT_EQ(volume[2], 0x90);
        EXPECT_EQ(volume[510], 0x55);
        EXPECT_EQ(volume[511], 0xAA);
        const std::string image = dir.write("sample.img", volume);

        const run_result fsck = run("fsck.fat -n '" + image + "'");
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        EXPECT_EQ(fsck.output.find("\n", fsck.output.find('\n') + 1), fsck.output.rfind('\n'))
            << "fsck.fat printed more than its banner and summary:\n"
            << fsck.output;

        const run_result type = run("file -b '" + image + "'");
        EXPECT_NE(type.output.find(c.fat), std::string::npos) << type.output;

        const run_result dir_listing = run("mdir -b -i '" + image + "' ::");
        EXPECT_EQ(dir_listing.status, 0) << dir_listing.output;
        for (const mmcsim::sample_file& f : mmcsim::sample_files()) {
            EXPECT_NE(dir_listing.output.find(f.name), std::string::npos) << dir_listing.output;
            const run_result content = run("mtype -i '" + image + "' ::" + f.name);
            EXPECT_EQ(content.status, 0);
            EXPECT_EQ(content.output, f.content) << f.name;
        }
    }
}

TEST(sample_card, sizes_out_of_range_are_clamped) {
    EXPECT_EQ(mmcsim::build_sample_volume(0).size(), std::size_t{1} << 20);
    EXPECT_EQ(mmcsim::build_sample_volume(1000).size(), std::size_t(mmcsim::SAMPLE_SIZE_MIB_MAX)
                                                            << 20);
    EXPECT_EQ(card_image::sample().blocks(), std::uint64_t(mmcsim::SAMPLE_SIZE_MIB_DEFAULT) * 2048);
}

}  // namespace
