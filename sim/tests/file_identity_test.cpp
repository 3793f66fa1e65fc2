#include "sim/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The served image is known by identity: every way of naming that one file is caught, and nothing
// else is.
TEST(served_image_check, knows_the_image_under_every_name) {
    harness::scratch_folder folder;
    const fs::path image = folder / "card.img";
    std::ofstream(image, std::ios::binary) << std::string(1024, 'x');
    std::ofstream(folder / "other.img", std::ios::binary) << std::string(1024, 'x');
    fs::create_symlink(image, folder / "link.img");
    fs::create_hard_link(image, folder / "hard.img");
    fs::create_directory(folder / "sub");

    const std::function<bool(const char*)> served = mmcsim::served_image_check(image.string());
    ASSERT_TRUE(served);
    const struct {
        fs::path path;
        bool served;
    } cases[] = {
        {image, true},
        {folder / "sub" / ".." / "card.img", true},
        {folder / "link.img", true},
        {folder / "hard.img", true},
        {folder / "other.img", false},
        {folder / "new.img", false},
        {folder.path(), false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(served(c.path.string().c_str()), c.served) << c.path;
    }

    EXPECT_FALSE(mmcsim::served_image_check("")) << "the built-in sample has no file to serve";
}

}  // namespace
