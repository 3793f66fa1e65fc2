// The lock across processes on POSIX systems: the holder's line, the file a holder removes while
// another is taking it, and a fork that hands the lock to the child. The program is linked with
// flock wrapped (-Wl,--wrap=flock), so that a test can act between a take's open and its lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/lock_line.h"
#include "platform/os.h"
#include "testing/case_table.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

extern "C" int __real_flock(int fd, int operation);

namespace {

// Run once, by the next flock, before it locks.
std::function<void()> before_next_flock;

}  // namespace

extern "C" int __wrap_flock(int fd, int operation) {
    if (before_next_flock) {
        const std::function<void()> step = std::move(before_next_flock);
        before_next_flock = nullptr;
        step();
    }
    return __real_flock(fd, operation);
}

namespace {

namespace fs = std::filesystem;
using harness::read_whole_file;

std::string this_process_line() {
    return std::to_string(getpid()) + " owner_lock_tests\n";
}

struct lock_test : ::testing::Test {
    harness::scratch_folder folder;
    std::string path = (folder / "img.lock").string();

    ~lock_test() override { before_next_flock = nullptr; }
};

// The holder names itself in the file, a second take is refused naming it, and at release the file
// is gone.
TEST_F(lock_test, is_held_named_and_removed_at_release) {
    lock_attempt first = take_owner_lock(path);
    ASSERT_EQ(first.status, lock_status::taken) << first.error;
    EXPECT_EQ(read_whole_file(path), this_process_line());
    const lock_attempt second = take_owner_lock(path);
    EXPECT_EQ(second.status, lock_status::held);
    EXPECT_EQ(second.holder.pid, static_cast<unsigned long>(getpid()));
    EXPECT_EQ(second.holder.program, "owner_lock_tests");
    EXPECT_EQ(read_whole_file(path), this_process_line()) << "the refused take wrote to it";
    first.lock.release();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(take_owner_lock(path).status, lock_status::taken);
}

// A take that opened the file just before its holder let go, removing it, and locked it just
// after, has locked a file no longer at the path, which a third has made and taken meanwhile: it
// must look again, and find the third holding it.
TEST_F(lock_test, a_file_removed_by_its_holder_before_the_lock_is_not_taken) {
    lock_attempt first = take_owner_lock(path);
    ASSERT_EQ(first.status, lock_status::taken);
    lock_attempt third;
    before_next_flock = [&] {
        first.lock.release();
        third = take_owner_lock(path);
    };
    const lock_attempt second = take_owner_lock(path);
    ASSERT_EQ(third.status, lock_status::taken);
    EXPECT_EQ(second.status, lock_status::held) << "two holders at once";
    EXPECT_EQ(read_whole_file(path), this_process_line());
}

// A lock file left with text that names no holder: once its holder had a second to write its line,
// the refusal says it does not know who holds it.
TEST_F(lock_test, a_holder_that_wrote_no_line_is_not_named) {
    lock_attempt first = take_owner_lock(path);
    ASSERT_EQ(first.status, lock_status::taken);
    std::ofstream(path, std::ios::trunc) << "4242 half a line";
    const lock_attempt second = take_owner_lock(path);
    EXPECT_EQ(second.status, lock_status::held);
    EXPECT_EQ(second.holder.pid, 0u);
}

// A link, a folder or a pipe at the lock file's name is never opened, emptied or written.
TEST_F(lock_test, only_a_plain_file_is_taken) {
    const std::string target = (folder / "someone's").string();
    std::ofstream(target) << "kept";
    fs::create_symlink(target, path);
    EXPECT_EQ(take_owner_lock(path).status, lock_status::failed);
    EXPECT_EQ(read_whole_file(target), "kept");
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(take_owner_lock(path).status, lock_status::failed);
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(take_owner_lock(path).status, lock_status::failed);
}

// nbdkit serves from a child it forks after the plugin took the lock, and the parent ends by exit:
// the parent's release leaves lock and file to the child, which names itself and removes the
// file at its own release.
TEST_F(lock_test, a_fork_hands_the_lock_to_the_child) {
    lock_attempt taken = take_owner_lock(path);
    ASSERT_EQ(taken.status, lock_status::taken);
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();
    if (child == 0) {
        char go = 0;
        const bool named = taken.lock.held_by_this_process() == 0;
        const bool told = write(to_parent[1], named ? "y" : "n", 1) == 1;
        if (!told || read(to_child[0], &go, 1) != 1) {
            _exit(1);
        }
        taken.lock.release();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    char named = 0;
    ASSERT_EQ(read(to_parent[0], &named, 1), 1);
    EXPECT_EQ(named, 'y');
    taken.lock.release();
    EXPECT_TRUE(fs::exists(path)) << "the parent removed the child's lock file";
    const lock_attempt while_the_child_holds = take_owner_lock(path);
    EXPECT_EQ(while_the_child_holds.status, lock_status::held);
    EXPECT_EQ(while_the_child_holds.holder.pid, static_cast<unsigned long>(child));

    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(path)) << "the child left its lock file";
    EXPECT_EQ(take_owner_lock(path).status, lock_status::taken);
    for (const int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) {
        close(fd);
    }
}

struct line_case {
    const char* name;
    const char* text;
    unsigned long pid;  // 0: no holder named
    const char* program;
};

const line_case line_cases[] = {
    {"a_whole_line", "1234 mmcread-sim\n", 1234, "mmcread-sim"},
    {"a_name_with_blanks_and_more_after", "42 mmcread sim.exe\nmore", 42, "mmcread sim.exe"},
    {"the_largest_32_bit_id", "4294967295 x\n", 4294967295ul, "x"},
    {"no_line_end_yet", "1234 mmcread-sim", 0, ""},
    {"empty", "", 0, ""},
    {"no_number_first", "mmcread-sim 1234\n", 0, ""},
    {"id_0", "0 x\n", 0, ""},
    {"past_32_bits", "4294967296 x\n", 0, ""},
    {"control_characters_in_the_name", "7 a\x1b[2J\tb\n", 7, "a?[2J?b"},
};

class holder_lines : public ::testing::TestWithParam<line_case> {};

// The lock file is anyone's to write: only a whole line of an id and a name is a holder, and the
// name comes out fit to print.
TEST_P(holder_lines, name_a_holder_only_when_whole) {
    const line_case& c = GetParam();
    const lock_holder holder = parse_holder_line(c.text);
    EXPECT_EQ(holder.pid, c.pid);
    EXPECT_EQ(holder.program, c.program);
}

INSTANTIATE_TEST_SUITE_P(owner_lock, holder_lines, ::testing::ValuesIn(line_cases),
                         harness::case_name());

}  // namespace
