// A port named by its data register's I/O address, as raw port I/O and the port I/O library take
// it: hexadecimal after 0x, or decimal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/port_choice.h"

// Below 0x100 sit the motherboard's own controllers (DMA, interrupts, timer, keyboard), which a
// write meant for a data register would upset; the status register must fit below 0x10000.
constexpr std::uint32_t PORT_ADDRESS_LOW = 0x100;
constexpr std::uint32_t PORT_ADDRESS_HIGH = 0xFFFE;

// What --port takes, as --help says it.
constexpr const char* PORT_ADDRESS_HELP =
    "the I/O address of the port's data register, hexadecimal after 0x or decimal, such as "
    "0xE800 (default 0x378, LPT1)";

inline port_choice choose_port_address(const std::string& text) {
    port_choice choice;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::uint32_t value = 0;
    bool digits = !text.empty();
    for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        // Past the highest address no digit can bring it back: stop before the number wraps.
        if (digit < 0 || value > PORT_ADDRESS_HIGH) {
            digits = false;
            break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    if (!digits || value < PORT_ADDRESS_LOW || value > PORT_ADDRESS_HIGH) {
        choice.error = "--port takes the I/O address of the port's data register, 0x100 to 0xFFFE "
                       "(hexadecimal after 0x, or decimal), such as 0xE800; not '" +
                       text + "'";
        return choice;
    }
    choice.ok = true;
    choice.data_register = static_cast<std::uint16_t>(value);
    return choice;
}
