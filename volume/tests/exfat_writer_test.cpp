// exFAT written as FAT is: a command stopped at every write it makes leaves every file that was
// there whole to the volume layer's own reader, and the one the command was about as it was or as
// the command would leave it. The volume is laid out as format lays one out and filled by the
// writer itself; fsck.exfat judges every volume a command finished.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/scratch_folder.h"
#include "volume/bytes.h"
#include "volume/exfat.h"
#include "volume/exfat_writer.h"
#include "volume/format_layout.h"
#include "volume/tests/failing_writes.h"
#include "volume/tests/image_fixture.h"

namespace {

using files = std::map<std::string, std::vector<std::uint8_t>>;

constexpr std::uint64_t CARD_BLOCKS = 16 * 2048;  // 16 MiB

void gather(mmcvol::volume& found, const mmcvol::entry& folder, const std::string& path,
            files& into, int depth = 0) {
    ASSERT_LT(depth, 32) << path;
    const mmcvol::folder_listing listing = found.list(folder);
    for (const std::string& problem : listing.problems) {
        into[path + "/?problem"] = std::vector<std::uint8_t>(problem.begin(), problem.end());
    }
    for (const mmcvol::entry& e : listing.entries) {
        const std::string inner = path + "/" + e.name;
        if (e.folder) {
            into[inner + "/"] = {};
            gather(found, e, inner, into, depth + 1);
            continue;
        }
        voltest::file_contents got = voltest::contents_of(found, e);
        if (!got.report.problem.empty() || !got.report.zeros.empty() || !e.problem.empty()) {
            got.bytes = {0xDE, 0xAD};
            got.bytes.insert(got.bytes.end(), inner.begin(), inner.end());
        }
        into[inner] = got.bytes;
    }
}

bool have_fsck_exfat() {
    return std::system("command -v fsck.exfat >/dev/null 2>&1 || test -x /usr/sbin/fsck.exfat || "
                       "test -x /sbin/fsck.exfat") == 0;
}

// What fsck.exfat -n says of the volume: empty when it finds nothing to repair.
std::string fsck_says(const std::vector<std::uint8_t>& card, std::uint64_t first_block) {
    harness::scratch_folder folder;
    const std::string image = (folder / "volume.img").string();
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(card.data() + first_block * 512),
                  static_cast<std::streamsize>(card.size() - first_block * 512));
    }
    const std::string said = (folder / "said").string();
    const int status = std::system(
        ("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n '" + image + "' >'" + said + "' 2>&1").c_str());
    return status == 0 ? std::string() : voltest::read_text(said);
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> made(size);
    for (std::size_t i = 0; i < size; ++i) {
        made[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 511);
    }
    return made;
}

mmcvol::put_source source_of(std::vector<std::uint8_t> data) {
    auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
    mmcvol::put_source source;
    source.size = shared->size();
    source.modified = 1600000000;
    source.read = [shared](std::uint64_t offset, std::uint8_t* into, std::size_t count,
                           std::string&) {
        std::memcpy(into, shared->data() + offset, count);
        return true;
    };
    return source;
}

// A card in memory, its volume opened for reading and for writing.
struct stage {
    stage(const std::vector<std::uint8_t>& card, std::uint64_t stop_at, voltest::stop_kind kind)
        : bytes(std::make_shared<std::vector<std::uint8_t>>(card)),
          log(std::make_shared<voltest::write_log>()),
          cache((log->stop_at = stop_at, log->kind = kind, voltest::failing_writes(bytes, log))) {
        table = mmcvol::read_partition_table(cache);
        std::string error;
        const mmcvol::partition* chosen = mmcvol::choose_partition(table, 1, error);
        EXPECT_NE(chosen, nullptr) << error;
        if (chosen == nullptr) {
            return;
        }
        first_block = chosen->first_block;
        auto opened = mmcvol::open_volume(cache, chosen->first_block, chosen->block_count);
        EXPECT_TRUE(opened.ok()) << opened.error();
        if (!opened.ok()) {
            return;
        }
        reader = std::move(opened.value());
        auto writing =
            mmcvol::open_writer(*reader, cache, voltest::failing_writes(bytes, log).write);
        EXPECT_TRUE(writing.ok()) << writing.error();
        if (writing.ok()) {
            writer = std::move(writing.value());
        }
    }

    files all() {
        files found;
        gather(*reader, reader->root(), "", found);
        return found;
    }
    mmcvol::entry at(const std::string& path) { return voltest::entry_at(*reader, path); }
    bool put(const std::string& folder, const std::string& name,
             const std::vector<std::uint8_t>& data) {
        return writer->add_file(at(folder), name, source_of(data), name).ok() &&
               writer->commit().ok;
    }

    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::shared_ptr<voltest::write_log> log;
    mmcvol::block_cache cache;
    mmcvol::partition_table table;
    std::uint64_t first_block = 0;
    std::unique_ptr<mmcvol::volume> reader;
    std::unique_ptr<mmcvol::volume_writer> writer;
};

const std::vector<std::uint8_t> new_file = pattern_bytes(70000, 3);
// 240 characters: a set of 18 entries, more than a block holds, put where its file entry is the
// last of its block and its stream extension the first of the next.
const std::string long_name = "a name of 240 characters" + std::string(212, '_') + ".txt";
const std::vector<std::uint8_t> small_file = pattern_bytes(700, 9);

// "many files, number 07.txt": 30 characters, a set of four entries; 32 of them fill a
// cluster of 4 KiB.
std::string many_name(int k) {
    char name[64];
    std::snprintf(name, sizeof name, "many files, number %02d.txt", k);
    return std::string(name) + std::string(30 - std::strlen(name), '_');
}

// An empty exFAT volume on a card, as format lays one out.
std::vector<std::uint8_t> blank_card() {
    mmcvol::format_request request;
    request.capacity_blocks = CARD_BLOCKS;
    request.erase_boundary_blocks = 1024;
    request.kind = mmcvol::volume_kind::exfat;
    request.label = "WRITTEN";
    const mmcvol::result<mmcvol::format_layout> layout = mmcvol::lay_out_format(request);
    EXPECT_TRUE(layout.ok()) << layout.error();
    std::vector<std::uint8_t> bytes(CARD_BLOCKS * 512);
    if (layout.ok()) {
        for (const mmcvol::layout_block& b : layout.value().blocks) {
            std::memcpy(bytes.data() + b.block * 512, b.bytes.data(), 512);
        }
    }
    return bytes;
}

// An exFAT volume as format lays one out, filled by the writer.
const std::vector<std::uint8_t>& filled_card() {
    static const std::vector<std::uint8_t> card = [] {
        const std::vector<std::uint8_t> bytes = blank_card();
        stage s(bytes, 0, voltest::stop_kind::fails);
        EXPECT_TRUE(s.writer);
        if (!s.writer) {
            return bytes;
        }
        const auto folder = [&s](const std::string& in, const std::string& name) {
            return s.writer->add_folder(s.at(in), name, name).ok() && s.writer->commit().ok;
        };
        bool ok =
            s.put("/", "README", small_file) && s.put("/", "hello.txt", pattern_bytes(20, 1)) &&
            s.put("/", "x1", pattern_bytes(10, 8)) && s.put("/", "x2", pattern_bytes(10, 9)) &&
            s.put("/", long_name, pattern_bytes(900, 8));
        ok = ok && folder("/", "Nested") && folder("/Nested", "Level 2") &&
             s.put("/Nested/Level 2", "deep.bin", pattern_bytes(5000, 4)) &&
             s.put("/Nested", "beside.txt", pattern_bytes(300, 5));
        ok = ok && folder("/", "Sizes") &&
             s.put("/Sizes", "size 300000.bin", pattern_bytes(300000, 6));
        // The cluster after Many's own is taken at once: when it grows it takes a FAT chain.
        ok = ok && folder("/", "Many") && s.put("/", "after many.bin", pattern_bytes(4096, 7));
        for (int k = 0; k < 32 && ok; ++k) {
            ok = s.put("/Many", many_name(k), pattern_bytes(10, static_cast<std::uint8_t>(k)));
        }
        EXPECT_TRUE(ok);
        return *s.bytes;
    }();
    return card;
}

struct command {
    std::function<bool(stage&)> plan;
    std::function<bool(const std::string& path, const files& before, const files& after)> allowed;
};

bool same_or_absent(const std::string& path, const files& before, const files& after) {
    const auto was = before.find(path), is = after.find(path);
    return is == after.end() || (was != before.end() && was->second == is->second);
}

bool starts(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool moved(const std::string& path, const std::string& from, const std::string& to,
           const files& before, const files& after) {
    if (starts(path, from)) {
        const std::string there = to + path.substr(from.size());
        return after.count(path) ? after.at(path) == before.at(path)
                                 : after.count(there) && after.at(there) == before.at(path);
    }
    if (starts(path, to)) {
        const std::string here = from + path.substr(to.size());
        return before.count(here) && after.at(path) == before.at(here);
    }
    return false;
}

command put_command(const std::string& folder, const std::string& name,
                    const std::vector<std::uint8_t>& data) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + name;
    return {[=](stage& s) {
                return s.writer->add_file(s.at(folder), name, source_of(data), path).ok();
            },
            [=](const std::string& p, const files&, const files& after) {
                return p == path && after.count(p) && after.at(p) == data;
            }};
}

const std::map<std::string, command>& commands() {
    static const std::map<std::string, command> table = {
        {"put", put_command("/", "Put here, a long name \xC3\xA9t\xC3\xA9.bin", new_file)},
        {"put_into_full_folder",
         put_command("/Many", "one more file with a long name.txt", small_file)},
        {"put_empty", put_command("/Nested", "empty.txt", {})},
        {"mkdir",
         {[](stage& s) {
              const auto made =
                  s.writer->add_folder(s.at("/Nested"), "Made here", "/Nested/Made here");
              return made.ok() && s.writer
                                      ->add_file(made.value(), "inside.bin", source_of(small_file),
                                                 "/Nested/Made here/inside.bin")
                                      .ok();
          },
          [](const std::string& p, const files&, const files& after) {
              return p == "/Nested/Made here/" ||
                     (p == "/Nested/Made here/inside.bin" && after.at(p) == small_file);
          }}},
        {"replace",
         {[](stage& s) {
              return s.writer
                  ->replace_file(s.at("/"), s.at("/README"), source_of(new_file), "/README")
                  .ok();
          },
          [](const std::string& p, const files&, const files& after) {
              return p == "/README" && after.count(p) && after.at(p) == new_file;
          }}},
        {"replace_across_blocks",
         {[](stage& s) {
              return s.writer
                  ->replace_file(s.at("/"), s.at("/" + long_name), source_of(new_file),
                                 "/" + long_name)
                  .ok();
          },
          // A set over three blocks is not marked unused in one write: between them the reader
          // passes over what is left of the old one, the file whole under its name, old or new.
          [](const std::string& p, const files&, const files& after) {
              return p == "/?problem" ||
                     (p == "/" + long_name && after.count(p) && after.at(p) == new_file);
          }}},
        {"rm",
         {[](stage& s) {
              return s.writer
                  ->remove(s.at("/Sizes"), s.at("/Sizes/size 300000.bin"), "/Sizes/size 300000.bin")
                  .ok();
          },
          [](const std::string& p, const files& before, const files& after) {
              return p == "/Sizes/size 300000.bin" && same_or_absent(p, before, after);
          }}},
        {"rm_r",
         {[](stage& s) { return s.writer->remove(s.at("/"), s.at("/Nested"), "/Nested").ok(); },
          [](const std::string& p, const files& before, const files& after) {
              return (p == "/Nested/" || starts(p, "/Nested/")) && same_or_absent(p, before, after);
          }}},
        {"mv_file",
         {[](stage& s) {
              return s.writer
                  ->move(s.at("/"), s.at("/hello.txt"), s.at("/Nested/Level 2"), "Hello, moved.txt",
                         "/hello.txt")
                  .ok();
          },
          [](const std::string& p, const files& before, const files& after) {
              return (p == "/hello.txt" || p == "/Nested/Level 2/Hello, moved.txt") &&
                     moved(p, "/hello.txt", "/Nested/Level 2/Hello, moved.txt", before, after);
          }}},
        {"mv_folder",
         {[](stage& s) {
              return s.writer
                  ->move(s.at("/Nested"), s.at("/Nested/Level 2"), s.at("/"), "Level two",
                         "/Nested/Level 2")
                  .ok();
          },
          [](const std::string& p, const files& before, const files& after) {
              return (starts(p, "/Nested/Level 2/") || starts(p, "/Level two/")) &&
                     moved(p, "/Nested/Level 2/", "/Level two/", before, after);
          }}},
    };
    return table;
}

std::string unallowed(const command& c, const files& before, const files& after) {
    std::string found;
    for (const auto& [path, bytes] : before) {
        const auto is = after.find(path);
        if ((is == after.end() || is->second != bytes) && !c.allowed(path, before, after)) {
            found += " changed or lost: " + path;
        }
    }
    for (const auto& [path, bytes] : after) {
        if (!before.count(path) && !c.allowed(path, before, after)) {
            found += " appeared: " + path;
        }
    }
    return found;
}

struct crash_case {
    std::string name;
    std::string command;
};

std::vector<crash_case> crash_cases() {
    std::vector<crash_case> rows;
    for (const auto& [name, c] : commands()) {
        rows.push_back({name, name});
    }
    return rows;
}

TEST(exfat_writer, fills_a_volume_fsck_exfat_passes) {
    stage s(filled_card(), 0, voltest::stop_kind::fails);
    ASSERT_TRUE(s.writer) << "the volume is left clean";
    const files found = s.all();
    EXPECT_EQ(found.at("/README"), small_file);
    EXPECT_EQ(found.at("/Sizes/size 300000.bin"), pattern_bytes(300000, 6));
    EXPECT_EQ(found.count("/Many/" + many_name(31)), 1u);
    for (const auto& [path, bytes] : found) {
        EXPECT_EQ(path.find("?problem"), std::string::npos) << path;
    }
    if (!have_fsck_exfat()) {
        if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
            FAIL() << "fsck.exfat is missing";
        }
        GTEST_SKIP() << "fsck.exfat is missing";
    }
    EXPECT_EQ(fsck_says(*s.bytes, s.first_block), "");
}

class exfat_stopped_at_every_write : public ::testing::TestWithParam<crash_case> {};

TEST_P(exfat_stopped_at_every_write, leaves_every_file_whole) {
    const crash_case& row = GetParam();
    const command& c = commands().at(row.command);
    const std::vector<std::uint8_t>& card = filled_card();

    stage whole(card, 0, voltest::stop_kind::fails);
    ASSERT_TRUE(whole.writer);
    const files before = whole.all();
    ASSERT_TRUE(c.plan(whole));
    const mmcvol::commit_report done = whole.writer->commit();
    ASSERT_TRUE(done.ok) << done.failure;
    const std::uint64_t writes = whole.log->writes;
    ASSERT_GT(writes, 0u);
    {
        stage after(*whole.bytes, 0, voltest::stop_kind::fails);
        ASSERT_TRUE(after.writer) << "the volume is left clean";
        const files end = after.all();
        EXPECT_EQ(unallowed(c, before, end), "");
        EXPECT_NE(end, before);
    }
    if (have_fsck_exfat()) {
        EXPECT_EQ(fsck_says(*whole.bytes, whole.first_block), "");
    }

    for (const voltest::stop_kind kind : {voltest::stop_kind::fails, voltest::stop_kind::silent}) {
        for (std::uint64_t k = 1; k <= writes; ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(k) + " of " + std::to_string(writes) +
                         (kind == voltest::stop_kind::silent ? ", silent after" : ""));
            stage stopped(card, k, kind);
            ASSERT_TRUE(stopped.writer);
            ASSERT_TRUE(c.plan(stopped));
            const mmcvol::commit_report report = stopped.writer->commit();
            EXPECT_FALSE(report.ok);
            EXPECT_NE(report.failure, "");

            mmcvol::block_cache cache(mmcvol::memory_device(*stopped.bytes));
            auto reopened =
                mmcvol::open_volume(cache, stopped.first_block, CARD_BLOCKS - stopped.first_block);
            ASSERT_TRUE(reopened.ok()) << reopened.error();
            files after;
            gather(*reopened.value(), reopened.value()->root(), "", after);
            EXPECT_EQ(unallowed(c, before, after), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(exfat, exfat_stopped_at_every_write, ::testing::ValuesIn(crash_cases()),
                         harness::case_name());

std::uint8_t* boot_of(stage& s) {
    return s.bytes->data() + s.first_block * 512;
}

// The root folder's entry set of an ASCII name, in the card's bytes; null when not there.
std::uint8_t* root_set(stage& s, const std::string& name) {
    const std::uint8_t* boot = boot_of(s);
    const std::uint32_t root = mmcvol::le32(boot + 96);
    const mmcvol::volume_geometry g = s.reader->geometry();
    std::uint8_t* folder =
        s.bytes->data() + (g.cluster_block + std::uint64_t{root - 2} * g.cluster_bytes / 512) * 512;
    for (std::uint32_t at = 0; at + 96 <= g.cluster_bytes; at += 32) {
        std::uint8_t* set = folder + at;
        if (set[0] != 0x85 || set[64] != 0xC1 || set[35] != name.size()) {
            continue;
        }
        std::string found;
        for (std::size_t k = 0; k < name.size() && k < 15; ++k) {
            found += static_cast<char>(set[66 + 2 * k]);
        }
        if (found == name.substr(0, 15)) {
            return set;
        }
    }
    return nullptr;
}

TEST(exfat_writer, marks_the_volume_dirty_while_writing_and_keeps_its_share_in_use) {
    const std::vector<std::uint8_t> blank = blank_card();
    {
        // Pulled after its first write: the dirty flag is what is left, and it keeps writers off.
        stage pulled(blank, 2, voltest::stop_kind::silent);
        ASSERT_TRUE(pulled.writer);
        ASSERT_TRUE(
            pulled.writer->add_file(pulled.at("/"), "a.bin", source_of(new_file), "/a.bin").ok());
        EXPECT_FALSE(pulled.writer->commit().ok);
        EXPECT_EQ(boot_of(pulled)[106] & 2, 2);
        mmcvol::block_cache cache(mmcvol::memory_device(*pulled.bytes));
        auto reader =
            mmcvol::open_volume(cache, pulled.first_block, CARD_BLOCKS - pulled.first_block);
        ASSERT_TRUE(reader.ok());
        const auto refused = mmcvol::open_writer(
            *reader.value(), cache, mmcvol::writable_memory_device(pulled.bytes).write);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().find("dirty flag is set"), std::string::npos) << refused.error();
    }
    stage s(blank, 0, voltest::stop_kind::fails);
    ASSERT_TRUE(s.writer);
    ASSERT_TRUE(s.put("/", "big.bin", pattern_bytes(3000000, 1)));
    EXPECT_EQ(boot_of(s)[106] & 2, 0);
    stage after(*s.bytes, 0, voltest::stop_kind::fails);
    ASSERT_TRUE(after.writer);
    const mmcvol::result<std::uint64_t> free = after.writer->free_bytes();
    ASSERT_TRUE(free.ok());
    const mmcvol::volume_geometry g = after.reader->geometry();
    const std::uint64_t used = g.cluster_count - free.value() / g.cluster_bytes;
    EXPECT_GT(used, 3000000u / g.cluster_bytes);
    EXPECT_EQ(boot_of(after)[112], used * 100 / g.cluster_count);
}

TEST(exfat_writer, writes_clusters_in_a_row_without_a_chain_and_scattered_ones_with_one) {
    stage s(blank_card(), 0, voltest::stop_kind::fails);
    ASSERT_TRUE(s.writer);
    const std::uint32_t cluster = s.writer->cluster_bytes();
    ASSERT_TRUE(s.put("/", "one.bin", pattern_bytes(cluster, 1)));
    ASSERT_TRUE(s.put("/", "two.bin", pattern_bytes(cluster, 2)));
    ASSERT_TRUE(s.put("/", "three.bin", pattern_bytes(cluster, 3)));
    const mmcvol::result<std::uint64_t> free = s.writer->free_bytes();
    ASSERT_TRUE(free.ok());
    // All but two clusters at the heap's end; with two.bin gone three free clusters lie apart.
    ASSERT_TRUE(s.put("/", "filler.bin", pattern_bytes(free.value() - 2 * cluster, 4)));
    ASSERT_TRUE(s.writer->remove(s.at("/"), s.at("/two.bin"), "/two.bin").ok());
    ASSERT_TRUE(s.writer->commit().ok);
    const std::vector<std::uint8_t> scattered = pattern_bytes(3 * cluster, 5);
    ASSERT_TRUE(s.put("/", "scattered.bin", scattered));

    stage after(*s.bytes, 0, voltest::stop_kind::fails);
    EXPECT_TRUE(after.at("/filler.bin").data.contiguous);
    const mmcvol::entry spread = after.at("/scattered.bin");
    EXPECT_FALSE(spread.data.contiguous);
    EXPECT_EQ(voltest::contents_of(*after.reader, spread).bytes, scattered);
    EXPECT_EQ(voltest::contents_of(*after.reader, after.at("/filler.bin")).bytes,
              pattern_bytes(free.value() - 2 * cluster, 4));
    const mmcvol::result<std::uint64_t> left = after.writer->free_bytes();
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.value(), 0u);
    EXPECT_FALSE(
        after.writer->add_file(after.at("/"), "more.bin", source_of(small_file), "x").ok());
    if (have_fsck_exfat()) {
        EXPECT_EQ(fsck_says(*s.bytes, s.first_block), "");
    }
}

TEST(exfat_writer, keeps_the_local_time_to_the_second_with_its_utc_offset) {
    const char* was = std::getenv("TZ");
    const std::string kept = was != nullptr ? was : "";
    setenv("TZ", "CET-1", 1);
    tzset();
    stage s(blank_card(), 0, voltest::stop_kind::fails);
    ASSERT_TRUE(s.writer);
    mmcvol::put_source source = source_of(small_file);
    source.modified = 1600000001;  // 2020-09-13 12:26:41 UTC
    const bool put = s.writer->add_file(s.at("/"), "timed.txt", source, "/timed.txt").ok() &&
                     s.writer->commit().ok;
    if (was != nullptr) {
        setenv("TZ", kept.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(put);
    const mmcvol::timestamp t = s.at("/timed.txt").modified;
    EXPECT_EQ(t.year, 2020);
    EXPECT_EQ(t.month, 9);
    EXPECT_EQ(t.day, 13);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 26);
    EXPECT_EQ(t.second, 41);
    EXPECT_TRUE(t.utc_offset_known);
    EXPECT_EQ(t.utc_offset_minutes, 60);
}

struct damage_case {
    const char* name;
    std::function<void(stage&)> damage;
    bool at_open;        // refused by open_writer, else by check_folder
    const char* reason;  // a part of the refusal
};

const damage_case damage_cases[] = {
    {"dirty_flag", [](stage& s) { boot_of(s)[106] |= 2; }, true, "dirty flag is set"},
    {"two_fats", [](stage& s) { boot_of(s)[110] = 2; }, true, "two FATs"},
    {"upcase_checksum",
     [](stage& s) {
         std::uint8_t* boot = boot_of(s);
         const mmcvol::volume_geometry g = s.reader->geometry();
         std::uint8_t* root =
             s.bytes->data() + (g.cluster_block + std::uint64_t{mmcvol::le32(boot + 96) - 2} *
                                                      g.cluster_bytes / 512) *
                                   512;
         for (std::uint32_t at = 0; at < 512; at += 32) {
             if (root[at] == 0x82) {
                 root[at + 4] ^= 1;
             }
         }
     },
     true, "up-case"},
    {"crossing_clusters",
     [](stage& s) {
         std::uint8_t* first = root_set(s, "first.bin");
         std::uint8_t* second = root_set(s, "second.bin");
         ASSERT_NE(first, nullptr);
         ASSERT_NE(second, nullptr);
         std::memcpy(second + 32 + 20, first + 32 + 20, 4);
         const std::uint16_t sum = mmcvol::entry_set_checksum(second, 1u + second[1]);
         second[2] = static_cast<std::uint8_t>(sum);
         second[3] = static_cast<std::uint8_t>(sum >> 8);
     },
     false, "cross"},
    {"cluster_free_in_bitmap",
     [](stage& s) {
         std::uint8_t* first = root_set(s, "first.bin");
         ASSERT_NE(first, nullptr);
         // The bitmap is the heap's first cluster, as format lays it out.
         const mmcvol::volume_geometry g = s.reader->geometry();
         const std::uint32_t cluster = mmcvol::le32(first + 32 + 20);
         s.bytes->data()[g.cluster_block * 512 + (cluster - 2) / 8] &=
             static_cast<std::uint8_t>(~(1u << ((cluster - 2) % 8)));
     },
     false, "free in the allocation bitmap"},
};

class exfat_damage : public ::testing::TestWithParam<damage_case> {};

TEST_P(exfat_damage, is_refused_for_writing_and_still_read) {
    const damage_case& c = GetParam();
    stage s(blank_card(), 0, voltest::stop_kind::fails);
    ASSERT_TRUE(s.writer);
    ASSERT_TRUE(s.put("/", "first.bin", pattern_bytes(9000, 1)));
    ASSERT_TRUE(s.put("/", "second.bin", pattern_bytes(9000, 2)));
    c.damage(s);
    mmcvol::block_cache cache(mmcvol::memory_device(*s.bytes));
    auto reader = mmcvol::open_volume(cache, s.first_block, CARD_BLOCKS - s.first_block);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.value()->list(reader.value()->root()).entries.size(), 2u);
    auto writer =
        mmcvol::open_writer(*reader.value(), cache, mmcvol::writable_memory_device(s.bytes).write);
    std::string refusal;
    if (!writer.ok()) {
        refusal = writer.error();
    } else {
        const mmcvol::result<bool> checked = writer.value()->check_folder(reader.value()->root());
        refusal = checked.ok() ? "" : checked.error();
    }
    EXPECT_EQ(!writer.ok(), c.at_open) << refusal;
    EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
}

INSTANTIATE_TEST_SUITE_P(exfat, exfat_damage, ::testing::ValuesIn(damage_cases),
                         harness::case_name());

}  // namespace
