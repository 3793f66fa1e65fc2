#include "sim/port_sim.h"

#include <gtest/gtest.h>

#include "platform/port.h"
#include "sim/sim_card.h"

namespace {

// With no card model attached the port reads as an empty socket: status inputs floating high
// (BUSY inverted into bit 7), the data and control registers holding what was last written to
// them, the port's other addresses an empty bus.
void expect_empty_socket(std::uint16_t data) {
    EXPECT_EQ(port_read(0x379), 0x7F);
    EXPECT_EQ(port_read(0x378), data);
    EXPECT_EQ(port_read(0x37A), 0x00);
    EXPECT_EQ(port_read(0x37B), 0xFF);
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
    port_write(0x37A, 0x02);
    port_write(0x37B, 0);
    EXPECT_EQ(port.counts().data_writes, 1u);
    EXPECT_EQ(port.counts().status_reads, 1u);
    EXPECT_EQ(port.control_register(), 0x02);
    EXPECT_EQ(port.bad_ports(), std::vector<std::uint16_t>{0x37B});

    port_sim_attach(nullptr);
    port_write(0x378, 0x00);
    expect_empty_socket(0x00);
    EXPECT_EQ(port.read(0x378), 0x35);
}

}  // namespace
