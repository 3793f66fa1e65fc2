#include "store/image_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;
using store::area_status;

const std::uint8_t CID[16] = {0x03, 0x53, 0x44, 0x53, 0x55, 0x30, 0x38, 0x47,
                              0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x2A, 0x7F};

store::card_identity card_of(std::uint64_t blocks, std::uint8_t last_cid_byte = 0x7F) {
    store::card_identity card{};
    card.type = "SDHC/SDXC";
    std::memcpy(card.cid, CID, sizeof card.cid);
    card.cid[15] = last_cid_byte;
    card.capacity_blocks = blocks;
    card.block_addressing = true;
    return card;
}

// The map's text with one line replaced, or removed when by is empty.
void replace_line(const std::string& path, const std::string& line, const std::string& by) {
    std::string text = read_whole_file(path);
    const std::size_t at = text.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, line.size() + 1, by.empty() ? "" : by + "\n");
    std::ofstream(path, std::ios::trunc) << text;
}

std::vector<std::uint8_t> block_of(std::uint8_t value, std::uint64_t count = 1) {
    return std::vector<std::uint8_t>(count * 512, value);
}

struct store_test : ::testing::Test {
    harness::scratch_folder folder;
    std::string name = (folder / "img").string();
    std::string map_path = name + ".map";

    store::opened open(std::uint64_t blocks = 64, std::uint8_t last_cid_byte = 0x7F) {
        return store::image_store::open(name, card_of(blocks, last_cid_byte), "1.2.3");
    }

    // An image of 64 blocks, blocks 0-9 copied and 10 unreadable, then saved and closed.
    void leave_a_copy_of_ten() {
        store::opened o = open();
        ASSERT_EQ(o.status, store::open_status::created);
        ASSERT_EQ(o.store->write_blocks(0, 10, block_of(0xAB, 10).data(), area_status::copied), 0);
        ASSERT_EQ(o.store->write_blocks(10, 1, block_of(0).data(), area_status::bad), 0);
        o.store->set_position(store::rescue_phase::copying, 11);
        ASSERT_EQ(o.store->save().status, store::save_status::saved);
    }
};

// A new image, written and saved: the map on the disk is the one in memory, with the card and the
// version in its heading, and ddrescuelog reads it.
TEST_F(store_test, a_new_image_is_written_and_its_map_saved) {
    leave_a_copy_of_ten();
    EXPECT_EQ(read_whole_file(name).size(), 11u * 512);
    EXPECT_FALSE(fs::exists(map_path + ".tmp"));
    const std::string text = read_whole_file(map_path);
    EXPECT_NE(text.find("\n# mmcread: 1.2.3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# card: SDHC/SDXC\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# cid: 03534453553038478012345678012A7F\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n# capacity: 64 blocks\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n0x00001600     ?               1\n"), std::string::npos) << text;
    const harness::program_run run = harness::run_program({DDRESCUELOG, "-t", map_path}, "");
    EXPECT_EQ(run.status, 0) << run.err;

    store::opened again = open();
    ASSERT_EQ(again.status, store::open_status::resumed);
    EXPECT_FALSE(again.store->created());
    EXPECT_EQ(again.store->map().blocks_with(area_status::copied), 10u);
    EXPECT_EQ(again.store->block_status(10), area_status::bad);
    EXPECT_EQ(again.store->map().current_block, 11u);
}

// Only blocks whose data reached the system are marked; statuses that vouch for no data are
// marked without any.
TEST_F(store_test, the_map_changes_only_with_the_data) {
    store::opened o = open();
    ASSERT_TRUE(o.store);
    EXPECT_FALSE(o.store->mark_blocks(0, 1, area_status::copied));
    EXPECT_FALSE(o.store->mark_blocks(0, 1, area_status::bad));
    EXPECT_TRUE(o.store->mark_blocks(5, 3, area_status::untrimmed));
    EXPECT_EQ(o.store->block_status(0), area_status::untried);
    EXPECT_EQ(o.store->map().blocks_with(area_status::untrimmed), 3u);
    EXPECT_NE(o.store->write_blocks(0, 1, block_of(1).data(), area_status::untried), 0);

    rlimit usual{};
    getrlimit(RLIMIT_FSIZE, &usual);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{2 * 512 + 100, usual.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limited);
    EXPECT_EQ(o.store->write_blocks(0, 2, block_of(1, 2).data(), area_status::copied), 0);
    const int error = o.store->write_blocks(2, 1, block_of(1).data(), area_status::copied);
    setrlimit(RLIMIT_FSIZE, &usual);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(o.store->block_status(1), area_status::copied);
    EXPECT_EQ(o.store->block_status(2), area_status::untried);
}

struct refusal_case {
    const char* name;
    std::function<void(const std::string& name)> damage;  // done to the copy of ten
    std::uint64_t blocks;
    std::uint8_t last_cid_byte;
    store::open_status status;
};

class refusal : public store_test, public ::testing::WithParamInterface<refusal_case> {};

// Every reason not to go on from a map: nothing is opened for writing, nothing changes.
TEST_P(refusal, touches_nothing) {
    const refusal_case& c = GetParam();
    leave_a_copy_of_ten();
    c.damage(name);
    const bool had_image = fs::exists(name);
    const std::string image_before = read_whole_file(name);
    const std::string map_before = read_whole_file(map_path);
    store::opened o = open(c.blocks, c.last_cid_byte);
    EXPECT_EQ(o.status, c.status);
    EXPECT_FALSE(o.store);
    EXPECT_EQ(fs::exists(name), had_image);
    EXPECT_TRUE(read_whole_file(name) == image_before);
    EXPECT_EQ(read_whole_file(map_path), map_before);
    EXPECT_FALSE(fs::exists(name + ".lock")) << "the refused open left its lock file";
}

const refusal_case refusal_cases[] = {
    {"another_cid", [](const std::string&) {}, 64, 0x11, store::open_status::other_card},
    {"another_capacity", [](const std::string&) {}, 128, 0x7F, store::open_status::other_card},
    // The heading states another capacity than its areas cover: another card all the same.
    {"another_capacity_in_the_heading",
     [](const std::string& n) {
         replace_line(n + ".map", "# capacity: 64 blocks", "# capacity: 128 blocks");
     },
     64, 0x7F, store::open_status::other_card},
    {"another_addressing",
     [](const std::string& n) {
         replace_line(n + ".map", "# addressing: block numbers", "# addressing: byte addresses");
     },
     64, 0x7F, store::open_status::other_card},
    {"damaged_map",
     [](const std::string& n) { std::ofstream(n + ".map", std::ios::app) << "0x0 0x200\n"; }, 64,
     0x7F, store::open_status::map_damaged},
    {"image_gone", [](const std::string& n) { fs::remove(n); }, 64, 0x7F,
     store::open_status::image_missing},
    {"image_shorter_than_vouched", [](const std::string& n) { fs::resize_file(n, 10 * 512); }, 64,
     0x7F, store::open_status::image_short},
    {"image_longer_than_the_card", [](const std::string& n) { fs::resize_file(n, 64 * 512 + 1); },
     64, 0x7F, store::open_status::image_long},
    {"a_file_without_a_map", [](const std::string& n) { fs::remove(n + ".map"); }, 64, 0x7F,
     store::open_status::exists_without_map},
};

INSTANTIATE_TEST_SUITE_P(store, refusal, ::testing::ValuesIn(refusal_cases), harness::case_name());

// The lock file is made first, beside the image: where it cannot be, nothing is.
TEST_F(store_test, an_image_that_cannot_be_created_is_said_so) {
    name = (folder / "no-such-folder" / "img").string();
    store::opened o = open();
    EXPECT_EQ(o.status, store::open_status::lock_failed);
    EXPECT_EQ(o.error, ENOENT);
    EXPECT_EQ(o.lock_path, name + ".lock");
    EXPECT_FALSE(fs::exists(folder / "no-such-folder"));
}

// Every name in the folder with its bytes: what an open refused must leave as it was.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        contents[entry.path().filename().string()] = read_whole_file(entry.path().string());
    }
    return contents;
}

// The line a store of this process writes into its lock file.
std::string this_process_line() {
    return std::to_string(getpid()) + " store_tests\n";
}

struct second_open_case {
    const char* name;
    bool resumed;  // the first store goes on from a saved copy; else it created the image
};

const second_open_case second_open_cases[] = {
    {"of_a_new_image", false},
    {"of_a_resumed_image", true},
};

class second_open : public store_test, public ::testing::WithParamInterface<second_open_case> {};

// While a store has NAME open, a second open of NAME, here in the same process, is refused naming
// the holder, and creates or changes nothing; once the first store is gone, so is its lock file.
TEST_P(second_open, is_refused_naming_the_holder_and_touches_nothing) {
    if (GetParam().resumed) {
        leave_a_copy_of_ten();
    }
    store::opened first = open();
    ASSERT_TRUE(first.store);
    ASSERT_EQ(first.store->write_blocks(20, 1, block_of(0x5A).data(), area_status::copied), 0);
    EXPECT_EQ(read_whole_file(name + ".lock"), this_process_line());
    const std::map<std::string, std::string> before = folder_contents(folder.path());

    store::opened second = open();
    EXPECT_EQ(second.status, store::open_status::in_use);
    EXPECT_FALSE(second.store);
    EXPECT_EQ(second.lock_path, name + ".lock");
    EXPECT_EQ(second.holder.pid, static_cast<unsigned long>(getpid()));
    EXPECT_EQ(second.holder.program, "store_tests");
    EXPECT_EQ(folder_contents(folder.path()), before);

    ASSERT_EQ(first.store->save().status, store::save_status::saved);
    first.store.reset();
    EXPECT_FALSE(fs::exists(name + ".lock"));
    store::opened again = open();
    ASSERT_EQ(again.status, store::open_status::resumed);
    EXPECT_EQ(again.store->block_status(20), area_status::copied);
}

INSTANTIATE_TEST_SUITE_P(store, second_open, ::testing::ValuesIn(second_open_cases),
                         harness::case_name());

// A process of its own that opened NAME and waits, until it is killed with SIGKILL.
class owner_process {
  public:
    explicit owner_process(const std::function<bool()>& open_store) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const char said = open_store() ? 'y' : 'n';
            if (write(ready[1], &said, 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char said = 'n';
        opened_ = pid_ > 0 && read(ready[0], &said, 1) == 1 && said == 'y';
        close(ready[0]);
    }
    ~owner_process() { kill_it(); }
    owner_process(const owner_process&) = delete;
    owner_process& operator=(const owner_process&) = delete;

    pid_t pid() const { return pid_; }
    bool opened() const { return opened_; }
    void kill_it() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    bool opened_ = false;
};

// A store whose owner was killed does not stay locked: the system let go of the lock with the
// process, and the lock file it left behind, naming it, is taken over.
TEST_F(store_test, the_store_of_a_killed_owner_is_taken_over) {
    leave_a_copy_of_ten();
    owner_process owner([&] {
        static store::opened kept;
        kept = open();
        return kept.status == store::open_status::resumed;
    });
    ASSERT_TRUE(owner.opened());
    const store::opened refused = open();
    EXPECT_EQ(refused.status, store::open_status::in_use);
    EXPECT_EQ(refused.holder.pid, static_cast<unsigned long>(owner.pid()));

    owner.kill_it();
    EXPECT_EQ(read_whole_file(name + ".lock"),
              std::to_string(refused.holder.pid) + " store_tests\n")
        << "the killed owner's lock file";
    store::opened taken = open();
    ASSERT_EQ(taken.status, store::open_status::resumed);
    EXPECT_EQ(read_whole_file(name + ".lock"), this_process_line());
    EXPECT_EQ(taken.store->map().current_block, 11u);
}

// The image's last block may be beyond what the map vouches for, and the image exactly the card.
TEST_F(store_test, an_image_between_what_is_vouched_for_and_the_card_is_taken) {
    leave_a_copy_of_ten();
    for (const std::uint64_t size : {11u * 512, 40u * 512, 64u * 512}) {
        fs::resize_file(name, size);
        EXPECT_EQ(open().status, store::open_status::resumed) << size;
    }
}

// The map saves fail in each of their steps without touching the map on the disk.
TEST_F(store_test, a_save_that_fails_keeps_the_map_that_was_there) {
    leave_a_copy_of_ten();
    const std::string before = read_whole_file(map_path);
    store::opened o = open();
    ASSERT_TRUE(o.store);
    ASSERT_EQ(o.store->write_blocks(11, 1, block_of(7).data(), area_status::copied), 0);
    fs::create_directory(map_path + ".tmp");
    const store::save_result no_tmp = o.store->save();
    EXPECT_EQ(no_tmp.status, store::save_status::tmp_not_created);
    EXPECT_EQ(no_tmp.error, EISDIR);
    EXPECT_EQ(read_whole_file(map_path), before);
    EXPECT_FALSE(o.store->discard_if_never_saved()) << "the image was there before";
    fs::remove(map_path + ".tmp");

    fs::remove(name);
    EXPECT_EQ(o.store->save().status, store::save_status::image_removed);
    EXPECT_EQ(read_whole_file(map_path), before);
}

// A new image whose map was never saved is removed again: nothing is left to look like work.
TEST_F(store_test, a_new_image_never_vouched_for_is_discarded) {
    fs::create_directory(map_path + ".tmp");
    store::opened o = open();
    ASSERT_EQ(o.status, store::open_status::created);
    EXPECT_EQ(o.store->save().status, store::save_status::tmp_not_created);
    EXPECT_TRUE(o.store->discard_if_never_saved());
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(fs::exists(map_path));

    fs::remove(map_path + ".tmp");
    store::opened saved = open();
    ASSERT_EQ(saved.status, store::open_status::created);
    EXPECT_EQ(saved.store->save().status, store::save_status::saved);
    EXPECT_FALSE(saved.store->discard_if_never_saved());
    EXPECT_TRUE(fs::exists(name));
}

// A map of the earlier format resumes, and is saved in the new one with the card's type.
TEST_F(store_test, a_map_of_the_earlier_format_resumes) {
    std::ofstream(map_path) << "mmcread-image-map 1\ncid 03534453553038478012345678012A7F\n"
                               "capacity 64\nphase copy\nnext 12\nunreadable 1\n5\nend\n";
    std::ofstream(name) << std::string(12 * 512, 'x');
    store::opened o = open();
    ASSERT_EQ(o.status, store::open_status::resumed) << o.detail;
    EXPECT_EQ(o.store->map().card().type, "SDHC/SDXC");
    EXPECT_EQ(o.store->map().current_block, 12u);
    EXPECT_EQ(o.store->block_status(5), area_status::bad);
    EXPECT_EQ(o.store->map().blocks_with(area_status::copied), 11u);
    ASSERT_EQ(o.store->save().status, store::save_status::saved);
    EXPECT_NE(read_whole_file(map_path).find("# card: SDHC/SDXC\n"), std::string::npos);
    EXPECT_NE(read_whole_file(map_path).find("# addressing: block numbers\n"), std::string::npos);
    const harness::program_run run = harness::run_program({DDRESCUELOG, "-t", map_path}, "");
    EXPECT_EQ(run.status, 0) << run.err;
}

// A map saved before maps named the card's addressing takes this card's, as the type.
TEST_F(store_test, a_map_without_the_addressing_resumes_and_gains_it) {
    leave_a_copy_of_ten();
    replace_line(map_path, "# addressing: block numbers", "");
    store::opened o = open();
    ASSERT_EQ(o.status, store::open_status::resumed) << o.detail;
    EXPECT_TRUE(o.store->map().card().block_addressing);
    ASSERT_EQ(o.store->save().status, store::save_status::saved);
    EXPECT_NE(read_whole_file(map_path).find("# addressing: block numbers\n"), std::string::npos);
}

}  // namespace
