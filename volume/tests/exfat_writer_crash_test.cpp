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
const std::vector<std::uint8_t> small_file = pattern_bytes(700, 9);

// "many files, number 07.txt": 30 characters, a set of four entries; 32 of them fill a
// cluster of 4 KiB.
std::string many_name(int k) {
    char name[64];
    std::snprintf(name, sizeof name, "many files, number %02d.txt", k);
    return std::string(name) + std::string(30 - std::strlen(name), '_');
}

// An exFAT volume as format lays one out, filled by the writer.
const std::vector<std::uint8_t>& filled_card() {
    static const std::vector<std::uint8_t> card = [] {
        mmcvol::format_request request;
        request.capacity_blocks = CARD_BLOCKS;
        request.erase_boundary_blocks = 1024;
        request.kind = mmcvol::volume_kind::exfat;
        request.label = "WRITTEN";
        const mmcvol::result<mmcvol::format_layout> layout = mmcvol::lay_out_format(request);
        EXPECT_TRUE(layout.ok()) << layout.error();
        std::vector<std::uint8_t> bytes(CARD_BLOCKS * 512);
        if (!layout.ok()) {
            return bytes;
        }
        for (const mmcvol::layout_block& b : layout.value().blocks) {
            std::memcpy(bytes.data() + b.block * 512, b.bytes.data(), 512);
        }
        stage s(bytes, 0, voltest::stop_kind::fails);
        EXPECT_TRUE(s.writer);
        if (!s.writer) {
            return bytes;
        }
        const auto folder = [&s](const std::string& in, const std::string& name) {
            return s.writer->add_folder(s.at(in), name, name).ok() && s.writer->commit().ok;
        };
        bool ok = s.put("/", "README", small_file) && s.put("/", "hello.txt", pattern_bytes(20, 1));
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

}  // namespace
