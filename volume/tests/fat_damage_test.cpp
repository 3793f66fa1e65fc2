// FAT volumes made by the tools, then damaged: chains that loop, leave the volume or break off,
// sizes larger than their chain, folders that contain themselves, long names whose checksum is
// wrong, a boot sector that lies about its geometry, blocks that cannot be read. Each fault is
// named and the reader goes on. On a FAT12 card without a table, a FAT32 in a logical partition
// and a FAT16 of 4096-byte sectors in a GPT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "volume/folder_walk.h"
#include "volume/tests/image_fixture.h"

namespace {

using voltest::volume_case;

const volume_case damaged_volumes[] = {
    {"fat12", "fat12.img", 0}, {"mbr5", "mbr.img", 5}, {"gpt2", "gpt.img", 2}};

// A card's bytes with the facts needed to damage one of its FAT volumes where the tools put
// things: the geometry from minfo, the chains from mshowfat, the entries found by short name.
class fat_image {
  public:
    explicit fat_image(const volume_case& which)
        : bytes(voltest::read_bytes(voltest::images_path(which.card))),
          geometry(voltest::parse_minfo(
              voltest::read_text(voltest::images_path(std::string(which.name) + ".minfo")))),
          chains(voltest::parse_chains(
              voltest::read_text(voltest::images_path(std::string(which.name) + ".chains")))) {
        bits = voltest::fat_bits(
            voltest::read_text(voltest::images_path(std::string(which.name) + ".minfo")));
        voltest::opened_card card(which.card, &bytes);
        for (const mmcvol::partition& p : card.table.partitions) {
            if (p.number == which.partition) {
                start = p.first_block * mmcvol::BLOCK_BYTES;
            }
        }
    }

    std::uint32_t cluster_count() const {
        return static_cast<std::uint32_t>((geometry.total_sectors - geometry.data_sector()) /
                                          geometry.cluster_sectors);
    }
    std::uint32_t cluster_bytes() const {
        return static_cast<std::uint32_t>(geometry.cluster_sectors * geometry.sector_bytes);
    }
    std::uint32_t first(const std::string& path) const {
        return voltest::chain_runs(chains.at(path)).front().first;
    }
    std::uint32_t bad_cluster() const {
        return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
    }

    // Sets a FAT entry in every copy.
    void set_fat(std::uint32_t cluster, std::uint32_t value) {
        for (std::uint64_t copy = 0; copy < geometry.fats; ++copy) {
            const std::size_t fat =
                start + (geometry.reserved + copy * geometry.fat_sectors) * geometry.sector_bytes;
            if (bits == 12) {
                std::uint8_t* at = &bytes[fat + cluster * 3 / 2];
                std::uint16_t word = static_cast<std::uint16_t>(at[0] | at[1] << 8);
                word = (cluster & 1) ? static_cast<std::uint16_t>((word & 0x000F) | value << 4)
                                     : static_cast<std::uint16_t>((word & 0xF000) | value);
                at[0] = static_cast<std::uint8_t>(word);
                at[1] = static_cast<std::uint8_t>(word >> 8);
            } else {
                for (int i = 0; i < bits / 8; ++i) {
                    bytes[fat + cluster * (bits / 8) + i] =
                        static_cast<std::uint8_t>(value >> (8 * i));
                }
            }
        }
    }

    // The card offset of the folder entry with this 8.3 name ("HELLO   TXT"), searched in the
    // volume's root folder region and its clusters.
    std::size_t entry(const char* name11) const {
        const std::size_t from =
            start +
            (geometry.reserved + geometry.fats * geometry.fat_sectors) * geometry.sector_bytes;
        const std::size_t end = start + geometry.total_sectors * geometry.sector_bytes;
        for (std::size_t at = from; at + 32 <= end; at += 32) {
            if (std::memcmp(&bytes[at], name11, 11) == 0) {
                return at;
            }
        }
        ADD_FAILURE() << "no entry " << name11;
        return 0;
    }
    void set_entry_cluster(const char* name11, std::uint32_t cluster) {
        const std::size_t at = entry(name11);
        put16(at + 26, cluster);
        put16(at + 20, bits == 32 ? cluster >> 16 : 0);
    }
    std::uint32_t get16(std::size_t at) const {
        return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
    }
    void put16(std::size_t at, std::uint32_t value) {
        bytes[at] = static_cast<std::uint8_t>(value);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    void put32(std::size_t at, std::uint32_t value) {
        put16(at, value);
        put16(at + 2, value >> 16);
    }

    std::vector<std::uint8_t> bytes;
    voltest::minfo_geometry geometry;
    std::map<std::string, std::string> chains;
    int bits = 0;
    std::size_t start = 0;
};

// One of the damaged volumes' card bytes, to damage.
class on_a_damaged_volume : public ::testing::Test {
  protected:
    virtual const volume_case& volume() const = 0;

    void SetUp() override {
        SKIP_WITHOUT_IMAGES();
        image = std::make_unique<fat_image>(volume());
    }
    // The damaged volume, opened.
    std::unique_ptr<voltest::opened_card> open() {
        auto card = std::make_unique<voltest::opened_card>(volume().card, &image->bytes);
        std::string error;
        EXPECT_TRUE(card->open(volume().partition, error)) << error;
        return card;
    }

    std::unique_ptr<fat_image> image;
};

struct damaged_fat : on_a_damaged_volume, ::testing::WithParamInterface<volume_case> {
    const volume_case& volume() const override { return GetParam(); }
};

// A row of a table on one of the damaged volumes, named after both.
template <typename Row> struct row_on_volume {
    std::string name;
    volume_case volume;
    Row row;
};

template <typename Row, std::size_t N>
std::vector<row_on_volume<Row>> on_every_volume(const Row (&rows)[N]) {
    std::vector<row_on_volume<Row>> cases;
    for (const volume_case& v : damaged_volumes) {
        for (const Row& r : rows) {
            cases.push_back({std::string(v.name) + "_" + r.name, v, r});
        }
    }
    return cases;
}

// A table's tests on every damaged volume: the row and the volume from the parameter.
template <typename Row>
struct rows_on_volume : on_a_damaged_volume, ::testing::WithParamInterface<row_on_volume<Row>> {
    const volume_case& volume() const override { return this->GetParam().volume; }
    const Row& row() const { return this->GetParam().row; }
};

struct chain_damage_case {
    const char* name;
    std::function<void(fat_image&, std::uint32_t first)> damage;
    std::uint64_t clusters;  // given before the fault
    std::function<std::string(const fat_image&, std::uint32_t first)> problem;
};

const chain_damage_case chain_damage_cases[] = {
    {"loop", [](fat_image& f, std::uint32_t c) { f.set_fat(c + 2, c); }, 3,
     [](const fat_image&, std::uint32_t c) {
         return "the FAT chain from cluster " + std::to_string(c) + ": cluster " +
                std::to_string(c + 2) + " (after 3 clusters) links back to cluster " +
                std::to_string(c) + ", earlier in the chain: the chain loops";
     }},
    {"out_of_range",
     [](fat_image& f, std::uint32_t c) { f.set_fat(c + 1, f.cluster_count() + 10); }, 2,
     [](const fat_image& f, std::uint32_t c) {
         return "cluster " + std::to_string(c + 1) + " (after 2 clusters) links to cluster " +
                std::to_string(f.cluster_count() + 10) + ", out of range (clusters are 2 to " +
                std::to_string(f.cluster_count() + 1) + ")";
     }},
    {"free", [](fat_image& f, std::uint32_t c) { f.set_fat(c + 1, 0); }, 2,
     [](const fat_image&, std::uint32_t c) {
         return "cluster " + std::to_string(c + 1) +
                " (after 2 clusters) is marked free in the FAT";
     }},
    {"bad", [](fat_image& f, std::uint32_t c) { f.set_fat(c, f.bad_cluster()); }, 1,
     [](const fat_image&, std::uint32_t c) {
         return "cluster " + std::to_string(c) + " (after 1 cluster) is marked bad in the FAT";
     }},
    {"first_cluster_out_of_range",
     [](fat_image& f, std::uint32_t) { f.set_entry_cluster("SIZE65~1BIN", f.cluster_count() + 2); },
     0,
     [](const fat_image& f, std::uint32_t) {
         return "its first cluster " + std::to_string(f.cluster_count() + 2) + " is out of range";
     }},
};

using broken_chain = rows_on_volume<chain_damage_case>;

// A file's chain damaged: how many bytes still come, and what the report says.
TEST_P(broken_chain, ends_the_file_where_it_breaks) {
    const chain_damage_case& c = row();
    const std::string path = "Sizes/size 65536.bin";
    const std::uint32_t first = image->first(path);
    ASSERT_EQ(voltest::chain_runs(image->chains.at(path)).size(), 1u);
    c.damage(*image, first);
    auto card = open();
    const mmcvol::entry file = voltest::entry_at(card->get(), "/" + path);
    const voltest::file_contents got = voltest::contents_of(card->get(), file);
    EXPECT_EQ(got.report.bytes, c.clusters * image->cluster_bytes());
    EXPECT_EQ(got.bytes.size(), got.report.bytes);
    EXPECT_NE(got.report.problem.find(c.problem(*image, first)), std::string::npos)
        << got.report.problem;
    EXPECT_TRUE(got.report.zeros.empty());
}

INSTANTIATE_TEST_SUITE_P(tools, broken_chain,
                         ::testing::ValuesIn(on_every_volume(chain_damage_cases)),
                         harness::case_name());

TEST_P(damaged_fat, a_size_larger_than_the_chain_ends_the_file_with_the_chain) {
    image->put32(image->entry("HELLO   TXT") + 28, 100000);
    auto card = open();
    const mmcvol::entry file = voltest::entry_at(card->get(), "/hello.txt");
    EXPECT_EQ(file.size, 100000u);
    const voltest::file_contents got = voltest::contents_of(card->get(), file);
    EXPECT_EQ(got.report.bytes, image->cluster_bytes());
    EXPECT_EQ(got.report.problem, "its size of 100000 bytes is more than its chain of 1 cluster "
                                  "holds (" +
                                      std::to_string(image->cluster_bytes()) + " bytes)");
    const std::string text = "Hello from the card.\r\n";
    ASSERT_GE(got.bytes.size(), text.size());
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.begin() + text.size()), text);
}

// Any value from the lowest end-of-chain mark up ends a chain (0xFF8 on FAT12, 0xFFF8 on FAT16,
// 0x0FFFFFF8 on FAT32), though mkfs.fat and mtools write only the highest. A folder's chain is
// followed to its mark (a file's only as far as its size): the blocks of /Many, whose last entry
// holds the lowest, are those of its whole chain.
TEST_P(damaged_fat, the_lowest_end_of_chain_mark_ends_a_chain) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> runs =
        voltest::chain_runs(image->chains.at("Many"));
    ASSERT_FALSE(runs.empty());
    std::uint64_t clusters = 0;
    for (const auto& run : runs) {
        clusters += run.second - run.first + 1;
    }
    const std::uint32_t lowest = image->bits == 12   ? 0xFF8
                                 : image->bits == 16 ? 0xFFF8
                                                     : 0x0FFFFFF8;
    image->set_fat(runs.back().second, lowest);
    auto card = open();
    const mmcvol::result<std::vector<mmcvol::block_run>> blocks =
        card->get().blocks_of(voltest::entry_at(card->get(), "/Many"));
    ASSERT_TRUE(blocks.ok()) << blocks.error();
    std::uint64_t count = 0;
    for (const mmcvol::block_run& run : blocks.value()) {
        count += run.count;
    }
    EXPECT_EQ(count, clusters * card->get().geometry().cluster_bytes / mmcvol::BLOCK_BYTES);
}

TEST_P(damaged_fat, a_folder_chain_that_loops_stops_its_listing) {
    // The second cluster links back to the first.
    std::vector<std::uint32_t> clusters;
    for (const auto& run : voltest::chain_runs(image->chains.at("Many"))) {
        for (std::uint32_t c = run.first; c <= run.second; ++c) {
            clusters.push_back(c);
        }
    }
    ASSERT_GE(clusters.size(), 3u);
    const std::uint32_t first = clusters[0];
    image->set_fat(clusters[1], first);
    auto card = open();
    const mmcvol::folder_listing listing =
        card->get().list(voltest::entry_at(card->get(), "/Many"));
    ASSERT_EQ(listing.problems.size(), 1u);
    EXPECT_EQ(listing.problems[0], "folder: the FAT chain from cluster " + std::to_string(first) +
                                       ": cluster " + std::to_string(clusters[1]) +
                                       " (after 2 clusters) links back to cluster " +
                                       std::to_string(first) +
                                       ", earlier in the chain: the "
                                       "chain loops");
    EXPECT_LT(listing.entries.size(), 152u);
    EXPECT_GT(listing.entries.size(), 2u);
}

TEST_P(damaged_fat, a_folder_that_contains_itself_is_named_and_not_walked_again) {
    const std::uint32_t level2 = image->first("Nested/Level 2");
    image->set_entry_cluster("LEVEL3~1   ", level2);
    auto card = open();
    const mmcvol::result<mmcvol::trail> place =
        mmcvol::resolve_path(card->get(), {}, "/Nested/Level 2/Level 3/deep.txt");
    ASSERT_FALSE(place.ok());
    EXPECT_EQ(place.error(), "folder /Nested/Level 2/Level 3 contains itself: its first cluster " +
                                 std::to_string(level2) + " is that of /Nested/Level 2");
    const mmcvol::used_blocks used = card->get().map_blocks();
    bool named = false;
    for (const std::string& problem : used.problems) {
        named |= problem == "folder /Nested/Level 2/Level 3/: its first cluster " +
                                std::to_string(level2) +
                                " is that of a folder met before; not walked again";
    }
    EXPECT_TRUE(named);
}

// What a walk over the volume did: the folders it went into, by first cluster, and the folders it
// passed by as met before, by path.
struct walk_record final : mmcvol::folder_walker {
    std::map<std::uint32_t, int> entered;
    std::vector<std::string> met_before;

    mmcvol::go_on enter(const mmcvol::entry& folder, const std::string&) override {
        ++entered[folder.data.first_cluster];
        return mmcvol::go_on::into;
    }
    void passed(const mmcvol::entry&, const std::string& path, mmcvol::passed_by why) override {
        if (why == mmcvol::passed_by::met_before) {
            met_before.push_back(path);
        }
    }
};

// /Many made a second parent of /Nested/Level 2: the folder is walked once, whichever path comes
// first, and the other path is named.
TEST_P(damaged_fat, the_walk_goes_into_a_folder_with_two_parents_once) {
    const std::uint32_t level2 = image->first("Nested/Level 2");
    image->set_entry_cluster("MANY       ", level2);
    auto card = open();
    walk_record walk;
    ASSERT_TRUE(mmcvol::walk_folders(card->get(), {}, walk));
    for (const auto& [cluster, times] : walk.entered) {
        EXPECT_EQ(times, 1) << "cluster " << cluster;
    }
    EXPECT_EQ(walk.entered.count(image->first("Nested/Level 2/Level 3")), 1u);
    ASSERT_EQ(walk.met_before.size(), 1u);
    EXPECT_TRUE(walk.met_before[0] == "Many" || walk.met_before[0] == "Nested/Level 2")
        << walk.met_before[0];
}

// A walker that leaves a folder out the first time it is asked, as a copy does with a name it
// cannot make, and goes into it when it comes again on another path.
struct leave_out_once final : mmcvol::folder_walker {
    std::uint32_t cluster;
    int asked = 0;
    std::map<std::uint32_t, int> entered;
    std::vector<std::string> met_before;

    explicit leave_out_once(std::uint32_t c) : cluster(c) {}
    mmcvol::go_on enter(const mmcvol::entry& folder, const std::string&) override {
        if (folder.data.first_cluster == cluster && asked++ == 0) {
            return mmcvol::go_on::past;
        }
        ++entered[folder.data.first_cluster];
        return mmcvol::go_on::into;
    }
    void passed(const mmcvol::entry&, const std::string& path, mmcvol::passed_by why) override {
        if (why == mmcvol::passed_by::met_before) {
            met_before.push_back(path);
        }
    }
};

// /Many a second parent of /Nested/Level 2: left out on its first path, the folder is not taken as
// walked on its second, but gone into there.
TEST_P(damaged_fat, a_folder_left_out_on_its_first_path_is_walked_on_its_second) {
    const std::uint32_t level2 = image->first("Nested/Level 2");
    image->set_entry_cluster("MANY       ", level2);
    auto card = open();
    leave_out_once walk(level2);
    ASSERT_TRUE(mmcvol::walk_folders(card->get(), {}, walk));
    EXPECT_EQ(walk.asked, 2);
    EXPECT_EQ(walk.entered[level2], 1);
    EXPECT_EQ(walk.entered[image->first("Nested/Level 2/Level 3")], 1);
    EXPECT_TRUE(walk.met_before.empty()) << walk.met_before.front();
}

// A card pulled inside a folder: every block after fails for one reason, named as one range for
// each run of the folder's blocks on the card, as a file's damage is.
TEST_P(damaged_fat, folder_blocks_failing_in_a_row_for_one_reason_are_one_line) {
    auto card = open();
    mmcvol::volume& v = card->get();
    const mmcvol::volume_geometry geometry = v.geometry();
    const std::uint64_t cluster_blocks = geometry.cluster_bytes / mmcvol::BLOCK_BYTES;
    const auto block_of = [&](std::uint32_t cluster) {
        return geometry.cluster_block + (cluster - 2) * cluster_blocks;
    };
    const mmcvol::entry many = voltest::entry_at(v, "/Many");
    // The folder's blocks from its second on, as ranges of neighbours on the card.
    std::vector<std::uint64_t> blocks;
    for (const auto& run : voltest::chain_runs(image->chains.at("Many"))) {
        for (std::uint64_t b = block_of(run.first); b < block_of(run.second) + cluster_blocks;
             ++b) {
            blocks.push_back(b);
        }
    }
    ASSERT_GE(blocks.size(), 3u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::size_t k = 1; k < blocks.size(); ++k) {
        if (!ranges.empty() && ranges.back().second + 1 == blocks[k]) {
            ranges.back().second = blocks[k];
        } else {
            ranges.emplace_back(blocks[k], blocks[k]);
        }
    }
    card->log->pulled_from = blocks[1];
    card->cache.forget();
    const mmcvol::folder_listing listing = v.list(many);
    ASSERT_EQ(listing.problems.size(), ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const std::string words = ranges[k].first == ranges[k].second
                                      ? "folder block " + std::to_string(ranges[k].first) +
                                            " could not be read (test card pulled): its"
                                      : "folder blocks " + std::to_string(ranges[k].first) +
                                            " to " + std::to_string(ranges[k].second) +
                                            " could not be read (test card pulled): their";
        EXPECT_EQ(listing.problems[k], words + " entries are missing");
    }
    // Fewer lines than blocks: a block alone is no run.
    EXPECT_LT(ranges.size(), blocks.size() - 1);
    EXPECT_GT(listing.entries.size(), 0u);
    EXPECT_LT(listing.entries.size(), 20u);
}

// A walk that starts below the root counts the folders above it as met: a folder that points back
// at one of them is named, not walked.
TEST_P(damaged_fat, a_walk_below_the_root_passes_a_folder_that_points_above_it) {
    image->set_entry_cluster("LEVEL3~1   ", image->first("Nested"));
    auto card = open();
    const mmcvol::result<mmcvol::trail> level2 =
        mmcvol::resolve_path(card->get(), {}, "/Nested/Level 2");
    ASSERT_TRUE(level2.ok()) << level2.error();
    walk_record walk;
    ASSERT_TRUE(mmcvol::walk_folders(card->get(), level2.value(), walk));
    EXPECT_EQ(walk.entered, (std::map<std::uint32_t, int>{{image->first("Nested/Level 2"), 1}}));
    EXPECT_EQ(walk.met_before, std::vector<std::string>{"Level 3"});
}

struct depth_case {
    const char* name;
    int deepest;  // the depth of the deepest folder made, the root's folders being at 1
};

const depth_case depth_cases[] = {
    {"deepest_folder_at_the_limit", mmcvol::MAX_FOLDER_DEPTH},
    {"deepest_folder_one_past_the_limit", mmcvol::MAX_FOLDER_DEPTH + 1},
    {"folders_far_past_the_limit", 4 * mmcvol::MAX_FOLDER_DEPTH},
};

using deep_folders = rows_on_volume<depth_case>;

// What a walk went into, by depth, and the folders it passed as too deep.
struct depth_record final : mmcvol::folder_walker {
    int deepest = 0;
    std::vector<std::string> too_deep;

    static int depth_of(const std::string& path) {
        return path.empty() ? 0 : static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1;
    }
    mmcvol::go_on enter(const mmcvol::entry&, const std::string& path) override {
        deepest = std::max(deepest, depth_of(path));
        return mmcvol::go_on::into;
    }
    void passed(const mmcvol::entry&, const std::string& path, mmcvol::passed_by why) override {
        if (why == mmcvol::passed_by::too_deep) {
            too_deep.push_back(path);
        }
    }
};

// Folders nested one in another, each in a cluster of its own, below /Nested/Level 2/Level 3: the
// walk goes down to MAX_FOLDER_DEPTH and names the first folder below it, however deep they go,
// so that no card's folders can run the walk out of stack.
TEST_P(deep_folders, are_walked_down_to_the_limit_and_named_below_it) {
    // Free clusters from the volume's end, one a folder; Level 3 is at depth 3.
    std::set<std::uint32_t> used;
    for (const auto& [path, chain] : image->chains) {
        for (const auto& [first, last] : voltest::chain_runs(chain)) {
            for (std::uint32_t c = first; c <= last; ++c) {
                used.insert(c);
            }
        }
    }
    std::vector<std::uint32_t> clusters;
    for (std::uint32_t c = image->cluster_count() + 1;
         c >= 2 && static_cast<int>(clusters.size()) < row().deepest - 2; --c) {
        if (used.count(c) == 0) {
            clusters.push_back(c);
        }
    }
    ASSERT_EQ(static_cast<int>(clusters.size()), row().deepest - 2);
    const std::uint32_t end_of_chain = image->bits == 12   ? 0xFFF
                                       : image->bits == 16 ? 0xFFFF
                                                           : 0x0FFFFFFF;
    const voltest::minfo_geometry& g = image->geometry;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const std::size_t at =
            image->start +
            (g.data_sector() + (clusters[i] - 2) * g.cluster_sectors) * g.sector_bytes;
        std::memset(&image->bytes[at], 0, image->cluster_bytes());
        if (i + 1 < clusters.size()) {
            std::memcpy(&image->bytes[at], "D          ", 11);
            image->bytes[at + 11] = 0x10;
            image->put16(at + 26, clusters[i + 1]);
            image->put16(at + 20, image->bits == 32 ? clusters[i + 1] >> 16 : 0);
        }
        image->set_fat(clusters[i], end_of_chain);
    }
    image->set_entry_cluster("LEVEL3~1   ", clusters[0]);
    auto card = open();
    depth_record walk;
    ASSERT_TRUE(mmcvol::walk_folders(card->get(), {}, walk));
    const bool past = row().deepest > mmcvol::MAX_FOLDER_DEPTH;
    EXPECT_EQ(walk.deepest, past ? mmcvol::MAX_FOLDER_DEPTH : row().deepest);
    std::string below = "Nested/Level 2/Level 3";
    for (int depth = 4; depth <= mmcvol::MAX_FOLDER_DEPTH + 1; ++depth) {
        below += "/D";
    }
    EXPECT_EQ(walk.too_deep, past ? std::vector<std::string>{below} : std::vector<std::string>{});
    const std::string named = "folder /" + below + "/: deeper than " +
                              std::to_string(mmcvol::MAX_FOLDER_DEPTH) + " folders; not walked";
    const std::vector<std::string> problems = card->get().map_blocks().problems;
    EXPECT_EQ(std::count(problems.begin(), problems.end(), named), past ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(tools, deep_folders, ::testing::ValuesIn(on_every_volume(depth_cases)),
                         harness::case_name());

// A free cluster marked bad holds nothing to save; one taken by no file (lost) is kept all the
// same.
TEST_P(damaged_fat, the_map_leaves_out_bad_clusters_and_keeps_lost_ones) {
    const std::uint32_t last = image->cluster_count() + 1;
    image->set_fat(last, image->bad_cluster());
    image->set_fat(last - 1, image->bits == 12 ? 0xFFF : image->bits == 16 ? 0xFFFF : 0x0FFFFFFF);
    auto card = open();
    const mmcvol::volume_geometry g = card->get().geometry();
    const std::uint64_t cluster_blocks = g.cluster_bytes / mmcvol::BLOCK_BYTES;
    const mmcvol::used_blocks used = card->get().map_blocks();
    const auto holds = [&used](std::uint64_t block) {
        for (const mmcvol::block_run& run : used.data) {
            if (block >= run.first && block < run.first + run.count) {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(holds(g.cluster_block + (last - 2) * cluster_blocks));
    EXPECT_TRUE(holds(g.cluster_block + (last - 3) * cluster_blocks));
}

// Only FAT32's root folder has a cluster a folder entry can name.
TEST(damaged_fat32, a_folder_whose_cluster_is_the_root_s_contains_itself) {
    SKIP_WITHOUT_IMAGES();
    const volume_case fat32 = damaged_volumes[1];
    fat_image image(fat32);
    ASSERT_EQ(image.bits, 32);
    image.set_entry_cluster("LEVEL3~1   ", 2);
    voltest::opened_card card(fat32.card, &image.bytes);
    std::string error;
    ASSERT_TRUE(card.open(fat32.partition, error)) << error;
    const mmcvol::result<mmcvol::trail> place =
        mmcvol::resolve_path(card.get(), {}, "/Nested/Level 2/Level 3");
    ASSERT_FALSE(place.ok());
    EXPECT_EQ(place.error(),
              "folder /Nested/Level 2/Level 3 contains itself: its first cluster 2 is that of /");
    // The root is met before any folder is walked: the whole volume is not walked a second time
    // below it.
    walk_record walk;
    ASSERT_TRUE(mmcvol::walk_folders(card.get(), {}, walk));
    EXPECT_EQ(walk.entered.count(2u), 1u);
    EXPECT_EQ(walk.met_before, std::vector<std::string>{"Nested/Level 2/Level 3"});
}

TEST_P(damaged_fat, a_long_name_whose_checksum_is_wrong_gives_way_to_the_short_name) {
    // The long name entries come right before their short entry.
    const std::size_t short_entry = image->entry("ANAMEW~1TXT");
    for (std::size_t at = short_entry - 32; image->bytes[at + 11] == 0x0F; at -= 32) {
        image->bytes[at + 13] ^= 0x5A;
    }
    auto card = open();
    const mmcvol::folder_listing root = card->get().list(card->get().root());
    bool found = false;
    for (const mmcvol::entry& e : root.entries) {
        if (e.short_name == "ANAMEW~1.TXT") {
            found = true;
            EXPECT_EQ(e.name, "ANAMEW~1.TXT");
            EXPECT_NE(e.problem.find("its long name's checksum"), std::string::npos) << e.problem;
            EXPECT_NE(e.problem.find("the short name is shown"), std::string::npos);
        } else {
            EXPECT_TRUE(e.problem.empty()) << e.name << ": " << e.problem;
        }
    }
    EXPECT_TRUE(found);
    // The entry is still found, by its short name.
    EXPECT_EQ(voltest::entry_at(card->get(), "/anamew~1.txt").size, 7u);
}

// A boot sector that states more sectors than its place holds: the volume is read all the same,
// the claim named once among its problems, its files as they are.
TEST_P(damaged_fat, a_volume_longer_than_its_place_is_read) {
    const voltest::minfo_geometry& g = image->geometry;
    const std::size_t b = image->start;
    if (image->get16(b + 19) != 0) {
        image->put16(b + 19, static_cast<std::uint32_t>(g.total_sectors + 1));
    } else {
        image->put32(b + 32, static_cast<std::uint32_t>(g.total_sectors + 1));
    }
    auto card = open();
    const std::vector<std::string> problems = card->get().problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(" it lies in: what lies past them is unreadable"), std::string::npos)
        << problems[0];
    const voltest::file_contents hello =
        voltest::contents_of(card->get(), voltest::entry_at(card->get(), "/hello.txt"));
    EXPECT_TRUE(hello.report.zeros.empty());
    EXPECT_TRUE(hello.bytes == voltest::read_bytes(voltest::images_path(
                                   std::string(GetParam().name) + ".files/hello.txt")));
}

struct boot_lie_case {
    const char* name;
    void (*lie)(fat_image&, std::size_t boot);
    const char* error;        // part of the refusal
    const char* fat32_error;  // on FAT32, when it differs; nullptr: the same
};

const boot_lie_case boot_lie_cases[] = {
    {"sector_size", [](fat_image& f, std::size_t b) { f.put16(b + 11, 300); },
     "300 bytes per sector (512, 1024, 2048 or 4096 are valid)", nullptr},
    {"cluster_size", [](fat_image& f, std::size_t b) { f.bytes[b + 13] = 3; },
     "3 sectors per cluster (a power of two from 1 to 128 is valid)", nullptr},
    {"no_reserved_sectors", [](fat_image& f, std::size_t b) { f.put16(b + 14, 0); },
     "no reserved sectors, though the boot sector is one", nullptr},
    {"no_fat", [](fat_image& f, std::size_t b) { f.bytes[b + 16] = 0; }, "no FAT", nullptr},
    {"fat_too_small",
     [](fat_image& f, std::size_t b) {
         if (f.bits == 32) {
             f.put32(b + 36, 1);
         } else {
             f.put16(b + 22, 1);
         }
     },
     "FATs of 1 sector hold ", nullptr},
    {"root_folder_room",
     [](fat_image& f, std::size_t b) { f.put16(b + 17, f.bits == 32 ? 512 : 0); },
     "without room for root folder entries",
     "FAT32 with room for 512 root folder entries, where FAT32 has none"},
    {"fats_past_the_end",
     [](fat_image& f, std::size_t b) {
         if (f.bits == 32) {
             f.put32(b + 36, static_cast<std::uint32_t>(f.geometry.total_sectors / 2));
         } else {
             f.put16(b + 22, 0xFFFF);
         }
     },
     "leaving no room for data", nullptr},
};

using lying_boot_sector = rows_on_volume<boot_lie_case>;

TEST_P(lying_boot_sector, is_refused) {
    const boot_lie_case& c = row();
    const voltest::minfo_geometry& g = image->geometry;
    c.lie(*image, image->start);
    voltest::opened_card card(volume().card, &image->bytes);
    mmcvol::result<std::unique_ptr<mmcvol::volume>> opened = mmcvol::open_volume(
        card.cache, image->start / mmcvol::BLOCK_BYTES,
        volume().partition == 0 ? card.table.card_blocks
                                : g.total_sectors * (g.sector_bytes / mmcvol::BLOCK_BYTES));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().rfind("boot sector: ", 0), 0u) << opened.error();
    const char* error = image->bits == 32 && c.fat32_error != nullptr ? c.fat32_error : c.error;
    EXPECT_NE(opened.error().find(error), std::string::npos) << opened.error();
}

INSTANTIATE_TEST_SUITE_P(tools, lying_boot_sector,
                         ::testing::ValuesIn(on_every_volume(boot_lie_cases)),
                         harness::case_name());

TEST_P(damaged_fat, blocks_that_cannot_be_read_are_zeros_named_or_read_from_the_other_fat) {
    auto card = open();
    mmcvol::volume& v = card->get();
    const mmcvol::volume_geometry geometry = v.geometry();
    const std::uint64_t cluster_blocks = geometry.cluster_bytes / mmcvol::BLOCK_BYTES;
    const auto block_of = [&](std::uint32_t cluster) {
        return geometry.cluster_block + (cluster - 2) * cluster_blocks;
    };

    // The second and the last block of a file of 4097 bytes: the last holds one byte.
    const mmcvol::entry file = voltest::entry_at(v, "/Sizes/size 4097.bin");
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> runs =
        voltest::chain_runs(image->chains.at("Sizes/size 4097.bin"));
    ASSERT_EQ(runs.size(), 1u);
    const std::uint64_t second = block_of(runs[0].first) + 1;
    const std::uint64_t last = block_of(runs[0].first) + 8;
    card->log->failing = {second, last};
    const voltest::file_contents got = voltest::contents_of(v, file);
    EXPECT_TRUE(got.report.problem.empty()) << got.report.problem;
    EXPECT_EQ(got.report.bytes, 4097u);
    ASSERT_EQ(got.report.zeros.size(), 2u);
    EXPECT_EQ(got.report.zeros[0].offset, 512u);
    EXPECT_EQ(got.report.zeros[0].length, 512u);
    EXPECT_EQ(got.report.zeros[0].reason, "block " + std::to_string(second) +
                                              ": test fault at block " + std::to_string(second));
    EXPECT_EQ(got.report.zeros[1].offset, 4096u);
    EXPECT_EQ(got.report.zeros[1].length, 1u);
    std::vector<std::uint8_t> expected = voltest::read_bytes(
        voltest::images_path(std::string(GetParam().name) + ".files/Sizes/size 4097.bin"));
    std::fill(expected.begin() + 512, expected.begin() + 1024, 0);
    expected[4096] = 0;
    EXPECT_TRUE(got.bytes == expected);

    // The first FAT's blocks fail: the second FAT gives the chain. (The entry is found first: a
    // FAT32 root folder needs the FAT too.)
    const mmcvol::entry fragmented_entry = voltest::entry_at(v, "/Fragmented.bin");
    const std::uint64_t fat_block =
        geometry.first_block +
        image->geometry.reserved * (image->geometry.sector_bytes / mmcvol::BLOCK_BYTES);
    const std::uint64_t fat_blocks =
        image->geometry.fat_sectors * (image->geometry.sector_bytes / mmcvol::BLOCK_BYTES);
    card->log->failing.clear();
    for (std::uint64_t b = fat_block; b < fat_block + fat_blocks; ++b) {
        card->log->failing.insert(b);
    }
    card->cache.forget();
    const voltest::file_contents fragmented = voltest::contents_of(v, fragmented_entry);
    EXPECT_TRUE(fragmented.report.problem.empty()) << fragmented.report.problem;
    EXPECT_TRUE(fragmented.bytes == voltest::read_bytes(voltest::images_path(
                                        std::string(GetParam().name) + ".files/Fragmented.bin")));
    // Both FATs fail.
    for (std::uint64_t b = fat_block + fat_blocks; b < fat_block + 2 * fat_blocks; ++b) {
        card->log->failing.insert(b);
    }
    card->cache.forget();
    const voltest::file_contents lost = voltest::contents_of(v, fragmented_entry);
    EXPECT_NE(lost.report.problem.find("could not be read: FAT block"), std::string::npos)
        << lost.report.problem;
    EXPECT_LT(lost.report.bytes, 40000u);
    card->log->failing.clear();

    // The second block of a folder: its entries are missing, the others listed.
    const mmcvol::entry many = voltest::entry_at(v, "/Many");
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> many_runs =
        voltest::chain_runs(image->chains.at("Many"));
    const std::uint64_t folder_block = cluster_blocks > 1 ? block_of(many_runs[0].first) + 1
                                       : many_runs[0].second > many_runs[0].first
                                           ? block_of(many_runs[0].first + 1)
                                           : block_of(many_runs[1].first);
    card->log->failing = {folder_block};
    card->cache.forget();
    const mmcvol::folder_listing listing = v.list(many);
    ASSERT_EQ(listing.problems.size(), 1u);
    EXPECT_EQ(listing.problems[0], "folder block " + std::to_string(folder_block) +
                                       " could not be read (test fault at block " +
                                       std::to_string(folder_block) + "): its entries are missing");
    EXPECT_GT(listing.entries.size(), 100u);
    EXPECT_LT(listing.entries.size(), 152u);

    // The boot sector.
    card->log->failing = {geometry.first_block};
    card->cache.forget();
    mmcvol::result<std::unique_ptr<mmcvol::volume>> reopened =
        mmcvol::open_volume(card->cache, geometry.first_block, geometry.block_count);
    ASSERT_FALSE(reopened.ok());
    EXPECT_EQ(reopened.error(), "its boot sector at block " + std::to_string(geometry.first_block) +
                                    " could not be read: test fault at block " +
                                    std::to_string(geometry.first_block));
}

INSTANTIATE_TEST_SUITE_P(tools, damaged_fat, ::testing::ValuesIn(damaged_volumes),
                         harness::case_name());

}  // namespace
