// The blocks an image takes first: for a FAT volume its reserved sectors, FATs, root region and
// folders as metadata, and every other allocated cluster as data, which together must be exactly
// the clusters mshowfat names for the root and every file and folder; for a card, its tables too,
// and partitions whose file system is not read, whole.
#include <gtest/gtest.h>

#include "testing/case_table.h"
#include "volume/card_map.h"
#include "volume/tests/image_fixture.h"

namespace {

using voltest::volume_case;

// Blocks as a bit a block of the card.
class block_set {
  public:
    explicit block_set(std::uint64_t blocks) : bits_(blocks, false) {}
    void add(std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t b = first; b < first + count && b < bits_.size(); ++b) {
            bits_[b] = true;
        }
    }
    void add(const std::vector<mmcvol::block_run>& runs) {
        for (const mmcvol::block_run& run : runs) {
            add(run.first, run.count);
        }
    }
    bool has(std::uint64_t block) const { return bits_[block]; }
    bool has_all(std::uint64_t first, std::uint64_t count) const {
        for (std::uint64_t b = first; b < first + count; ++b) {
            if (!bits_[b]) {
                return false;
            }
        }
        return true;
    }
    // The blocks of [from, to) in this set and not in other, or the other way round.
    std::vector<std::uint64_t> differences(const block_set& other, std::uint64_t from,
                                           std::uint64_t to) const {
        std::vector<std::uint64_t> found;
        for (std::uint64_t b = from; b < to && found.size() < 10; ++b) {
            if (bits_[b] != other.bits_[b]) {
                found.push_back(b);
            }
        }
        return found;
    }

  private:
    std::vector<bool> bits_;
};

void expect_ascending_and_apart(const std::vector<mmcvol::block_run>& runs) {
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GT(runs[i].first, runs[i - 1].first + runs[i - 1].count);
    }
}

class fat_map : public ::testing::TestWithParam<volume_case> {};

TEST_P(fat_map, metadata_and_data_are_the_clusters_mshowfat_names) {
    SKIP_WITHOUT_IMAGES();
    voltest::opened_card card(GetParam().card);
    std::string error;
    ASSERT_TRUE(card.open(GetParam().partition, error)) << error;
    const std::string name = GetParam().name;
    const voltest::minfo_geometry g =
        voltest::parse_minfo(voltest::read_text(voltest::images_path(name + ".minfo")));
    const std::map<std::string, std::string> chains =
        voltest::parse_chains(voltest::read_text(voltest::images_path(name + ".chains")));
    const std::vector<std::string> folders =
        voltest::files_below(voltest::images_path(name + ".files"), true);
    const mmcvol::volume_geometry geometry = card.get().geometry();
    const std::uint64_t start = geometry.first_block;
    const std::uint64_t sector_blocks = g.sector_bytes / mmcvol::BLOCK_BYTES;
    const std::uint64_t cluster_blocks = g.cluster_sectors * sector_blocks;
    const std::uint64_t data = start + g.data_sector() * sector_blocks;
    const std::uint64_t end = start + g.total_sectors * sector_blocks;

    const mmcvol::used_blocks used = card.get().map_blocks();
    EXPECT_TRUE(used.problems.empty()) << used.problems.front();
    expect_ascending_and_apart(used.metadata);
    expect_ascending_and_apart(used.data);
    block_set metadata(card.table.card_blocks), all(card.table.card_blocks),
        expected(card.table.card_blocks), folder_blocks(card.table.card_blocks);
    metadata.add(used.metadata);
    all.add(used.metadata);
    all.add(used.data);
    for (const mmcvol::block_run& run : used.data) {
        for (std::uint64_t b = run.first; b < run.first + run.count; ++b) {
            ASSERT_FALSE(metadata.has(b)) << "block " << b << " is both";
        }
    }
    for (const auto& chain : chains) {
        const bool folder = chain.first == "/" ||
                            std::find(folders.begin(), folders.end(), chain.first) != folders.end();
        for (const auto& run : voltest::chain_runs(chain.second)) {
            const std::uint64_t first = data + (run.first - 2) * cluster_blocks;
            const std::uint64_t count = (run.second - run.first + 1) * cluster_blocks;
            expected.add(first, count);
            if (folder) {
                folder_blocks.add(first, count);
                EXPECT_TRUE(metadata.has_all(first, count)) << "folder " << chain.first;
            }
        }
    }
    // The reserved sectors, the FATs and a FAT12/16 root region are metadata.
    EXPECT_TRUE(metadata.has_all(start, data - start));
    // In the cluster heap, exactly the clusters of chains; the folders' as metadata.
    EXPECT_EQ(all.differences(expected, data, end), std::vector<std::uint64_t>{});
    EXPECT_EQ(metadata.differences(folder_blocks, data, end), std::vector<std::uint64_t>{});
}

INSTANTIATE_TEST_SUITE_P(tools, fat_map, ::testing::ValuesIn(voltest::fat_volumes),
                         harness::case_name());

TEST(card_map, tables_count_as_metadata_and_unread_partitions_whole) {
    SKIP_WITHOUT_IMAGES();
    voltest::opened_card card("mbr.img");
    const mmcvol::used_blocks used = mmcvol::map_card_blocks(card.cache, card.table);
    expect_ascending_and_apart(used.metadata);
    expect_ascending_and_apart(used.data);
    block_set metadata(card.table.card_blocks), data(card.table.card_blocks);
    metadata.add(used.metadata);
    data.add(used.data);
    EXPECT_TRUE(metadata.has(0));
    for (const mmcvol::block_run& run : card.table.table_blocks) {
        EXPECT_TRUE(metadata.has_all(run.first, run.count)) << run.first;
    }
    ASSERT_EQ(used.problems.size(), 2u);
    EXPECT_EQ(used.problems[0],
              "partition 3 (ext4): its file system is not read, so all its blocks count as used");
    EXPECT_EQ(used.problems[1], "partition 4 (Linux swap): its file system is not read, so all "
                                "its blocks count as used");
    for (const mmcvol::partition& p : card.table.partitions) {
        SCOPED_TRACE(p.number);
        if (p.number == 3 || p.number == 4) {
            EXPECT_TRUE(data.has_all(p.first_block, p.block_count));
        } else if (!p.extended) {
            // Each FAT or exFAT volume has its boot sector among the metadata, and some data.
            EXPECT_TRUE(metadata.has(p.first_block));
            bool some = false;
            for (std::uint64_t b = p.first_block; b < p.first_block + p.block_count && !some; ++b) {
                some = data.has(b);
            }
            EXPECT_TRUE(some);
        }
    }
    // Outside the partitions nothing but the tables.
    for (std::uint64_t b = 1; b < 2048; ++b) {
        EXPECT_FALSE(metadata.has(b) || data.has(b)) << b;
    }
}

}  // namespace
