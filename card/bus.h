// The seam between the card protocol and the wire: a card_bus moves bytes, the protocol above it
// decides what they mean. Two exchanges drive the same protocol code: the exchange of the port
// lines (58 port accesses a byte, every line change a read-modify-write of the data register) and
// the fast one (3 accesses a bit from a copy of the data register).
#pragma once

#include <chrono>
#include <cstdint>

#include "link/spi_fast.h"

// What the card's DO did over a stretch of exchanges: the AND and the OR of every byte received.
// all_and 0xFF: DO never went low; any_or 0x00: DO never went high.
struct line_watch {
    std::uint8_t all_and = 0xFF;
    std::uint8_t any_or = 0x00;
};

struct card_bus {
    // Chip select: low (0) selects the card.
    void (*select)(card_bus& bus, int level);
    // One byte out, most significant bit first; the byte the card sent meanwhile.
    std::uint8_t (*exchange)(card_bus& bus, std::uint8_t out);
    // count bytes of 0xFF out, the bytes received stored in order.
    void (*receive)(card_bus& bus, std::uint8_t* bytes, std::uint32_t count);
    // count bytes out, most significant bit first, the card's DO not read: for what the host sends
    // while the card's output does not matter (a block's data, its CRC16, a token).
    void (*send)(card_bus& bus, const std::uint8_t* bytes, std::uint32_t count);
    fast_lines lines;  // the fast exchange's copy of the data register
    line_watch line;   // every byte received on this bus
    // One port access on the slowest port the adapter sits on: what a wait that must last on every
    // port counts in.
    std::chrono::nanoseconds port_access;
    // Asked now and then while the card is busy (busy.h); true gives up the wait. Null: never.
    bool (*stop_asked)();
};

// The exchange of the port lines: set_cs and spi_exchange (its send too, byte by byte), nothing
// read or written beforehand.
card_bus line_bus();

// The fast exchange: one read of the data register now, and from then on every write made from
// the copy; its send is fast_write, 2 accesses a bit. Valid only while nothing else writes the
// port.
card_bus fast_bus();

inline std::uint8_t bus_exchange(card_bus& bus, std::uint8_t out) {
    const std::uint8_t in = bus.exchange(bus, out);
    bus.line.all_and &= in;
    bus.line.any_or |= in;
    return in;
}

inline void bus_receive(card_bus& bus, std::uint8_t* bytes, std::uint32_t count) {
    bus.receive(bus, bytes, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        bus.line.all_and &= bytes[i];
        bus.line.any_or |= bytes[i];
    }
}

// Nothing is received, so the line watch is left as it is.
inline void bus_send(card_bus& bus, const std::uint8_t* bytes, std::uint32_t count) {
    bus.send(bus, bytes, count);
}

inline void bus_select(card_bus& bus, int level) {
    bus.select(bus, level);
}
