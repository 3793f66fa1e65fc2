#include "card/bus.h"

#include "link/lines.h"
#include "link/spi.h"

namespace {

void line_select(card_bus&, int level) {
    set_cs(level);
}

std::uint8_t line_exchange(card_bus&, std::uint8_t out) {
    return spi_exchange(out);
}

void line_receive(card_bus&, std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes[i] = spi_exchange(0xFF);
    }
}

void line_send(card_bus&, const std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        spi_exchange(bytes[i]);
    }
}

void fast_bus_select(card_bus& bus, int level) {
    fast_select(&bus.lines, level);
}

std::uint8_t fast_bus_exchange(card_bus& bus, std::uint8_t out) {
    return fast_exchange(&bus.lines, out);
}

void fast_bus_receive(card_bus& bus, std::uint8_t* bytes, std::uint32_t count) {
    fast_receive(&bus.lines, bytes, count);
}

void fast_bus_send(card_bus& bus, const std::uint8_t* bytes, std::uint32_t count) {
    fast_write(&bus.lines, bytes, count);
}

}  // namespace

card_bus line_bus() {
    return card_bus{line_select,  line_exchange, line_receive,       line_send,
                    fast_lines{}, line_watch{},  port_access_time(), nullptr};
}

card_bus fast_bus() {
    return card_bus{fast_bus_select, fast_bus_exchange, fast_bus_receive,   fast_bus_send,
                    fast_begin(),    line_watch{},      port_access_time(), nullptr};
}
