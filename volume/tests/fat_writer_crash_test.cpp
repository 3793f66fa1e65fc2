// A command stopped at every write it makes, on volumes the real tools made: the volume layer's
// own reader then finds every file that was there whole, and the one the command was about
// either as it was, or as the command would leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "volume/fat_writer.h"
#include "volume/tests/failing_writes.h"
#include "volume/tests/image_fixture.h"

namespace {

using files = std::map<std::string, std::vector<std::uint8_t>>;

// Every file of a volume by path, read whole; a file the reader cannot read whole is kept with
// a mark that never equals a file's bytes.
void gather(mmcvol::volume& found, const mmcvol::entry& folder, const std::string& path,
            files& into, int depth = 0) {
    ASSERT_LT(depth, 32) << path;
    for (const mmcvol::entry& e : found.list(folder).entries) {
        if (e.dot) {
            continue;
        }
        const std::string inner = path + "/" + e.name;
        if (e.folder) {
            into[inner + "/"] = {};
            gather(found, e, inner, into, depth + 1);
            continue;
        }
        voltest::file_contents got = voltest::contents_of(found, e);
        if (!got.report.problem.empty() || !got.report.zeros.empty()) {
            got.bytes = {0xDE, 0xAD};
            got.bytes.insert(got.bytes.end(), inner.begin(), inner.end());
        }
        into[inner] = got.bytes;
    }
}

// What fsck.fat -n says of a volume: empty when it finds nothing to repair.
std::string fsck_says(const std::vector<std::uint8_t>& card, int partition) {
    mmcvol::block_cache cache(mmcvol::memory_device(card));
    mmcvol::partition_table table = mmcvol::read_partition_table(cache);
    std::string error;
    const mmcvol::partition* chosen = mmcvol::choose_partition(table, partition, error);
    if (chosen == nullptr) {
        return error;
    }
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string image = ::testing::TempDir() + "fsck_" + name + ".img";
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(card.data() + chosen->first_block * 512),
                  static_cast<std::streamsize>(chosen->block_count * 512));
    }
    const std::string said = image + ".said";
    const int status =
        std::system((std::string(FSCK_FAT) + " -n '" + image + "' >'" + said + "' 2>&1").c_str());
    std::string text = status == 0 ? std::string() : voltest::read_text(said);
    std::remove(image.c_str());
    std::remove(said.c_str());
    return text;
}

// A card in memory, its volume opened for reading and for writing.
struct stage {
    stage(const std::vector<std::uint8_t>& card, int partition, std::uint64_t stop_at,
          voltest::stop_kind kind)
        : bytes(std::make_shared<std::vector<std::uint8_t>>(card)),
          log(std::make_shared<voltest::write_log>()),
          cache((log->stop_at = stop_at, log->kind = kind, voltest::failing_writes(bytes, log))) {
        table = mmcvol::read_partition_table(cache);
        std::string error;
        const mmcvol::partition* chosen = mmcvol::choose_partition(table, partition, error);
        EXPECT_NE(chosen, nullptr) << error;
        if (chosen == nullptr) {
            return;
        }
        auto opened = mmcvol::open_volume(cache, chosen->first_block, chosen->block_count);
        EXPECT_TRUE(opened.ok()) << opened.error();
        if (!opened.ok()) {
            return;
        }
        reader = std::move(opened.value());
        auto writing =
            mmcvol::fat_writer::open(*reader, cache, voltest::failing_writes(bytes, log).write);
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

    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::shared_ptr<voltest::write_log> log;
    mmcvol::block_cache cache;
    mmcvol::partition_table table;
    std::unique_ptr<mmcvol::volume> reader;
    std::unique_ptr<mmcvol::fat_writer> writer;
};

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

const std::vector<std::uint8_t> new_file = pattern_bytes(70000, 3);
const std::vector<std::uint8_t> small_file = pattern_bytes(700, 9);

// What a command plans, and which of the files before and after it may differ, and how.
struct command {
    std::function<bool(stage&)> plan;
    // For a path of the volume before or after: the forms it may take. Paths not named must be as
    // they were.
    std::function<bool(const std::string& path, const files& before, const files& after)> allowed;
};

bool same_or_absent(const std::string& path, const files& before, const files& after) {
    const auto was = before.find(path), is = after.find(path);
    return is == after.end() || (was != before.end() && was->second == is->second);
}

bool starts(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The same path moved from one prefix to another.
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
        {"put", put_command("/", "Put here, a long name.bin", new_file)},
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
              return starts(p, "/Nested/") && same_or_absent(p, before, after);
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

// What differs between the files before and after that the command does not allow.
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
    voltest::volume_case volume;
    std::string command;
};

std::vector<crash_case> crash_cases() {
    std::vector<crash_case> rows;
    const voltest::volume_case volumes[] = {voltest::fat_volumes[0], voltest::fat_volumes[1],
                                            voltest::fat_volumes[3]};
    for (const voltest::volume_case& v : volumes) {
        for (const auto& [name, c] : commands()) {
            rows.push_back({std::string(v.name) + "_" + name, v, name});
        }
    }
    return rows;
}

class stopped_at_every_write : public ::testing::TestWithParam<crash_case> {};

TEST_P(stopped_at_every_write, leaves_every_file_whole) {
    SKIP_WITHOUT_IMAGES();
    const crash_case& row = GetParam();
    const command& c = commands().at(row.command);
    const std::vector<std::uint8_t> card =
        voltest::read_bytes(voltest::images_path(row.volume.card));

    // Unstopped: the command ends as it should, and its writes are counted.
    stage whole(card, row.volume.partition, 0, voltest::stop_kind::fails);
    ASSERT_TRUE(whole.writer);
    const files before = whole.all();
    ASSERT_TRUE(c.plan(whole));
    const mmcvol::commit_report done = whole.writer->commit();
    ASSERT_TRUE(done.ok) << done.failure;
    const std::uint64_t writes = whole.log->writes;
    ASSERT_GT(writes, 0u);
    {
        stage after(*whole.bytes, row.volume.partition, 0, voltest::stop_kind::fails);
        ASSERT_TRUE(after.writer) << "the volume is left clean";
        const files end = after.all();
        EXPECT_EQ(unallowed(c, before, end), "");
        EXPECT_NE(end, before);
    }
    EXPECT_EQ(fsck_says(*whole.bytes, row.volume.partition), "");

    for (const voltest::stop_kind kind : {voltest::stop_kind::fails, voltest::stop_kind::silent}) {
        for (std::uint64_t k = 1; k <= writes; ++k) {
            SCOPED_TRACE("stopped at write " + std::to_string(k) + " of " + std::to_string(writes) +
                         (kind == voltest::stop_kind::silent ? ", silent after" : ""));
            stage stopped(card, row.volume.partition, k, kind);
            ASSERT_TRUE(stopped.writer);
            ASSERT_TRUE(c.plan(stopped));
            const mmcvol::commit_report report = stopped.writer->commit();
            EXPECT_FALSE(report.ok);
            EXPECT_NE(report.failure, "");

            mmcvol::block_cache cache(mmcvol::memory_device(*stopped.bytes));
            mmcvol::partition_table table = mmcvol::read_partition_table(cache);
            std::string error;
            const mmcvol::partition* chosen =
                mmcvol::choose_partition(table, row.volume.partition, error);
            ASSERT_NE(chosen, nullptr) << error;
            auto reopened = mmcvol::open_volume(cache, chosen->first_block, chosen->block_count);
            ASSERT_TRUE(reopened.ok()) << reopened.error();
            files after;
            gather(*reopened.value(), reopened.value()->root(), "", after);
            EXPECT_EQ(unallowed(c, before, after), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(fat, stopped_at_every_write, ::testing::ValuesIn(crash_cases()),
                         harness::case_name());

}  // namespace
