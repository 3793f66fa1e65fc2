#include "sim/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// A folder with the served image card.img in it, a file of the same content, a symbolic and a hard
// link to the image and a subfolder.
class image_names : public ::testing::Test {
  protected:
    image_names() {
        std::ofstream(image, std::ios::binary) << std::string(1024, 'x');
        std::ofstream(folder / "other.img", std::ios::binary) << std::string(1024, 'x');
        fs::create_symlink(image, folder / "link.img");
        fs::create_hard_link(image, folder / "hard.img");
        fs::create_directory(folder / "sub");
    }

    harness::scratch_folder folder;
    const fs::path image = folder / "card.img";
};

struct name_case {
    const char* name;
    fs::path (*path)(const harness::scratch_folder& folder);
    bool served;
};

const name_case name_cases[] = {
    {"the_name_given", [](const harness::scratch_folder& f) { return f / "card.img"; }, true},
    {"through_a_subfolder",
     [](const harness::scratch_folder& f) { return f / "sub" / ".." / "card.img"; }, true},
    {"a_symbolic_link", [](const harness::scratch_folder& f) { return f / "link.img"; }, true},
    {"a_hard_link", [](const harness::scratch_folder& f) { return f / "hard.img"; }, true},
    {"another_file_alike", [](const harness::scratch_folder& f) { return f / "other.img"; }, false},
    {"a_new_file", [](const harness::scratch_folder& f) { return f / "new.img"; }, false},
    {"the_folder", [](const harness::scratch_folder& f) { return f.path(); }, false},
    {"an_empty_name", [](const harness::scratch_folder&) { return fs::path(""); }, false},
};

class served_image_name : public image_names, public ::testing::WithParamInterface<name_case> {};

// The served image is known by identity: every way of naming that one file is caught, and nothing
// else is.
TEST_P(served_image_name, is_caught_and_no_other) {
    const name_case& c = GetParam();
    const std::function<bool(const char*)> served = mmcsim::served_image_check(image.string());
    ASSERT_TRUE(served);
    const fs::path path = c.path(folder);
    EXPECT_EQ(served(path.string().c_str()), c.served) << path;
}

INSTANTIATE_TEST_SUITE_P(served_image_check, served_image_name, ::testing::ValuesIn(name_cases),
                         harness::case_name());

TEST(served_image_check, is_empty_without_an_image_file) {
    EXPECT_FALSE(mmcsim::served_image_check("")) << "the built-in sample has no file to serve";
}

}  // namespace
