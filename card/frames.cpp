#include "card/frames.h"

#include "card/crc.h"
#include "card/protocol.h"

void build_frame(std::uint8_t index, std::uint32_t argument, std::uint8_t checksum,
                 std::uint8_t* frame) {
    frame[0] = static_cast<std::uint8_t>(index | FRAME_START);
    frame[1] = static_cast<std::uint8_t>(argument >> 24);
    frame[2] = static_cast<std::uint8_t>(argument >> 16);
    frame[3] = static_cast<std::uint8_t>(argument >> 8);
    frame[4] = static_cast<std::uint8_t>(argument);
    frame[5] = checksum;
}

std::uint8_t frame_crc(const std::uint8_t* frame) {
    return static_cast<std::uint8_t>((crc7(frame, FRAME_BYTES - 1) << 1) | 1);  // end bit
}

void send_frame_with(card_bus& bus, std::uint8_t index, std::uint32_t argument,
                     std::uint8_t checksum) {
    std::uint8_t frame[FRAME_BYTES];
    build_frame(index, argument, checksum, frame);
    for (const std::uint8_t byte : frame) {
        bus_exchange(bus, byte);
    }
}

void send_frame(card_bus& bus, std::uint8_t index, std::uint32_t argument) {
    std::uint8_t frame[FRAME_BYTES];
    build_frame(index, argument, 0, frame);
    send_frame_with(bus, index, argument, frame_crc(frame));
}

void send_command(std::uint8_t index, std::uint32_t argument, std::uint8_t checksum) {
    card_bus bus = line_bus();
    send_frame_with(bus, index, argument, checksum);
}

void wake_up(card_bus& bus) {
    bus_select(bus, 1);
    for (int i = 0; i < WAKE_UP_BYTES; ++i) {
        bus_exchange(bus, FILLER);
    }
}

void deselect(card_bus& bus) {
    bus_select(bus, 1);
    bus_exchange(bus, FILLER);
}
