// FAT12, FAT16 (also of 4096-byte sectors) and FAT32 volumes made by mkfs.fat and filled by
// mtools, read by the volume layer and compared with what mtools says of them: every folder with
// mdir, every file with mcopy, every chain with mshowfat, the geometry with minfo.
#include <gtest/gtest.h>

#include <set>

#include "testing/case_table.h"
#include "volume/tests/image_fixture.h"

namespace {

using voltest::volume_case;

// Each test gets a newly opened card, so the log and the cache start afresh and no test depends on
// what another has read.
class fat_volume : public ::testing::TestWithParam<volume_case> {
  protected:
    void SetUp() override {
        // Both ways out of this macro return from SetUp, and gtest then leaves the test body out,
        // so a body can use card without a null check.
        SKIP_WITHOUT_IMAGES();
        card = std::make_unique<voltest::opened_card>(GetParam().card);
        std::string error;
        ASSERT_TRUE(card->open(GetParam().partition, error)) << error;
    }
    // The truth files go by the case's name, not the card's: case mbr5 reads mbr5.mdir though its
    // card is mbr.img.
    std::string truth(const char* suffix) const {
        return voltest::images_path(std::string(GetParam().name) + suffix);
    }

    // A pointer, because the card's name comes from the test parameter and is known in SetUp.
    std::unique_ptr<voltest::opened_card> card;
};

TEST_P(fat_volume, every_folder_lists_as_mdir_lists_it) {
    mmcvol::volume& v = card->get();
    const voltest::mdir_listing mdir = voltest::parse_mdir(voltest::read_text(truth(".mdir")));
    // A truth file that could not be read parses to no folders, and the loop below would then pass
    // without comparing anything.
    ASSERT_GE(mdir.folders.size(), 6u);
    EXPECT_EQ(v.label(), mdir.label);
    for (const auto& folder : mdir.folders) {
        SCOPED_TRACE(folder.first);
        const mmcvol::folder_listing listing = v.list(voltest::entry_at(v, folder.first));
        // The message is evaluated when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(listing.problems.empty()) << listing.problems.front();
        // Must end the test on a mismatch, as the loop indexes both lists by the same i. Comparing
        // by position also requires the entries in mdir's order.
        ASSERT_EQ(listing.entries.size(), folder.second.size());
        for (std::size_t i = 0; i < folder.second.size(); ++i) {
            const voltest::mdir_entry& expected = folder.second[i];
            const mmcvol::entry& got = listing.entries[i];
            SCOPED_TRACE(expected.short_name);
            EXPECT_EQ(got.short_name, expected.short_name);
            EXPECT_EQ(got.name,
                      expected.long_name.empty() ? expected.short_name : expected.long_name);
            EXPECT_EQ(got.folder, expected.folder);
            // parse_mdir gives a folder the size 0, so the volume layer has to report 0 for it
            // too.
            EXPECT_EQ(got.size, expected.size);
            // mdir prints no seconds; the test against the copies' times checks those.
            EXPECT_EQ(got.modified.year, expected.year);
            EXPECT_EQ(got.modified.month, expected.month);
            EXPECT_EQ(got.modified.day, expected.day);
            EXPECT_EQ(got.modified.hour, expected.hour);
            EXPECT_EQ(got.modified.minute, expected.minute);
            EXPECT_TRUE(got.problem.empty()) << got.problem;
            EXPECT_EQ(got.dot, got.short_name == "." || got.short_name == "..");
        }
    }
}

TEST_P(fat_volume, every_file_reads_as_mcopy_copied_it_with_its_time) {
    mmcvol::volume& v = card->get();
    const std::string files = truth(".files");
    const std::vector<std::string> paths = voltest::files_below(files);
    ASSERT_GE(paths.size(), 150u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const mmcvol::entry file = voltest::entry_at(v, "/" + path);
        ASSERT_FALSE(file.folder);
        const voltest::file_contents got = voltest::contents_of(v, file);
        EXPECT_TRUE(got.report.problem.empty()) << got.report.problem;
        EXPECT_TRUE(got.report.zeros.empty());
        EXPECT_FALSE(got.report.stopped);
        EXPECT_EQ(got.report.bytes, file.size);
        // Compared inside EXPECT_TRUE, so a mismatch says that the contents differ without
        // printing them.
        EXPECT_TRUE(got.bytes == voltest::read_bytes(files + "/" + path));
        // mcopy -m gave the copy the entry's time, read in UTC.
        const std::tm written = voltest::mtime_utc(files + "/" + path);
        // A tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is January
        // 2024.
        EXPECT_EQ(file.modified.year, written.tm_year + 1900);
        EXPECT_EQ(file.modified.month, written.tm_mon + 1);
        EXPECT_EQ(file.modified.day, written.tm_mday);
        EXPECT_EQ(file.modified.hour, written.tm_hour);
        EXPECT_EQ(file.modified.minute, written.tm_min);
        EXPECT_EQ(file.modified.second, written.tm_sec);
        EXPECT_TRUE(file.modified.valid);
    }
    // The second pass takes the folders, which the first left out, and checks that each path
    // resolves to a folder.
    for (const std::string& path : voltest::files_below(files, true)) {
        EXPECT_TRUE(voltest::entry_at(v, "/" + path).folder) << path;
    }
}

// What the blocks of an entry's chain are, as mshowfat writes clusters: "<2-5> <9>".
std::string as_clusters(const std::vector<mmcvol::block_run>& runs,
                        const mmcvol::volume_geometry& g) {
    // Runs are in blocks and mshowfat counts clusters, so the division below needs runs made of
    // whole clusters.
    const std::uint64_t cluster_blocks = g.cluster_bytes / mmcvol::BLOCK_BYTES;
    std::string text;
    for (const mmcvol::block_run& run : runs) {
        // FAT numbers its first data cluster 2. With cluster_block 100 and 4 blocks a cluster, a
        // run of 16 blocks at 100 gives first 2 and last 5, "<2-5>"; a run of 4 blocks at 128
        // gives 28 / 4 + 2, "<9>".
        const std::uint64_t first = (run.first - g.cluster_block) / cluster_blocks + 2;
        const std::uint64_t last = first + run.count / cluster_blocks - 1;
        // A lone cluster is written without a dash, and no runs at all give "", which is also what
        // parse_chains stores for a file without clusters.
        text += (text.empty() ? "<" : " <") + std::to_string(first) +
                (last != first ? "-" + std::to_string(last) : "") + ">";
    }
    return text;
}

TEST_P(fat_volume, every_chain_is_the_one_mshowfat_shows) {
    mmcvol::volume& v = card->get();
    const std::map<std::string, std::string> chains =
        voltest::parse_chains(voltest::read_text(truth(".chains")));
    ASSERT_GE(chains.size(), 160u);
    for (const auto& chain : chains) {
        SCOPED_TRACE(chain.first);
        const mmcvol::entry found = voltest::entry_at(v, "/" + chain.first);
        // FAT12 and FAT16 keep their root outside the clusters; a FAT32 root is a chain like any
        // other and goes on to the comparison.
        if (found.data.fixed_root) {
            continue;  // a region of its own, no clusters
        }
        const mmcvol::result<std::vector<mmcvol::block_run>> blocks = v.blocks_of(found);
        ASSERT_TRUE(blocks.ok()) << blocks.error();
        // Comparing text also requires blocks_of to join neighbouring clusters: "<2> <3>" would
        // not equal "<2-3>".
        EXPECT_EQ(as_clusters(blocks.value(), v.geometry()), chain.second);
    }
    // The fragmented file really is in pieces, so that a chain with a gap was read.
    EXPECT_EQ(voltest::chain_runs(chains.at("Fragmented.bin")).size(), 2u);
}

TEST_P(fat_volume, the_geometry_is_the_one_minfo_shows) {
    const voltest::minfo_geometry minfo = voltest::parse_minfo(voltest::read_text(truth(".minfo")));
    const mmcvol::volume_geometry g = card->get().geometry();
    // minfo counts in sectors and the volume layer in blocks, so sector counts are scaled by this
    // before they are compared.
    const std::uint64_t sector_blocks = minfo.sector_bytes / mmcvol::BLOCK_BYTES;
    // Stays 0 if no partition in the table has the case's number.
    std::uint64_t start = 0;
    for (const mmcvol::partition& p : card->table.partitions) {
        if (p.number == GetParam().partition) {
            start = p.first_block;
        }
    }
    EXPECT_EQ(g.first_block, start);
    EXPECT_EQ(g.block_count, minfo.total_sectors * sector_blocks);
    EXPECT_EQ(g.cluster_bytes, minfo.cluster_sectors * minfo.sector_bytes);
    // data_sector() counts from the start of the volume, cluster_block from the start of the card,
    // hence the added start.
    EXPECT_EQ(g.cluster_block, start + minfo.data_sector() * sector_blocks);
    // Sectors at the end that do not fill a cluster are dropped: 1000 sectors with data from 33
    // and 4 a cluster give 967 / 4 = 241 clusters, 3 sectors over.
    EXPECT_EQ(g.cluster_count, (minfo.total_sectors - minfo.data_sector()) / minfo.cluster_sectors);
    // Eight hex digits and the terminating zero.
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", g.serial);
    EXPECT_EQ(serial, minfo.serial);
}

// Every entry of the root and of Many by its short name, typed in small letters. Long names and
// the rest of path lookup: name_matching_test, on every kind of volume.
TEST_P(fat_volume, every_entry_is_found_by_its_short_name_in_small_letters) {
    mmcvol::volume& v = card->get();
    const voltest::mdir_listing mdir = voltest::parse_mdir(voltest::read_text(truth(".mdir")));
    for (const char* folder : {"/", "/Many"}) {
        for (const voltest::mdir_entry& e : mdir.folders.at(folder)) {
            // A path ending in a dot name stands for a folder, so its last step need not carry
            // that name.
            if (e.short_name == "." || e.short_name == "..") {
                continue;
            }
            std::string typed = e.short_name;
            for (char& ch : typed) {
                // tolower is undefined for negative values, which a plain char can hold for bytes
                // above 127; hence the cast to unsigned char.
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            const std::string prefix = std::string(folder) == "/" ? "/" : "/Many/";
            const mmcvol::result<mmcvol::trail> place = mmcvol::resolve_path(v, {}, prefix + typed);
            ASSERT_TRUE(place.ok()) << typed << ": " << place.error();
            // The match ignores case, but the entry found must still carry its short name as
            // stored.
            EXPECT_EQ(place->back().short_name, e.short_name);
        }
    }
}

TEST_P(fat_volume, a_sink_that_stops_ends_the_read) {
    mmcvol::volume& v = card->get();
    const mmcvol::entry file = voltest::entry_at(v, "/Sizes/size 300000.bin");
    std::uint64_t taken = 0;
    const mmcvol::file_read_report report =
        v.read_file(file, [&taken](std::uint64_t, const std::uint8_t*, std::size_t count) {
            // Adds up rather than assigns, so a further call after the refusal would show in
            // taken.
            taken += count;
            return false;
        });
    EXPECT_TRUE(report.stopped);
    // The refused piece does not count as read, although the sink was handed its bytes.
    EXPECT_EQ(report.bytes, 0u);
    EXPECT_GT(taken, 0u);
    // The first piece has to be smaller than the file, or stopping would save no reading.
    EXPECT_LT(taken, 300000u);
}

INSTANTIATE_TEST_SUITE_P(tools, fat_volume, ::testing::ValuesIn(voltest::fat_volumes),
                         harness::case_name());

}  // namespace
