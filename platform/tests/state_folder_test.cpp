// The state folder: XDG_STATE_HOME when it names a folder by a full path, else one under HOME,
// made for its owner only, and a folder already there taken as it is.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os.h"
#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// XDG_STATE_HOME and HOME as a case sets them, put back afterwards.
class environment_test : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
        }
    }
    void TearDown() override {
        for (const saved& s : saved_) {
            if (s.set) {
                setenv(s.name, s.value.c_str(), 1);
            } else {
                unsetenv(s.name);
            }
        }
    }
    static void put(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    harness::scratch_folder dir;

  private:
    struct saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<saved> saved_;
};

struct folder_case {
    const char* name;
    const char* xdg_state_home;  // in the scratch folder ("@" for it), or as it is
    const char* home;
    const char* folder;  // expected, "@" for the scratch folder; null: ENOENT
};

const folder_case folder_cases[] = {
    {"xdg_state_home", "@/state", "@/home", "@/state/mmcread"},
    {"home_when_xdg_is_unset", nullptr, "@/home", "@/home/.local/state/mmcread"},
    {"home_when_xdg_is_empty", "", "@/home", "@/home/.local/state/mmcread"},
    {"home_when_xdg_is_relative", "state", "@/home", "@/home/.local/state/mmcread"},
    {"neither", nullptr, nullptr, nullptr},
    {"a_relative_home", nullptr, "home", nullptr},
};

class state_folder_is : public environment_test, public ::testing::WithParamInterface<folder_case> {
  protected:
    std::string in_dir(const char* text) const {
        std::string s = text;
        return s.rfind('@', 0) == 0 ? dir.path().string() + s.substr(1) : s;
    }
};

TEST_P(state_folder_is, made_private_where_the_variables_say) {
    const folder_case& c = GetParam();
    const std::string xdg = c.xdg_state_home != nullptr ? in_dir(c.xdg_state_home) : "";
    const std::string home = c.home != nullptr ? in_dir(c.home) : "";
    fs::create_directories(dir / "home");
    put("XDG_STATE_HOME", c.xdg_state_home != nullptr ? xdg.c_str() : nullptr);
    put("HOME", c.home != nullptr ? home.c_str() : nullptr);
    std::string folder;
    const int error = state_folder(&folder);
    if (c.folder == nullptr) {
        EXPECT_EQ(error, ENOENT);
        return;
    }
    ASSERT_EQ(error, 0);
    EXPECT_EQ(folder, in_dir(c.folder));
    struct stat at {};
    ASSERT_EQ(stat(folder.c_str(), &at), 0);
    EXPECT_TRUE(S_ISDIR(at.st_mode));
    EXPECT_EQ(at.st_mode & 0777, 0700u);
    // A second call takes the folder that is there.
    std::string again;
    EXPECT_EQ(state_folder(&again), 0);
    EXPECT_EQ(again, folder);
}

INSTANTIATE_TEST_SUITE_P(platform, state_folder_is, ::testing::ValuesIn(folder_cases),
                         harness::case_name());

TEST_F(environment_test, a_file_in_the_folders_place_is_refused) {
    const std::string state = (dir / "state").string();
    fs::create_directories(state);
    std::ofstream(state + "/mmcread") << "x";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::string folder;
    EXPECT_EQ(state_folder(&folder), ENOTDIR);
}

}  // namespace
