// What the volume layer asks of the card: a listing reads its folder's blocks and the FAT blocks
// of the folder's chain, nothing else; a file's copy reads the blocks holding its bytes, each
// once, as one run a piece of contiguous clusters, and only the FAT blocks its chain needs. The
// blocks allowed are worked out from what mshowfat and minfo say, not from the volume layer.
#include <gtest/gtest.h>

#include <set>

#include "testing/case_table.h"
#include "volume/tests/image_fixture.h"

namespace {

using voltest::volume_case;

class fat_reads : public ::testing::TestWithParam<volume_case> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_IMAGES();
        card = std::make_unique<voltest::opened_card>(GetParam().card);
        std::string error;
        ASSERT_TRUE(card->open(GetParam().partition, error)) << error;
        const std::string name = GetParam().name;
        g = voltest::parse_minfo(voltest::read_text(voltest::images_path(name + ".minfo")));
        chains = voltest::parse_chains(voltest::read_text(voltest::images_path(name + ".chains")));
        bits = voltest::fat_bits(voltest::read_text(voltest::images_path(name + ".minfo")));
        for (const mmcvol::partition& p : card->table.partitions) {
            if (p.number == GetParam().partition) {
                start = p.first_block;
            }
        }
    }

    std::uint64_t sector_blocks() const { return g.sector_bytes / mmcvol::BLOCK_BYTES; }
    std::uint64_t cluster_blocks() const { return g.cluster_sectors * sector_blocks(); }
    std::uint64_t cluster_block(std::uint32_t cluster) const {
        return start + g.data_sector() * sector_blocks() + (cluster - 2) * cluster_blocks();
    }
    // The clusters of a path's chain, in order.
    std::vector<std::uint32_t> clusters(const std::string& path) const {
        std::vector<std::uint32_t> list;
        for (const auto& run : voltest::chain_runs(chains.at(path))) {
            for (std::uint32_t c = run.first; c <= run.second; ++c) {
                list.push_back(c);
            }
        }
        return list;
    }
    // The blocks of the first FAT that hold these clusters' entries.
    std::set<std::uint64_t> fat_blocks(const std::vector<std::uint32_t>& of) const {
        std::set<std::uint64_t> blocks;
        const std::uint64_t fat = start + g.reserved * sector_blocks();
        for (const std::uint32_t c : of) {
            const std::uint64_t byte = static_cast<std::uint64_t>(c) * bits / 8;
            blocks.insert(fat + byte / mmcvol::BLOCK_BYTES);
            blocks.insert(fat + (byte + (bits == 32 ? 3 : 1)) / mmcvol::BLOCK_BYTES);
        }
        return blocks;
    }
    void start_counting() {
        card->cache.forget();
        card->log->clear();
    }

    std::unique_ptr<voltest::opened_card> card;
    voltest::minfo_geometry g;
    std::map<std::string, std::string> chains;
    int bits = 0;
    std::uint64_t start = 0;
};

TEST_P(fat_reads, a_listing_reads_its_folder_and_the_fat_blocks_of_its_chain_once) {
    mmcvol::volume& v = card->get();
    for (const char* path : {"Many", "Nested/Level 2", "/"}) {
        SCOPED_TRACE(path);
        const mmcvol::entry folder = voltest::entry_at(v, std::string("/") + path);
        std::set<std::uint64_t> allowed;
        if (folder.data.fixed_root) {
            const std::uint64_t root =
                start + (g.reserved + g.fats * g.fat_sectors) * sector_blocks();
            for (std::uint64_t b = 0; b < g.root_slots * 32 / mmcvol::BLOCK_BYTES; ++b) {
                allowed.insert(root + b);
            }
        } else {
            const std::vector<std::uint32_t> chain = clusters(path);
            for (const std::uint32_t c : chain) {
                for (std::uint64_t b = 0; b < cluster_blocks(); ++b) {
                    allowed.insert(cluster_block(c) + b);
                }
            }
            allowed.merge(fat_blocks(chain));
        }
        start_counting();
        const mmcvol::folder_listing listing = v.list(folder);
        EXPECT_TRUE(listing.problems.empty());
        ASSERT_FALSE(card->log->reads.empty());
        for (const auto& read : card->log->reads) {
            EXPECT_TRUE(allowed.count(read.first)) << "block " << read.first;
            EXPECT_EQ(read.second, 1) << "block " << read.first;
        }
        // Asked again, the listing comes from the cache.
        card->log->clear();
        v.list(folder);
        EXPECT_TRUE(card->log->calls.empty());
    }
}

// A listing reads /Many's blocks up to the one holding its end mark and none after, a lookup up to
// the block that holds the name; on a card they are one run, stopped there.
TEST_P(fat_reads, a_listing_stops_at_its_end_mark_and_a_lookup_at_its_name) {
    mmcvol::volume& v = card->get();
    const std::vector<std::uint32_t> chain = clusters("Many");
    std::vector<std::uint64_t> folder_blocks;
    for (const std::uint32_t c : chain) {
        for (std::uint64_t b = 0; b < cluster_blocks(); ++b) {
            folder_blocks.push_back(cluster_block(c) + b);
        }
    }
    // Where the end mark is, from the card's own bytes: the first entry whose first byte is 0.
    const std::vector<std::uint8_t> bytes =
        voltest::read_bytes(voltest::images_path(GetParam().card));
    std::size_t end_block = 0;
    bool found = false;
    for (std::size_t k = 0; k < folder_blocks.size() && !found; ++k) {
        for (std::size_t at = 0; at < mmcvol::BLOCK_BYTES; at += 32) {
            if (bytes[folder_blocks[k] * mmcvol::BLOCK_BYTES + at] == 0) {
                end_block = k;
                found = true;
                break;
            }
        }
    }
    ASSERT_TRUE(found);
    const auto folder_reads = [&] {
        std::size_t n = 0;
        for (const std::uint64_t b : folder_blocks) {
            n += card->log->reads.count(b);
        }
        return n;
    };
    const mmcvol::entry many = voltest::entry_at(v, "/Many");
    start_counting();
    const mmcvol::folder_listing listing = v.list(many);
    ASSERT_EQ(listing.entries.size(), 152u);
    EXPECT_EQ(folder_reads(), end_block + 1);
    EXPECT_EQ(card->log->reads.count(folder_blocks[end_block + 1]), 0u);

    // After "." and "..", the first name's entries lie in the folder's first block.
    start_counting();
    const mmcvol::result<mmcvol::trail> first =
        mmcvol::resolve_path(v, {}, "/Many/" + listing.entries[2].name);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(folder_reads(), 1u) << "the name is in the folder's first block";
}

TEST_P(fat_reads, a_file_reads_its_own_blocks_once_in_runs_and_the_fat_its_chain_needs) {
    mmcvol::volume& v = card->get();
    for (const char* path : {"Fragmented.bin", "Sizes/size 300000.bin", "Sizes/size 4097.bin",
                             "Sizes/size 4096.bin"}) {
        SCOPED_TRACE(path);
        const mmcvol::entry file = voltest::entry_at(v, std::string("/") + path);
        const std::vector<std::uint32_t> chain = clusters(path);
        // The blocks that hold the file's bytes, and the runs they make.
        const std::uint64_t needed = (file.size + mmcvol::BLOCK_BYTES - 1) / mmcvol::BLOCK_BYTES;
        std::vector<std::uint64_t> own;
        for (const std::uint32_t c : chain) {
            for (std::uint64_t b = 0; b < cluster_blocks() && own.size() < needed; ++b) {
                own.push_back(cluster_block(c) + b);
            }
        }
        std::uint64_t calls = 0;
        for (std::size_t i = 0; i < own.size();) {
            std::size_t run = 1;
            while (i + run < own.size() && own[i + run] == own[i] + run) {
                ++run;
            }
            calls += (run + mmcvol::MAX_RUN_BLOCKS - 1) / mmcvol::MAX_RUN_BLOCKS;
            i += run;
        }
        // The FAT entries of every cluster but the last lead to the next.
        const std::set<std::uint64_t> fat =
            fat_blocks(std::vector<std::uint32_t>(chain.begin(), chain.end() - 1));

        start_counting();
        const voltest::file_contents got = voltest::contents_of(v, file);
        ASSERT_EQ(got.report.bytes, file.size);
        std::set<std::uint64_t> data_read;
        for (const auto& read : card->log->reads) {
            EXPECT_EQ(read.second, 1) << "block " << read.first;
            if (fat.count(read.first) == 0) {
                data_read.insert(read.first);
            }
        }
        EXPECT_EQ(data_read, std::set<std::uint64_t>(own.begin(), own.end()));
        std::uint64_t data_calls = 0;
        for (const voltest::device_log::call& call : card->log->calls) {
            data_calls += fat.count(call.first) == 0 ? 1 : 0;
        }
        EXPECT_EQ(data_calls, calls);
    }
}

INSTANTIATE_TEST_SUITE_P(tools, fat_reads, ::testing::ValuesIn(voltest::fat_volumes),
                         harness::case_name());

TEST(exfat_reads, a_contiguous_file_is_read_without_the_fat) {
    SKIP_WITHOUT_EXFAT_FILES();
    voltest::opened_card card("exfat.img");
    std::string error;
    ASSERT_TRUE(card.open(0, error)) << error;
    const mmcvol::entry file = voltest::entry_at(card.get(), "/Sizes/size 300000.bin");
    ASSERT_TRUE(file.data.contiguous);
    const mmcvol::result<std::vector<mmcvol::block_run>> own = card.get().blocks_of(file);
    ASSERT_TRUE(own.ok());
    ASSERT_EQ(own->size(), 1u);
    card.cache.forget();
    card.log->clear();
    const voltest::file_contents got = voltest::contents_of(card.get(), file);
    ASSERT_EQ(got.report.bytes, 300000u);
    const std::uint64_t first = own->front().first;
    const std::uint64_t needed = (300000 + mmcvol::BLOCK_BYTES - 1) / mmcvol::BLOCK_BYTES;
    for (const auto& read : card.log->reads) {
        EXPECT_GE(read.first, first);
        EXPECT_LT(read.first, first + needed);
        EXPECT_EQ(read.second, 1);
    }
    EXPECT_EQ(card.log->reads.size(), needed);
    EXPECT_EQ(card.log->calls.size(),
              (needed + mmcvol::MAX_RUN_BLOCKS - 1) / mmcvol::MAX_RUN_BLOCKS);
}

}  // namespace

namespace {

// A folder with three entries in a cluster of 64 blocks: the listing stops at the end mark
// instead of reading the whole cluster.
TEST(fat_reads_big_clusters, a_listing_stops_at_the_folder_s_end_mark) {
    SKIP_WITHOUT_IMAGES();
    voltest::opened_card card("fat16_32k.img");
    std::string error;
    ASSERT_TRUE(card.open(0, error)) << error;
    const mmcvol::volume_geometry g = card.get().geometry();
    ASSERT_EQ(g.cluster_bytes, 32768u);
    const mmcvol::entry folder = voltest::entry_at(card.get(), "/Nested/Level 2");
    card.cache.forget();
    card.log->clear();
    const mmcvol::folder_listing listing = card.get().list(folder);
    ASSERT_EQ(listing.entries.size(), 3u);
    std::uint64_t folder_blocks = 0;
    for (const auto& read : card.log->reads) {
        folder_blocks += read.first >= g.cluster_block ? 1 : 0;
    }
    EXPECT_GE(folder_blocks, 1u);
    EXPECT_LT(folder_blocks, 64u);
}

}  // namespace
