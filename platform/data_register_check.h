// The data register of a parallel port reads back what was last written to it: the output latch
// drives pins 2-9 and is read back through the same register. A port that reads anything else is
// not there (no port at that address, a driver that is not installed, a port disabled in the
// firmware setup), however well the access itself went.
#pragma once

#include <cstdint>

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

  private:
    std::uint8_t last_written_ = 0;
    bool written_ = false;
    bool reported_ = false;
};
