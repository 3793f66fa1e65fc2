// exFAT volumes made by mkfs.exfat and filled through exfat-fuse, read by the volume layer and
// compared with what exfat-fuse showed of them: every entry with its size and time, every file
// byte for byte; contiguous files and a fragmented one with a FAT chain; the volume's up-case
// table, which agrees with the built-in rules where those fold (the names it matches:
// name_matching_test, on every kind of volume).
#include <gtest/gtest.h>

#include "testing/case_table.h"
#include "volume/tests/image_fixture.h"

namespace {

using voltest::volume_case;

struct listed {
    bool folder = false;
    std::uint64_t size = 0;
    std::string time;  // "YYYY-MM-DD HH:MM"
};

// VOLUME.list: path, kind (f or d), size, time, tab-separated.
std::map<std::string, listed> parse_list(const std::string& text) {
    std::map<std::string, listed> entries;
    for (const std::string& line : voltest::lines_of(text)) {
        std::istringstream fields(line);
        std::string path, kind, size, time;
        std::getline(fields, path, '\t');
        std::getline(fields, kind, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, time, '\t');
        listed e;
        e.folder = kind == "d";
        e.size = std::stoull(size);
        e.time = time;
        entries[path] = e;
    }
    return entries;
}

class exfat_volume : public ::testing::TestWithParam<volume_case> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_EXFAT_FILES();
        card = std::make_unique<voltest::opened_card>(GetParam().card);
        std::string error;
        ASSERT_TRUE(card->open(GetParam().partition, error)) << error;
        ASSERT_EQ(card->get().kind(), mmcvol::volume_kind::exfat);
    }
    std::string truth(const char* suffix) const {
        return voltest::images_path(std::string(GetParam().name) + suffix);
    }

    std::unique_ptr<voltest::opened_card> card;
};

TEST_P(exfat_volume, every_folder_lists_what_exfat_fuse_showed) {
    mmcvol::volume& v = card->get();
    const std::map<std::string, listed> expected = parse_list(voltest::read_text(truth(".list")));
    ASSERT_GE(expected.size(), 180u);
    // The whole tree, from the root down, as the volume layer lists it.
    std::map<std::string, mmcvol::entry> found;
    std::vector<std::pair<std::string, mmcvol::entry>> folders{{"", v.root()}};
    while (!folders.empty()) {
        const auto folder = folders.back();
        folders.pop_back();
        const mmcvol::folder_listing listing = v.list(folder.second);
        EXPECT_TRUE(listing.problems.empty()) << folder.first << ": " << listing.problems.front();
        for (const mmcvol::entry& e : listing.entries) {
            const std::string path = folder.first.empty() ? e.name : folder.first + "/" + e.name;
            EXPECT_TRUE(e.problem.empty()) << path << ": " << e.problem;
            EXPECT_TRUE(e.short_name.empty());
            found[path] = e;
            if (e.folder) {
                folders.emplace_back(path, e);
            }
        }
    }
    ASSERT_EQ(found.size(), expected.size());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        ASSERT_TRUE(found.count(e.first));
        const mmcvol::entry& got = found.at(e.first);
        EXPECT_EQ(got.folder, e.second.folder);
        if (!got.folder) {
            EXPECT_EQ(got.size, e.second.size);
        }
        EXPECT_EQ(mmcvol::format_timestamp(got.modified), e.second.time);
    }
    EXPECT_EQ(v.label(), voltest::parse_blkid(voltest::read_text(truth(".blkid"))).at("LABEL"));
    EXPECT_TRUE(v.problems().empty());
}

TEST_P(exfat_volume, every_file_reads_as_exfat_fuse_wrote_it) {
    mmcvol::volume& v = card->get();
    const std::string files = truth(".files");
    const std::vector<std::string> paths = voltest::files_below(files);
    ASSERT_GE(paths.size(), 150u);
    int contiguous = 0, chained = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const mmcvol::entry file = voltest::entry_at(v, "/" + path);
        const voltest::file_contents got = voltest::contents_of(v, file);
        EXPECT_TRUE(got.report.problem.empty()) << got.report.problem;
        EXPECT_TRUE(got.report.zeros.empty());
        EXPECT_TRUE(got.bytes == voltest::read_bytes(files + "/" + path));
        if (file.size > 0) {
            (file.data.contiguous ? contiguous : chained) += 1;
        }
    }
    // Both ways of finding a file's clusters were taken.
    EXPECT_GT(contiguous, 100);
    EXPECT_GE(chained, 1);
    EXPECT_FALSE(voltest::entry_at(v, "/Fragmented.bin").data.contiguous);
}

// mkfs.exfat writes the up-case table every exFAT volume is expected to have: wherever the
// built-in rules (used for FAT) fold a unit, the table folds it the same way.
TEST_P(exfat_volume, the_built_in_folding_agrees_with_mkfs_exfat_s_table) {
    const mmcvol::upcase_table& table = card->get().name_folding();
    EXPECT_TRUE(card->get().problems().empty());
    int folded = 0;
    for (std::uint32_t unit = 0; unit < 0x10000; ++unit) {
        const std::uint16_t rule = mmcvol::upcase_unit(static_cast<std::uint16_t>(unit));
        if (rule != unit) {
            EXPECT_EQ(table.upcase(static_cast<std::uint16_t>(unit)), rule) << std::hex << unit;
            ++folded;
        }
    }
    EXPECT_GT(folded, 400);
}

INSTANTIATE_TEST_SUITE_P(tools, exfat_volume, ::testing::ValuesIn(voltest::exfat_volumes),
                         harness::case_name());

}  // namespace
