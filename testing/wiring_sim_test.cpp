// Every known wiring on the simulated card wired the same way: the card identified and read at the
// same port accesses as on the adapter's own wiring, no data bit but the cable's own changed, the
// control register touched only by the cable that takes an enable from it, and everything the
// cable needed put back at the end. A cable whose power or enable is missing answers nothing, and
// detection finds each wiring by itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "card/bus.h"
#include "card/identify.h"
#include "card/reads.h"
#include "card/writes.h"
#include "link/lines.h"
#include "link/spi.h"
#include "link/wiring.h"
#include "session/wiring_choice.h"
#include "sim/port_sim.h"
#include "sim/sim_card.h"
#include "testing/case_table.h"
#include "testing/pattern.h"

namespace {

constexpr std::uint32_t BLOCKS = 64;
// Data bits the port held before the program: every one not the cable's must read so at the end.
constexpr std::uint8_t DATA_AT_START = 0xAD;     // pins 4 and 5 high, pin 6 low
constexpr std::uint8_t CONTROL_AT_START = 0x04;  // INIT high, as after a printer driver

// The card of one test, wired as wired, with the host's wiring put back after.
class wired_card {
  public:
    explicit wired_card(const wiring& wired) {
        mmcsim::card_options options = mmcsim::with_timing({}, mmcsim::IMMEDIATE_TIMING);
        options.wired = wired;
        options.data_register = DATA_AT_START;
        port = std::make_unique<mmcsim::simulated_port>(
            mmcsim::card_image::from_bytes(harness::pattern_bytes(BLOCKS)), options);
        port->write(mmcsim::PORT_CONTROL, CONTROL_AT_START);
        start = port->counts();
        port_sim_attach(port.get());
    }
    ~wired_card() {
        port_sim_attach(nullptr);
        set_wiring(DEFAULT_WIRING);
    }
    wired_card(const wired_card&) = delete;
    wired_card& operator=(const wired_card&) = delete;

    std::uint64_t accesses() const { return port->counts().accesses(); }
    std::uint64_t control_accesses() const {
        return port->counts().control_reads + port->counts().control_writes - start.control_reads -
               start.control_writes;
    }

    std::unique_ptr<mmcsim::simulated_port> port;
    mmcsim::simulated_port::counters start{};
};

// What the link costs on a wiring: one byte exchanged on the lines, one block read on the fast
// bus, one block written in a run; and the blocks read.
struct link_figures {
    bool identified = false;
    std::uint64_t byte = 0, block_read = 0, block_written = 0;
    std::vector<std::uint8_t> read;
};

link_figures figures_on(wired_card& card) {
    link_figures f;
    card_info info{};
    f.identified = card_ok(card_identify(&info).result);
    if (!f.identified) {
        return f;
    }
    std::uint64_t before = card.accesses();
    spi_exchange(0xFF);
    f.byte = card.accesses() - before;
    card_bus bus = fast_bus();
    f.read.resize(BLOCKS * BLOCK_BYTES);
    for (std::uint32_t b = 0; b < BLOCKS; ++b) {
        before = card.accesses();
        EXPECT_TRUE(card_ok(
            read_single_block(bus, info.block_addressing, b, f.read.data() + b * BLOCK_BYTES)));
        if (b == 0) {
            f.block_read = card.accesses() - before;
        }
    }
    if (card_ok(write_run_begin(bus, info, 4, 0))) {
        const std::vector<std::uint8_t> data(BLOCK_BYTES, 0x5A);
        before = card.accesses();
        const card_result next = write_run_next(bus, data.data());
        f.block_written = card.accesses() - before - std::uint64_t{next.detail} * 24;
        EXPECT_TRUE(card_ok(next));
        EXPECT_TRUE(card_ok(write_run_end(bus)));
    }
    return f;
}

link_figures default_figures() {
    wired_card card(DEFAULT_WIRING);
    const cable_in_use cable;
    return figures_on(card);
}

struct row_case {
    const char* name;  // a row of the table
};

class every_wiring : public ::testing::TestWithParam<row_case> {};

TEST_P(every_wiring, reads_the_card_whole_at_the_accesses_of_the_default) {
    const link_figures reference = default_figures();
    ASSERT_TRUE(reference.identified);
    const wiring& row = *find_wiring(GetParam().name);
    wired_card card(row);
    set_wiring(row);
    link_figures f;
    {
        const cable_in_use cable;
        f = figures_on(card);
        ASSERT_TRUE(f.identified);
    }
    EXPECT_TRUE(f.read == harness::pattern_bytes(BLOCKS)) << "the blocks read differ";
    EXPECT_EQ(f.byte, 58u);
    EXPECT_EQ(f.byte, reference.byte);
    EXPECT_EQ(f.block_read, reference.block_read);
    EXPECT_EQ(f.block_written, reference.block_written);
    EXPECT_GT(f.block_written, 0u);
    // Every data bit but the card's lines is back as it was; the lines idle high.
    const auto lines = static_cast<std::uint8_t>(row.cs | row.sck | row.mosi);
    EXPECT_EQ(card.port->read(mmcsim::PORT_DATA) & ~lines & 0xFF, DATA_AT_START & ~lines & 0xFF);
    EXPECT_EQ(card.port->control_register(), CONTROL_AT_START);
    EXPECT_EQ(card.control_accesses() != 0, row.control_set != 0);
    EXPECT_TRUE(card.port->bad_ports().empty());
    EXPECT_EQ(card.port->setup_violations(), 0u);
}

// The cable's power and enables stay on through the card's work, and only they change then.
TEST_P(every_wiring, changes_only_the_cables_own_bits_while_in_use) {
    const wiring& row = *find_wiring(GetParam().name);
    wired_card card(row);
    set_wiring(row);
    const cable_in_use cable;
    EXPECT_TRUE(card.port->cable_ready());
    const auto own = static_cast<std::uint8_t>(row.data_high | row.data_low);
    EXPECT_EQ(card.port->read(mmcsim::PORT_DATA),
              static_cast<std::uint8_t>((DATA_AT_START & ~own) | row.data_high));
    card_info info{};
    ASSERT_TRUE(card_ok(card_identify(&info).result));
    EXPECT_TRUE(card.port->cable_ready());
    const auto lines = static_cast<std::uint8_t>(row.cs | row.sck | row.mosi);
    EXPECT_EQ(card.port->read(mmcsim::PORT_DATA) & ~lines & 0xFF,
              ((DATA_AT_START & ~own) | row.data_high) & ~lines & 0xFF);
}

// Detection finds the card on each wiring, says which, and leaves the lines as it found them.
TEST_P(every_wiring, is_found_by_detection) {
    const wiring& row = *find_wiring(GetParam().name);
    wired_card card(row);
    const wiring_detection found = detect_wiring();
    ASSERT_TRUE(found.found);
    EXPECT_STREQ(found.row.name, row.name);
    EXPECT_STREQ(link_wiring().name, row.name);
    EXPECT_STREQ(found.tried.back(), row.name);
    EXPECT_EQ(card.port->read(mmcsim::PORT_DATA), DATA_AT_START);
    EXPECT_EQ(card.port->control_register(), CONTROL_AT_START);
    EXPECT_TRUE(card.port->bad_ports().empty());
}

const row_case row_cases[] = {{"default"}, {"dlc5"},   {"byteblastermv"}, {"stk200"},
                              {"wiggler"}, {"spi_tt"}, {"rayer"}};

INSTANTIATE_TEST_SUITE_P(wiring, every_wiring, ::testing::ValuesIn(row_cases),
                         harness::case_name());

TEST(every_wiring, is_each_row_of_the_table) {
    EXPECT_EQ(sizeof row_cases / sizeof row_cases[0], static_cast<std::size_t>(WIRING_COUNT));
}

// No card on any wiring: detection says so, names every wiring tried, and leaves the link and the
// lines as they were.
TEST(detection, of_no_card_tries_every_wiring_and_leaves_the_lines) {
    mmcsim::card_options options = mmcsim::with_timing({}, mmcsim::IMMEDIATE_TIMING);
    options.present = false;
    options.data_register = DATA_AT_START;
    mmcsim::simulated_port port(mmcsim::card_image::from_bytes(harness::pattern_bytes(BLOCKS)),
                                options);
    port.write(mmcsim::PORT_CONTROL, CONTROL_AT_START);
    port_sim_attach(&port);
    const wiring_detection found = detect_wiring();
    port_sim_attach(nullptr);
    EXPECT_FALSE(found.found);
    ASSERT_EQ(found.tried.size(), static_cast<std::size_t>(WIRING_COUNT));
    for (int i = 0; i < WIRING_COUNT; ++i) {
        EXPECT_STREQ(found.tried[static_cast<std::size_t>(i)], WIRINGS[i].name);
    }
    EXPECT_STREQ(link_wiring().name, "default");
    EXPECT_EQ(port.read(mmcsim::PORT_DATA), DATA_AT_START);
    EXPECT_EQ(port.control_register(), CONTROL_AT_START);
}

struct missing_case {
    const char* name;
    const char* card;  // the card's cable
    wiring host;       // its lines, with a need left out
};

class missing_need : public ::testing::TestWithParam<missing_case> {};

// The card's data out reaches the port only through the cable's buffer: without its power or
// enable, nothing answers, and with it the same lines identify the card.
TEST_P(missing_need, answers_nothing) {
    const missing_case& c = GetParam();
    {
        wired_card card(*find_wiring(c.card));
        set_wiring(c.host);
        const cable_in_use cable;
        card_info info{};
        const identify_result r = card_identify(&info);
        EXPECT_FALSE(card_ok(r.result));
        EXPECT_EQ(r.step, identify_step::go_idle);
        EXPECT_FALSE(card.port->cable_ready());
    }
    wired_card card(*find_wiring(c.card));
    set_wiring(*find_wiring(c.card));
    const cable_in_use cable;
    card_info info{};
    EXPECT_TRUE(card_ok(card_identify(&info).result));
}

const missing_case missing_cases[] = {
    {"dlc5_unpowered", "dlc5", {"x", D2, D1, D0, STATUS_SELECT_BIT, false, 0, 0, 0}},
    {"byteblastermv_not_enabled",
     "byteblastermv",
     {"x", D1, D0, D6, STATUS_BUSY_BIT, true, 0, 0, 0}},
    {"stk200_no_enable", "stk200", {"x", D7, D4, D5, STATUS_ACK_BIT, false, 0, 0, 0}},
    {"stk200_one_enable", "stk200", {"x", D7, D4, D5, STATUS_ACK_BIT, false, 0, D2, 0}},
};

INSTANTIATE_TEST_SUITE_P(wiring, missing_need, ::testing::ValuesIn(missing_cases),
                         harness::case_name());

}  // namespace
