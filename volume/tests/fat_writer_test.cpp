// The FAT writer's refusals, what it writes for a file, and what it reads and writes to do it, on
// volumes the real tools made.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "volume/bytes.h"
#include "volume/fat_writer.h"
#include "volume/tests/failing_writes.h"
#include "volume/tests/image_fixture.h"

namespace {

// A volume of a card in memory, opened for reading and writing; the card's bytes may be changed
// before it is opened.
struct writable {
    explicit writable(const voltest::volume_case& v)
        : bytes(std::make_shared<std::vector<std::uint8_t>>(
              voltest::read_bytes(voltest::images_path(v.card)))),
          log(std::make_shared<voltest::write_log>()),
          reads(std::make_shared<voltest::device_log>()), partition(v.partition) {
        mmcvol::block_cache scan(mmcvol::memory_device(*bytes));
        mmcvol::partition_table table = mmcvol::read_partition_table(scan);
        std::string error;
        const mmcvol::partition* chosen = mmcvol::choose_partition(table, partition, error);
        EXPECT_NE(chosen, nullptr) << error;
        first = chosen != nullptr ? chosen->first_block : 0;
        count = chosen != nullptr ? chosen->block_count : 0;
    }

    std::uint8_t* block(std::uint64_t volume_block) {
        return bytes->data() + (first + volume_block) * mmcvol::BLOCK_BYTES;
    }

    // Opens the reader, then the writer; the writer's refusal, or empty.
    std::string open() {
        mmcvol::block_device device = voltest::failing_writes(bytes, log);
        const mmcvol::write_function write = device.write;
        cache = std::make_unique<mmcvol::block_cache>(voltest::logged(device, reads));
        auto opened = mmcvol::open_volume(*cache, first, count);
        EXPECT_TRUE(opened.ok()) << opened.error();
        reader = std::move(opened.value());
        auto writing = mmcvol::fat_writer::open(*reader, *cache, write);
        if (!writing.ok()) {
            return writing.error();
        }
        writer = std::move(writing.value());
        return {};
    }

    mmcvol::entry at(const std::string& path) { return voltest::entry_at(*reader, path); }

    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::shared_ptr<voltest::write_log> log;
    std::shared_ptr<voltest::device_log> reads;
    int partition;
    std::uint64_t first = 0, count = 0;
    std::unique_ptr<mmcvol::block_cache> cache;
    std::unique_ptr<mmcvol::volume> reader;
    std::unique_ptr<mmcvol::fat_writer> writer;
};

mmcvol::put_source source_of(std::size_t size, std::time_t modified = 1600000000) {
    mmcvol::put_source source;
    source.size = size;
    source.modified = modified;
    source.read = [](std::uint64_t offset, std::uint8_t* into, std::size_t n, std::string&) {
        for (std::size_t i = 0; i < n; ++i) {
            into[i] = static_cast<std::uint8_t>((offset + i) * 13 / 7);
        }
        return true;
    };
    return source;
}

const voltest::volume_case& fat12 = voltest::fat_volumes[0];
const voltest::volume_case& fat16 = voltest::fat_volumes[1];
const voltest::volume_case& fat32 = voltest::fat_volumes[3];

// The FAT's first block and one FAT's size, from the boot sector.
std::uint64_t fat_start(writable& w) {
    return mmcvol::le16(w.block(0) + 14);
}
std::uint64_t fat_size(writable& w) {
    const std::uint16_t small = mmcvol::le16(w.block(0) + 22);
    return small != 0 ? small : mmcvol::le32(w.block(0) + 36);
}

// Sets a FAT16 entry in both FATs.
void set_fat16(writable& w, std::uint32_t cluster, std::uint16_t value) {
    for (int copy = 0; copy < 2; ++copy) {
        std::uint8_t* at = w.block(fat_start(w) + copy * fat_size(w)) + 2 * cluster;
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
    }
}

std::uint32_t first_cluster_of(const voltest::volume_case& v, const std::string& path) {
    writable w(v);
    EXPECT_EQ(w.open(), "");
    return w.at(path).data.first_cluster;
}

struct damage_case {
    std::string name;
    std::function<void(writable&)> damage;
    bool at_open;  // refused when opened, else when folder is checked
    const char* folder;
    const char* refusal;  // words the refusal holds
};

const damage_case damage_cases[] = {
    {"dirty_flag_set", [](writable& w) { w.block(fat_start(w))[3] &= 0x7F; }, true, "/",
     "dirty flag is set"},
    {"chains_cross",
     [](writable& w) {
         set_fat16(w, first_cluster_of(fat16, "/hello.txt"),
                   static_cast<std::uint16_t>(first_cluster_of(fat16, "/README")));
     },
     false, "/", "crosses another"},
    {"chain_past_the_fat_end",
     [](writable& w) { set_fat16(w, first_cluster_of(fat16, "/hello.txt"), 0xFFF0); }, false, "/",
     "past the FAT's end"},
    {"chain_into_a_free_cluster",
     [](writable& w) {
         const std::uint32_t c = first_cluster_of(fat16, "/Sizes/size 300000.bin");
         set_fat16(w, c + 1, 0);
     },
     false, "/Sizes", "free"},
};

class damaged_volume : public ::testing::TestWithParam<damage_case> {};

TEST_P(damaged_volume, is_refused_for_writing_and_still_read) {
    SKIP_WITHOUT_IMAGES();
    writable w(fat16);
    GetParam().damage(w);
    const std::string refused = w.open();
    std::string said = refused;
    if (!GetParam().at_open) {
        ASSERT_EQ(refused, "");
        const mmcvol::result<bool> checked = w.writer->check_folder(w.at(GetParam().folder));
        ASSERT_FALSE(checked.ok());
        said = checked.error();
    }
    EXPECT_NE(said.find(GetParam().refusal), std::string::npos) << said;
    EXPECT_FALSE(w.reader->list(w.reader->root()).entries.empty());
    EXPECT_EQ(w.log->writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(fat16, damaged_volume, ::testing::ValuesIn(damage_cases),
                         harness::case_name());

TEST(fat_writer, checks_room_before_writing_anything) {
    SKIP_WITHOUT_IMAGES();
    writable w(fat12);
    ASSERT_EQ(w.open(), "");
    const mmcvol::result<std::uint64_t> free = w.writer->free_bytes();
    ASSERT_TRUE(free.ok());
    const mmcvol::result<mmcvol::entry> added = w.writer->add_file(
        w.reader->root(), "too big.bin", source_of(free.value() + 1), "/too big.bin");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "needs " + std::to_string(free.value() + w.writer->cluster_bytes()) +
                                 " bytes, " + std::to_string(free.value()) + " free");
    EXPECT_TRUE(w.writer->commit().ok);
    EXPECT_EQ(w.log->writes, 0u);
}

TEST(fat_writer, puts_a_mebibyte_as_one_run_and_reads_only_what_it_needs) {
    SKIP_WITHOUT_IMAGES();
    writable w(fat32);
    ASSERT_EQ(w.open(), "");
    const mmcvol::result<std::uint64_t> free_before = w.writer->free_bytes();
    ASSERT_TRUE(free_before.ok());
    EXPECT_FALSE(w.writer->free_counted()) << "FSInfo vouches for the count";
    w.reads->clear();
    ASSERT_TRUE(
        w.writer
            ->add_file(w.reader->root(), "a mebibyte.bin", source_of(1 << 20), "/a mebibyte.bin")
            .ok());
    const mmcvol::commit_report done = w.writer->commit();
    ASSERT_TRUE(done.ok) << done.failure;
    EXPECT_EQ(done.data_blocks, 2048u);
    // The dirty mark and its clearing, one data run, the FAT blocks the chain's entries lie in,
    // in each of the two copies as one run, the folder block and FSInfo.
    const std::uint64_t chain_fat_blocks = (1 << 20) / w.writer->cluster_bytes() * 4 / 512;
    const std::uint64_t fat_blocks_written = done.blocks_written - 2048 - 2 - 1 - 1;
    EXPECT_GE(fat_blocks_written, 2 * chain_fat_blocks);
    EXPECT_LE(fat_blocks_written, 2 * (chain_fat_blocks + 1));
    EXPECT_EQ(done.writes, 2 + 1 + 2 + 1 + 1u);
    EXPECT_LT(w.reads->blocks(), 40u) << "the folder, the FAT blocks searched and FSInfo";

    writable again(fat32);
    again.bytes = w.bytes;
    ASSERT_EQ(again.open(), "") << "the dirty flag is cleared after";
    const mmcvol::result<std::uint64_t> free_after = again.writer->free_bytes();
    ASSERT_TRUE(free_after.ok());
    EXPECT_EQ(free_before.value() - free_after.value(), again.writer->bytes_taken(1 << 20));
    const mmcvol::entry put = again.at("/a mebibyte.bin");
    EXPECT_EQ(put.size, 1u << 20);
    const voltest::file_contents got = voltest::contents_of(*again.reader, put);
    std::vector<std::uint8_t> expected(1 << 20);
    std::string why;
    source_of(1 << 20).read(0, expected.data(), expected.size(), why);
    EXPECT_EQ(got.bytes, expected);
}

TEST(fat_writer, counts_free_clusters_when_fsinfo_does_not_vouch) {
    SKIP_WITHOUT_IMAGES();
    writable vouched(fat32);
    ASSERT_EQ(vouched.open(), "");
    const std::uint64_t truth = vouched.writer->free_bytes().value();

    writable w(fat32);
    std::uint8_t* info = w.block(mmcvol::le16(w.block(0) + 48));
    std::memset(info + 488, 0xFF, 4);
    ASSERT_EQ(w.open(), "");
    EXPECT_EQ(w.writer->free_bytes().value(), truth);
    EXPECT_TRUE(w.writer->free_counted());
    ASSERT_TRUE(w.writer->add_file(w.reader->root(), "x.bin", source_of(5000), "/x.bin").ok());
    ASSERT_TRUE(w.writer->commit().ok);
    const std::uint32_t stated = mmcvol::le32(info + 488);
    EXPECT_EQ(stated * std::uint64_t{w.writer->cluster_bytes()},
              truth - w.writer->bytes_taken(5000));
}

TEST(fat_writer, writes_long_names_short_names_and_two_second_local_times) {
    SKIP_WITHOUT_IMAGES();
    writable w(fat16);
    ASSERT_EQ(w.open(), "");
    std::tm local{};
    local.tm_year = 2023 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 6;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    ASSERT_TRUE(
        w.writer->add_file(w.reader->root(), "MixedCase two.TxT", source_of(10, when), "/m").ok());
    ASSERT_TRUE(w.writer->add_file(w.reader->root(), "lower.bin", source_of(10, when), "/l").ok());
    ASSERT_TRUE(w.writer->commit().ok);

    writable again(fat16);
    again.bytes = w.bytes;
    ASSERT_EQ(again.open(), "");
    const mmcvol::entry mixed = again.at("/MixedCase two.TxT");
    EXPECT_EQ(mixed.name, "MixedCase two.TxT");
    EXPECT_EQ(mixed.short_name, "MIXEDC~2.TXT") << "MIXEDC~1.TXT is MixedCase.TxT's";
    EXPECT_EQ(mmcvol::format_timestamp(mixed.modified), "2023-05-06 07:08");
    EXPECT_EQ(mixed.modified.second, 8);
    const mmcvol::entry lower = again.at("/lower.bin");
    EXPECT_EQ(lower.short_name, "lower.bin") << "case flags, no long name";
}

}  // namespace
