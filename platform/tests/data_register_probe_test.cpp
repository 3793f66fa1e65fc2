#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/data_register_check.h"
#include "testing/case_table.h"

namespace {

// A data register that keeps the bits of stuck_mask at stuck_value, or, when open, reads as an
// empty bus whatever is written.
struct model_register {
    std::uint8_t latch;
    std::uint8_t stuck_mask = 0;
    std::uint8_t stuck_value = 0;
    bool open = false;

    std::uint8_t read() const {
        return open ? 0xFF
                    : static_cast<std::uint8_t>((latch & ~stuck_mask) | (stuck_value & stuck_mask));
    }
};

struct probe_case {
    const char* name;
    model_register port;
    bool holds;
    std::uint8_t written, read;
};

const probe_case probe_cases[] = {
    {"holds", {0x3C}, true, 0, 0},
    {"open_bus", {0x00, 0, 0, true}, false, 0xAB, 0xFF},
    {"bit_7_stuck_high", {0x00, 0x80, 0x80}, false, 0x55, 0xD5},
    {"bit_6_stuck_low", {0x00, 0x40, 0x00}, false, 0x55, 0x15},
    {"bit_1_stuck_high", {0x00, 0x02, 0x02}, false, 0x55, 0x57},
    {"bit_0_stuck_low", {0x00, 0x01, 0x00}, false, 0xAB, 0xAA},
};

class data_register_probe_of : public ::testing::TestWithParam<probe_case> {};

// The probe finds a register that does not hold a value, names the value and what came back, and
// writes back what the register read at first; a card on the adapter stays deselected throughout.
TEST_P(data_register_probe_of, tells_a_register_that_holds_from_one_that_does_not) {
    probe_case c = GetParam();                  // a copy: the probe writes to its register
    const std::uint8_t before = c.port.read();  // all the probe can know of what it held
    std::vector<std::uint8_t> writes;
    const data_register_probe probe = probe_data_register([&] { return c.port.read(); },
                                                          [&](std::uint8_t v) {
                                                              c.port.latch = v;
                                                              writes.push_back(v);
                                                          });
    EXPECT_EQ(probe.holds, c.holds);
    if (!c.holds) {
        EXPECT_EQ(probe.written, c.written);
        EXPECT_EQ(probe.read, c.read);
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), before) << "the register was not restored";
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
        EXPECT_EQ(writes[i] & 0x01, 0x01) << "CS low in write " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(data_register_probe, data_register_probe_of,
                         ::testing::ValuesIn(probe_cases), harness::case_name());

}  // namespace
