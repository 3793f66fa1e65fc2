#include "platform/port_sim.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/port.h"
#include "sim/sim_card.h"
#include "testing/case_table.h"
#include "testing/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// With no card model attached the port reads as an empty socket: status inputs floating high
// (BUSY inverted into bit 7), the data register holding what was last written to it.
void expect_empty_socket(std::uint16_t data) {
    EXPECT_EQ(port_read(0x379), 0x7F);
    EXPECT_EQ(port_read(0x378), data);
    EXPECT_EQ(port_read(0x37A), 0xFF);
}

TEST(port_sim, forwards_to_the_attached_port_only) {
    expect_empty_socket(0x00);
    port_write(0x378, 0x12);
    expect_empty_socket(0x12);

    mmcsim::card_options o;
    o.data_register = 0x30;
    mmcsim::simulated_port port(mmcsim::card_image::from_bytes({}), o);
    port_sim_attach(&port);
    EXPECT_EQ(port_read(0x378), 0x30);
    port_write(0x378, 0x35);
    EXPECT_EQ(port_read(0x378), 0x35);
    EXPECT_EQ(port_read(0x379) & 0x80, 0);  // deselected: DO high, BUSY reads 0
    port_write(0x37A, 0);
    EXPECT_EQ(port.counts().data_writes, 1u);
    EXPECT_EQ(port.counts().status_reads, 1u);
    EXPECT_EQ(port.bad_ports(), std::vector<std::uint16_t>{0x37A});

    port_sim_attach(nullptr);
    port_write(0x378, 0x00);
    expect_empty_socket(0x00);
    EXPECT_EQ(port.read(0x378), 0x35);
}

// A folder with the served image card.img in it, a file of the same content, a symbolic and a hard
// link to the image and a subfolder; the port detached at the end.
class image_names : public ::testing::Test {
  protected:
    image_names() {
        std::ofstream(image, std::ios::binary) << std::string(1024, 'x');
        std::ofstream(folder / "other.img", std::ios::binary) << std::string(1024, 'x');
        fs::create_symlink(image, folder / "link.img");
        fs::create_hard_link(image, folder / "hard.img");
        fs::create_directory(folder / "sub");
    }
    ~image_names() override { port_sim_attach(nullptr); }

    harness::scratch_folder folder;
    const fs::path image = folder / "card.img";
    mmcsim::simulated_port port{mmcsim::card_image::from_bytes({}), {}};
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
    port_sim_attach(&port, image);
    const fs::path path = c.path(folder);
    EXPECT_EQ(port_serves_file(path.string().c_str()), c.served) << path;
}

INSTANTIATE_TEST_SUITE_P(port_sim, served_image_name, ::testing::ValuesIn(name_cases),
                         harness::case_name());

TEST_F(image_names, are_forgotten_when_attached_without_one_or_detached) {
    port_sim_attach(&port, image);
    port_sim_attach(&port);
    EXPECT_FALSE(port_serves_file(image.string().c_str())) << "attached without an image file";
    port_sim_attach(&port, image);
    port_sim_attach(nullptr);
    EXPECT_FALSE(port_serves_file(image.string().c_str())) << "detached";
}

}  // namespace
