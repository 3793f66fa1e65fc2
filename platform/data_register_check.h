// The data register of a parallel port reads back what was last written to it: the output latch
// drives pins 2-9 and is read back through the same register. A port that reads anything else is
// not there (no port at that address, a driver that is not installed, a port disabled in the
// firmware setup), however well the access itself went.
#pragma once

#include <cstdint>
#include <cstdio>

class data_register_check {
  public:
    void written(std::uint8_t value) {
        last_written_ = value;
        written_ = true;
    }

    // True once, at the first read that differs from what was last written; a read before any
    // write shows only what the port held at start.
    bool first_mismatch(std::uint8_t value_read) {
        if (!written_ || reported_ || value_read == last_written_) {
            return false;
        }
        reported_ = true;
        return true;
    }

    std::uint8_t last_written() const { return last_written_; }

    // False once a read differed from what was written: nothing read from the port since is a
    // card's.
    bool holds() const { return !reported_; }

  private:
    std::uint8_t last_written_ = 0;
    bool written_ = false;
    bool reported_ = false;
};

// One look at a port's data register, as --list-ports takes it: two values written and each read
// back, then the value it read at first written back. Both keep D0 high, so a card on the adapter
// stays deselected (CS high) while its clock and data lines move; every other bit is seen at 0 and
// at 1.
struct data_register_probe {
    bool holds;
    std::uint8_t written;  // when it does not hold: the value written
    std::uint8_t read;     // and what was read back
};

template <typename reader, typename writer>
data_register_probe probe_data_register(reader read, writer write) {
    constexpr std::uint8_t VALUES[] = {0xAB, 0x55};
    const std::uint8_t held = read();
    data_register_probe result{true, 0, 0};
    for (const std::uint8_t value : VALUES) {
        write(value);
        const std::uint8_t back = read();
        if (back != value) {
            result = {false, value, back};
            break;
        }
    }
    write(held);
    return result;
}

// The probe's finding as --list-ports prints it, on a line of its own: a port is there, or not.
inline void print_data_register_probe(std::FILE* out, const data_register_probe& probe) {
    if (probe.holds) {
        std::fputs("  a port is there: its data register holds what is written to it\n", out);
    } else {
        std::fprintf(out,
                     "  no port there: its data register reads 0x%02X after 0x%02X was written\n",
                     probe.read, probe.written);
    }
}
