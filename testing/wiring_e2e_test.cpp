// The no-hardware program on every known wiring: the console drives the card as --wiring says and
// the simulated card answers on its own socket's pins (--card-wiring, or --wiring's). The image is
// the card's on every row, the card sees the same wire on each, a wiring by pins is as good as the
// row it names, and a cable without its power answers nothing, the message naming the wiring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/case_table.h"
#include "testing/pattern.h"
#include "testing/run_program.h"
#include "testing/scratch_folder.h"

namespace {

using harness::read_whole_file;

constexpr std::uint32_t CARD_BLOCKS = 256;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class wired_sim : public ::testing::Test {
  protected:
    wired_sim() : card(harness::pattern_bytes(CARD_BLOCKS)) { card_path = dir.write("card", card); }

    harness::program_run run(std::vector<std::string> options, const std::string& input) {
        std::vector<std::string> argv{MMCREAD_SIM};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(card_path);
        return harness::run_program(argv, input, dir.path().string());
    }
    std::string file(const char* name) const { return read_whole_file((dir / name).string()); }
    std::string card_text() const { return std::string(card.begin(), card.end()); }

    harness::scratch_folder dir;
    std::vector<std::uint8_t> card;
    std::string card_path;
};

struct row_case {
    const char* name;
    std::vector<std::string> options;
};

class every_row : public wired_sim, public ::testing::WithParamInterface<row_case> {};

// The image is the card's, and the card saw the same commands and bytes as on the adapter's own
// wiring: the trace names lines, whatever the pins.
TEST_P(every_row, images_the_card_as_on_the_default_wiring) {
    const harness::program_run reference =
        run({"--trace", "default.trace"}, "image default\nexit\n");
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--trace", "row.trace", "--vcd", "row.vcd"});
    const harness::program_run r = run(options, "image img\nexit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file("img") == card_text()) << "the image differs from the card";
    EXPECT_TRUE(file("row.trace") == file("default.trace")) << "the card saw another wire";
    EXPECT_TRUE(has(file("row.vcd"), "$var wire 1 c cs $end\n$var wire 1 k sck $end\n"
                                     "$var wire 1 o mosi $end\n$var wire 1 i miso $end\n"));
}

const row_case row_cases[] = {
    {"default", {"--wiring", "default"}},
    {"dlc5", {"--wiring", "dlc5"}},
    {"byteblastermv", {"--wiring", "byteblastermv"}},
    {"stk200", {"--wiring", "stk200"}},
    {"wiggler", {"--wiring", "wiggler"}},
    {"spi_tt", {"--wiring", "spi_tt"}},
    {"rayer", {"--wiring", "rayer"}},
    {"dlc5_by_pins", {"--card-wiring", "dlc5", "--wiring", "cs=4,sck=3,mosi=2,miso=13,power=6"}},
    {"custom_on_both_sides", {"--wiring", "cs=9,sck=2,mosi=5,miso=15"}},
    {"the_card_s_wiring_when_none_is_given", {"--card-wiring", "wiggler"}},
};

INSTANTIATE_TEST_SUITE_P(wiring, every_row, ::testing::ValuesIn(row_cases), harness::case_name());

// Detection finds the card's cable, says so on standard error, and the console goes on with it.
TEST_F(wired_sim, detection_finds_the_cable_and_goes_on_with_it) {
    const harness::program_run r =
        run({"--card-wiring", "spi_tt", "--wiring", "detect"}, "image img\nexit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "mmcread-sim: looking for the card on every known wiring: this drives "
                           "data pins 2-9 and pin 14, which a printer on this port would see"))
        << r.err;
    EXPECT_TRUE(has(r.err, "mmcread-sim: found a card wired as spi_tt (CS pin 4, SCK pin 2, MOSI "
                           "pin 6, MISO pin 11 (BUSY, inverted by the port)).\n"))
        << r.err;
    EXPECT_TRUE(file("img") == card_text());
}

TEST_F(wired_sim, detection_of_no_card_says_what_it_tried) {
    const harness::program_run r = run({"--no-card", "--wiring", "detect"}, "exit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "mmcread-sim: no card answered on any known wiring (tried default, "
                           "dlc5, byteblastermv, stk200, wiggler, spi_tt, rayer); going on as "
                           "wired (default).\n"))
        << r.err;
}

// The dlc5's buffer is powered from pin 6: on the same pins without it the card's data out never
// reaches the port, and the failure names the wiring used and where to look.
TEST_F(wired_sim, a_cable_without_its_power_answers_nothing) {
    const harness::program_run r =
        run({"--card-wiring", "dlc5", "--wiring", "cs=4,sck=3,mosi=2,miso=13"}, "info\nexit\n");
    EXPECT_TRUE(has(r.out, "Card identification failed at GO_IDLE_STATE (CMD0): no answer"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Data in stayed high all through: no card, or chip select (pin 4) or "
                           "clock (pin 3) not reaching it, as wired (custom): --wiring detect "
                           "tries every known wiring, --wiring list shows them.\n"))
        << r.out;
}

struct refusal_case {
    const char* name;
    std::vector<std::string> options;
    const char* error;
};

class refused_wiring : public wired_sim, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(refused_wiring, ends_the_program_with_the_reason) {
    const harness::program_run r = run(GetParam().options, "exit\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, GetParam().error)) << r.err;
}

const refusal_case refusal_cases[] = {
    {"unknown_name", {"--wiring", "lpt"}, "mmcread-sim: --wiring: no wiring is named 'lpt'"},
    {"card_wiring_detect", {"--card-wiring", "detect"}, "--card-wiring: no wiring is named"},
    {"miso_on_a_data_pin",
     {"--card-wiring", "cs=2,sck=3,mosi=4,miso=6"},
     "--card-wiring: miso is the card's output, and pin 6 is a data line"},
    {"a_pin_twice", {"--wiring", "cs=2,sck=3,mosi=3,miso=11"}, "sck and mosi both name pin 3"},
};

INSTANTIATE_TEST_SUITE_P(wiring, refused_wiring, ::testing::ValuesIn(refusal_cases),
                         harness::case_name());

TEST_F(wired_sim, list_prints_the_table_and_starts_no_console) {
    const harness::program_run r = run({"--wiring", "list"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "  byteblastermv   3    2    8     11 BUSY     pin 14 low (control "
                           "bit 1 set)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Hello!"));
}

}  // namespace
