// A card's layout, made without a card: held to the erase boundary, read back by the volume layer
// itself, and judged by fsck.fat and fsck.exfat on the partition written out as a sparse file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "testing/case_table.h"
#include "testing/scratch_folder.h"
#include "volume/block_cache.h"
#include "volume/format_layout.h"
#include "volume/partitions.h"
#include "volume/volume.h"

namespace {

using mmcvol::format_layout;
using mmcvol::format_request;
using mmcvol::volume_kind;

constexpr std::uint64_t MIB = 2048;  // blocks
constexpr std::uint64_t GIB = 1024 * MIB;

// The card after the layout was written onto a card of zeros.
mmcvol::block_device layout_device(const format_layout& layout, std::uint64_t capacity) {
    mmcvol::block_device d;
    d.block_count = capacity;
    d.read = [&layout](std::uint64_t first, std::uint32_t count, std::uint8_t* into) {
        std::fill(into, into + std::uint64_t{count} * BLOCK_BYTES, 0);
        for (const mmcvol::layout_block& b : layout.blocks) {
            if (b.block >= first && b.block < first + count) {
                std::copy(b.bytes.begin(), b.bytes.end(), into + (b.block - first) * BLOCK_BYTES);
            }
        }
        return std::vector<mmcvol::block_failure>{};
    };
    return d;
}

// The partition alone as a sparse file, for the tools that check a volume.
std::string write_partition(const format_layout& layout, const std::filesystem::path& path) {
    {
        std::ofstream out(path, std::ios::binary);
        for (const mmcvol::layout_block& b : layout.blocks) {
            if (b.block >= layout.partition_first) {
                out.seekp(
                    static_cast<std::streamoff>((b.block - layout.partition_first) * BLOCK_BYTES));
                out.write(reinterpret_cast<const char*>(b.bytes.data()), BLOCK_BYTES);
            }
        }
    }
    std::filesystem::resize_file(path, layout.partition_blocks * BLOCK_BYTES);
    return path.string();
}

bool have_tool(const char* name) {
    const std::string probe = std::string("command -v ") + name +
                              " >/dev/null 2>&1 || test -x /usr/sbin/" + name +
                              " || test -x /sbin/" + name;
    return std::system(probe.c_str()) == 0;
}

// The tool's words and whether it passed the volume.
std::pair<bool, std::string> run_tool(const std::string& command) {
    std::string words;
    FILE* p = popen(("PATH=$PATH:/usr/sbin:/sbin " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return {false, "popen failed"};
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        words += buffer;
    }
    return {pclose(p) == 0, words};
}

struct layout_case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t card_boundary;  // the card's own, 0 for none
    bool high_capacity;
    std::optional<volume_kind> named;
    const char* label;
    volume_kind kind;
    std::uint64_t boundary;  // expected
    std::uint32_t cluster;   // expected, blocks
    const char* label_read;  // as the reader gives it back
};

const layout_case layout_cases[] = {
    {"fat12_8_mib_by_capacity", 8 * MIB, 0, false, std::nullopt, "CAMERA", volume_kind::fat12, 16,
     16, "CAMERA"},
    {"fat12_64_mib_on_the_cards_allocation_unit", 64 * MIB, 1024, false, std::nullopt, "cnc",
     volume_kind::fat12, 1024, 32, "CNC"},
    // 4,093 clusters of 16 KiB: one too many for FAT12, so FAT16 with the same clusters.
    {"fat16_64_mib_just_past_what_fat12_holds", 64 * MIB, 0, false, std::nullopt, "EDGE",
     volume_kind::fat16, 32, 32, "EDGE"},
    {"fat32_1_gib_sdhc_by_its_kind", 1 * GIB, 8192, true, std::nullopt, "SMALLHC",
     volume_kind::fat32, 8192, 16, "SMALLHC"},
    {"fat16_1_gib_by_capacity", 1 * GIB, 0, false, std::nullopt, "SYNTH", volume_kind::fat16, 128,
     32, "SYNTH"},
    {"fat16_1_9_gib_card_of_2_gb", 3862528, 8192, false, std::nullopt, "SD2GB", volume_kind::fat16,
     8192, 64, "SD2GB"},
    {"fat32_8_gib_sdhc", 8 * GIB, 8192, true, std::nullopt, "SDHC", volume_kind::fat32, 8192, 64,
     "SDHC"},
    {"fat32_32_gb_sdhc", 62333952, 8192, true, std::nullopt, "BIG", volume_kind::fat32, 8192, 64,
     "BIG"},
    {"fat32_16_gib_allocation_unit_of_64_mib", 16 * GIB, 131072, true, std::nullopt, "AU64",
     volume_kind::fat32, 131072, 64, "AU64"},
    {"fat32_named_on_256_mib", 256 * MIB, 0, false, volume_kind::fat32, "SMALL32",
     volume_kind::fat32, 64, 4, "SMALL32"},
    {"fat16_named_on_24_mib_allocation_unit", 128 * MIB, 24 * MIB, false, volume_kind::fat16, "ODD",
     volume_kind::fat16, 24 * MIB, 32, "ODD"},
    {"exfat_64_gb_sdxc", 124735488, 8192, true, std::nullopt, "SDXC", volume_kind::exfat, 32768,
     256, "SDXC"},
    {"exfat_named_on_64_mib_unicode_label", 64 * MIB, 1024, false, volume_kind::exfat,
     "\xC5\xA0ibenik", volume_kind::exfat, 1024, 8, "\xC5\xA0ibenik"},
    {"exfat_named_on_8_gib", 8 * GIB, 8192, true, volume_kind::exfat, "EX8", volume_kind::exfat,
     8192, 64, "EX8"},
};

class format_layout_case : public ::testing::TestWithParam<layout_case> {
  protected:
    format_layout made(const layout_case& c) {
        format_request r;
        r.capacity_blocks = c.capacity;
        r.erase_boundary_blocks = c.card_boundary;
        r.high_capacity = c.high_capacity;
        r.kind = c.named;
        r.label = c.label;
        r.serial = 0x1234ABCD;
        r.time = {2026, 12, 31, 23, 58, 30};
        const mmcvol::result<format_layout> l = mmcvol::lay_out_format(r);
        EXPECT_TRUE(l.ok()) << l.error();
        return l.ok() ? l.value() : format_layout{};
    }
};

TEST_P(format_layout_case, partition_and_cluster_2_lie_on_the_boundary) {
    const layout_case& c = GetParam();
    const format_layout l = made(c);
    EXPECT_EQ(l.kind, c.kind);
    EXPECT_EQ(l.boundary_blocks, c.boundary);
    EXPECT_EQ(l.cluster_blocks, c.cluster);
    EXPECT_EQ(l.partition_first % c.boundary, 0u);
    EXPECT_GT(l.partition_first, 0u);
    EXPECT_EQ(l.cluster_block % c.boundary, 0u);
    EXPECT_EQ(l.partition_first + l.partition_blocks, c.capacity);
    // Every block from 0 to the end once: written or a stretch of zeros, in order.
    std::uint64_t next = 0;
    std::size_t z = 0;
    for (const mmcvol::layout_block& b : l.blocks) {
        while (z < l.zeros.size() && l.zeros[z].first == next) {
            next += l.zeros[z++].count;
        }
        ASSERT_EQ(b.block, next) << "block " << b.block;
        ++next;
    }
    while (z < l.zeros.size() && l.zeros[z].first == next) {
        next += l.zeros[z++].count;
    }
    EXPECT_EQ(z, l.zeros.size());
    EXPECT_EQ(next, l.end_block());
}

TEST_P(format_layout_case, the_volume_layer_opens_it_and_lists_its_empty_root_with_the_label) {
    const layout_case& c = GetParam();
    const format_layout l = made(c);
    mmcvol::block_cache cache(layout_device(l, c.capacity));
    const mmcvol::partition_table table = mmcvol::read_partition_table(cache);
    ASSERT_EQ(table.kind, mmcvol::table_kind::mbr);
    ASSERT_EQ(table.partitions.size(), 1u);
    EXPECT_EQ(table.partitions[0].first_block, l.partition_first);
    EXPECT_EQ(table.partitions[0].block_count, l.partition_blocks);
    auto opened = mmcvol::open_volume(cache, l.partition_first, l.partition_blocks);
    ASSERT_TRUE(opened.ok()) << opened.error();
    mmcvol::volume& v = *opened.value();
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.label(), c.label_read);
    EXPECT_EQ(l.label, c.label_read);
    const mmcvol::volume_geometry g = v.geometry();
    EXPECT_EQ(g.cluster_block, l.cluster_block);
    EXPECT_EQ(g.cluster_count, l.cluster_count);
    EXPECT_EQ(g.serial, 0x1234ABCDu);
    const mmcvol::folder_listing root = v.list(v.root());
    EXPECT_TRUE(root.problems.empty()) << root.problems.front();
    EXPECT_TRUE(root.entries.empty());
    EXPECT_TRUE(v.problems().empty()) << v.problems().front();
}

TEST_P(format_layout_case, fsck_finds_nothing_to_mend) {
    const layout_case& c = GetParam();
    const bool exfat = c.kind == volume_kind::exfat;
    const char* tool = exfat ? "fsck.exfat" : "fsck.fat";
    if (!have_tool(tool)) {
        if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
            FAIL() << tool << " is missing";
        }
        GTEST_SKIP() << tool << " is missing";
    }
    const format_layout l = made(c);
    harness::scratch_folder folder;
    const std::string image = write_partition(l, folder / "partition.img");
    const auto [passed, words] =
        run_tool(std::string(tool) + (exfat ? " -n -v " : " -n -v ") + image);
    EXPECT_TRUE(passed) << words;
    if (!exfat) {
        // fsck.fat takes the cluster count for the kind: a count on the wrong side of 4,085 or
        // 65,525 is read as another kind.
        EXPECT_NE(words.find(std::to_string(l.cluster_count) + " data clusters"), std::string::npos)
            << words;
    }
}

INSTANTIATE_TEST_SUITE_P(kinds_and_capacities, format_layout_case,
                         ::testing::ValuesIn(layout_cases), harness::case_name());

struct refusal_case {
    const char* name;
    std::uint64_t capacity;
    std::optional<volume_kind> named;
    const char* label;
    const char* reason;  // a part of the refusal
};

const refusal_case refusal_cases[] = {
    {"fat12_on_32_gib", 32 * GIB, volume_kind::fat12, "", "too large for FAT12"},
    {"fat16_on_8_gib", 8 * GIB, volume_kind::fat16, "", "too large for FAT16"},
    {"fat32_on_16_mib", 16 * MIB, volume_kind::fat32, "", "too small for FAT32"},
    {"fat16_on_1_mib", 1 * MIB, volume_kind::fat16, "", "too small for FAT16"},
    {"exfat_on_1_mib", 1 * MIB, volume_kind::exfat, "", "too small for exFAT"},
    {"card_of_16_blocks", 16, std::nullopt, "", "too small"},
    {"fat_label_of_12", 64 * MIB, std::nullopt, "ABCDEFGHIJKL", "at most 11 characters"},
    {"fat_label_with_a_dot", 64 * MIB, std::nullopt, "MY.CARD", "'.'"},
    {"fat_label_outside_ascii", 64 * MIB, volume_kind::fat16, "\xC5\xA0IBENIK", "outside ASCII"},
    {"fat_label_with_a_control_character", 64 * MIB, std::nullopt, "A\x1B[2J", "control"},
    {"fat_label_starting_blank", 64 * MIB, std::nullopt, " CARD", "begin with a blank"},
    {"exfat_label_of_12_units", 64 * MIB, volume_kind::exfat, "ABCDEFGHIJKL", "at most 11 UTF-16"},
    {"exfat_label_with_a_star", 64 * MIB, volume_kind::exfat, "A*B", "cannot hold"},
    {"exfat_label_with_a_tab", 64 * MIB, volume_kind::exfat, "A\tB", "cannot hold"},
    {"exfat_label_not_utf8", 64 * MIB, volume_kind::exfat, "A\xFF", "cannot hold"},
};

class format_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(format_refusal, gives_the_reason_and_no_layout) {
    const refusal_case& c = GetParam();
    format_request r;
    r.capacity_blocks = c.capacity;
    r.kind = c.named;
    r.label = c.label;
    const mmcvol::result<format_layout> l = mmcvol::lay_out_format(r);
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.error().find(c.reason), std::string::npos) << l.error();
}

INSTANTIATE_TEST_SUITE_P(refusals, format_refusal, ::testing::ValuesIn(refusal_cases),
                         harness::case_name());

}  // namespace
