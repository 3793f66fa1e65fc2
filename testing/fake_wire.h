// Decodes the recording port's log into what a card on the wire would have seen: chip select
// changes and whole bytes, sent and received, taken on the rising clock edges. Bytes of a
// write-only exchange, which never samples DO, show as received 0xFF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/wiring.h"
#include "testing/recording_port.h"

namespace fake {

struct wire_item {
    bool is_cs;
    int cs;             // new CS level
    std::uint8_t mosi;  // byte sent
    std::uint8_t miso;  // byte received
};

inline std::vector<wire_item> decode_wire(const std::vector<access>& log, std::uint8_t start) {
    std::vector<wire_item> items;
    std::uint8_t reg = start;
    int bits = 0;
    std::uint8_t mosi = 0, miso = 0;
    // A bit clocked in on a rising edge and not yet sampled: the status read that follows takes
    // DO; a write-only exchange writes again first, and the bit counts as DO high.
    bool pending = false;
    auto finish_bit = [&](int in) {
        miso = static_cast<std::uint8_t>((miso << 1) | in);
        pending = false;
        if (++bits == 8) {
            items.push_back({false, 0, mosi, miso});
            bits = 0;
            mosi = miso = 0;
        }
    };
    for (const access& a : log) {
        if (a.port == 0x379 && !a.write && pending) {
            finish_bit(((a.value & DEFAULT_WIRING.miso) != 0) != DEFAULT_WIRING.miso_inverted ? 1
                                                                                              : 0);
        }
        if (a.port != 0x378 || !a.write) {
            continue;
        }
        if (pending) {
            finish_bit(1);
        }
        const std::uint8_t v = static_cast<std::uint8_t>(a.value);
        if ((v ^ reg) & DEFAULT_WIRING.cs) {
            items.push_back({true, (v & DEFAULT_WIRING.cs) != 0 ? 1 : 0, 0, 0});
            bits = 0;
            mosi = miso = 0;
        }
        if (!(reg & DEFAULT_WIRING.sck) && (v & DEFAULT_WIRING.sck)) {
            mosi =
                static_cast<std::uint8_t>((mosi << 1) | ((v & DEFAULT_WIRING.mosi) != 0 ? 1 : 0));
            pending = true;
        }
        reg = v;
    }
    if (pending) {
        finish_bit(1);
    }
    return items;
}

// "CS1 FFx10 CS0 40 00 00 00 00 95 FF>01": bytes sent in hex, ">xx" when the card sent other than
// FF, runs of three or more idle bytes (FF both ways) as "FFx<count>".
inline std::string wire_text(const std::vector<wire_item>& items) {
    std::vector<std::string> tokens;
    char buf[16];
    for (const wire_item& w : items) {
        if (w.is_cs) {
            std::snprintf(buf, sizeof buf, "CS%d", w.cs);
        } else if (w.miso != 0xFF) {
            std::snprintf(buf, sizeof buf, "%02X>%02X", w.mosi, w.miso);
        } else {
            std::snprintf(buf, sizeof buf, "%02X", w.mosi);
        }
        tokens.emplace_back(buf);
    }
    std::string text;
    for (std::size_t i = 0; i < tokens.size();) {
        std::size_t j = i;
        while (j < tokens.size() && tokens[j] == tokens[i]) {
            ++j;
        }
        const std::size_t run = j - i;
        if (!text.empty()) {
            text += ' ';
        }
        if (run >= 3 && tokens[i] == "FF") {
            text += "FFx" + std::to_string(run);
            i = j;
        } else {
            text += tokens[i];
            ++i;
        }
    }
    return text;
}

}  // namespace fake
