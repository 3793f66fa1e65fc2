#include <gtest/gtest.h>

#include <vector>

#include "link/lines.h"
#include "link/spi.h"
#include "link/spi_fast.h"
#include "testing/case_table.h"
#include "testing/recording_port.h"

namespace {

constexpr std::uint16_t BASE = 0xE800;

// A port at another address, such as a PCI card's: every access of the lines and of both byte
// exchanges goes to its data register or the status register after it, none to LPT1's.
class port_at_another_address : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::port().reset();
        set_lpt_base(BASE);
    }
    void TearDown() override { set_lpt_base(0x378); }

    // The addresses accessed, in order.
    static std::vector<std::uint16_t> addresses() {
        std::vector<std::uint16_t> list;
        for (const fake::access& a : fake::port().log) {
            list.push_back(a.port);
        }
        return list;
    }
};

struct line_case {
    const char* name;
    void (*run)();
    std::vector<std::uint16_t> addresses;
};

const line_case line_cases[] = {
    {"set_cs", [] { set_cs(1); }, {BASE, BASE}},
    {"set_clock", [] { set_clock(0); }, {BASE, BASE}},
    {"set_data", [] { set_data(1); }, {BASE, BASE}},
    {"get_input", [] { get_input(); }, {BASE + 1}},
    {"fast_begin_select",
     [] {
         fast_lines lines = fast_begin();
         fast_select(&lines, 0);
     },
     {BASE, BASE}},
};

class line_at_another_address : public port_at_another_address,
                                public ::testing::WithParamInterface<line_case> {};

TEST_P(line_at_another_address, uses_its_two_registers) {
    const line_case& c = GetParam();
    c.run();
    EXPECT_EQ(addresses(), c.addresses);
}

INSTANTIATE_TEST_SUITE_P(lines, line_at_another_address, ::testing::ValuesIn(line_cases),
                         harness::case_name());

TEST_F(port_at_another_address, both_exchanges_use_its_two_registers) {
    spi_exchange(0xA5);
    fast_lines lines = fast_begin();
    fast_exchange(&lines, 0x5A);
    for (const fake::access& a : fake::port().log) {
        EXPECT_TRUE(a.port == BASE || (a.port == BASE + 1 && !a.write)) << a;
    }
    EXPECT_EQ(fake::port().log.size(), SPI_EXCHANGE_ACCESSES + 1 + 24);
}

}  // namespace
