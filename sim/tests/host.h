// A bit-banging host of its own for the model's tests: it moves CS, SCK and DI through the data
// register and samples DO on its status bit, nothing more. Of the system's link layer only the
// wiring table is taken (its first row is checked against the pins in the link's tests); the link's
// code is not used, so a fault there cannot hide one in the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/wiring.h"
#include "sim/sim_card.h"

namespace simtest {

constexpr std::uint16_t DATA = 0x378;
constexpr std::uint16_t STATUS = 0x379;
// The lines as the wiring ties them.
constexpr std::uint8_t CS = DEFAULT_WIRING.cs;
constexpr std::uint8_t SCK = DEFAULT_WIRING.sck;
constexpr std::uint8_t DI = DEFAULT_WIRING.mosi;
constexpr std::uint8_t DO = DEFAULT_WIRING.miso;  // a status bit, inverted by the port on BUSY

constexpr int NO_ANSWER = -1;

class host {
  public:
    // mode 3: clock idle high, DI changed after the falling edge (the system's timing);
    // mode 0: clock idle low, DI set before the rising edge.
    explicit host(mmcsim::simulated_port& port, int mode = 3) : port_(port), mode_(mode) {
        line(SCK, mode_ == 3);
    }

    void line(std::uint8_t mask, bool high) {
        auto v = static_cast<std::uint8_t>(port_.read(DATA));
        v = static_cast<std::uint8_t>(high ? v | mask : v & ~mask);
        port_.write(DATA, v);
    }

    // Level on DO, from its status bit as the port reports it.
    int pin() { return ((port_.read(STATUS) & DO) != 0) != DEFAULT_WIRING.miso_inverted ? 1 : 0; }

    void select() { line(CS, false); }
    void deselect() { line(CS, true); }

    std::uint8_t exchange(std::uint8_t out) {
        int in = 0;
        for (int bit = 7; bit >= 0; --bit) {
            const bool level = (out >> bit) & 1;
            if (mode_ == 3) {
                line(SCK, false);
                line(DI, level);
                line(SCK, true);
                in = (in << 1) | pin();
            } else {
                line(DI, level);
                line(SCK, true);
                in = (in << 1) | pin();
                line(SCK, false);
            }
        }
        line(DI, true);
        return static_cast<std::uint8_t>(in);
    }

    // n clock cycles with DI high, whatever CS is.
    void clocks(int n) {
        line(DI, true);
        for (int i = 0; i < n; ++i) {
            line(SCK, !(mode_ == 3));
            line(SCK, mode_ == 3);
        }
    }

    void frame(std::uint8_t index, std::uint32_t argument, std::uint8_t crc) {
        exchange(static_cast<std::uint8_t>(0x40 | index));
        exchange(static_cast<std::uint8_t>(argument >> 24));
        exchange(static_cast<std::uint8_t>(argument >> 16));
        exchange(static_cast<std::uint8_t>(argument >> 8));
        exchange(static_cast<std::uint8_t>(argument));
        exchange(crc);
    }

    // A frame with its CRC7 computed here, bit by bit.
    void framed(std::uint8_t index, std::uint32_t argument) {
        frame(index, argument, frame_crc(index, argument));
    }

    // The R1, then the four bytes of an R3 or R7 as one number.
    struct long_answer {
        int r1;
        std::uint32_t trailer;
    };

    long_answer command_r7(std::uint8_t index, std::uint32_t argument) {
        framed(index, argument);
        long_answer a{poll().r1, 0};
        if (a.r1 != NO_ANSWER) {
            for (int i = 0; i < 4; ++i) {
                a.trailer = (a.trailer << 8) | exchange(0xFF);
            }
        }
        return a;
    }

    static std::uint8_t frame_crc(std::uint8_t index, std::uint32_t argument) {
        const std::uint8_t bytes[] = {
            static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
            static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
            static_cast<std::uint8_t>(argument)};
        return static_cast<std::uint8_t>((reference_crc7(bytes, 5) << 1) | 1);
    }

    // CRC7, polynomial x^7 + x^3 + 1, bit by bit.
    static std::uint8_t reference_crc7(const std::uint8_t* bytes, std::size_t length) {
        std::uint8_t crc = 0;
        for (std::size_t i = 0; i < length; ++i) {
            for (int bit = 7; bit >= 0; --bit) {
                const bool feedback = (((bytes[i] >> bit) & 1) ^ ((crc >> 6) & 1)) != 0;
                crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
                if (feedback) {
                    crc ^= 0x09;
                }
            }
        }
        return crc;
    }

    struct answer {
        int r1;     // first byte other than 0xFF, or NO_ANSWER
        int polls;  // exchanges it took
    };

    answer poll(int max_polls = 9) {
        for (int i = 1; i <= max_polls; ++i) {
            const std::uint8_t b = exchange(0xFF);
            if (b != 0xFF) {
                return {b, i};
            }
        }
        return {NO_ANSWER, max_polls};
    }

    int command(std::uint8_t index, std::uint32_t argument, std::uint8_t crc = 0xFF) {
        frame(index, argument, crc);
        return poll().r1;
    }

    // Power-up clocks with CS high, then CMD0 with its real CRC.
    int reset(int power_up_clocks = 80) {
        deselect();
        clocks(power_up_clocks);
        select();
        return command(0, 0, 0x95);
    }

    // Reset, then SEND_OP_COND until the card is ready; the R1 of the last attempt.
    int make_ready(int max_attempts = 50) {
        reset();
        int r1 = NO_ANSWER;
        for (int i = 0; i < max_attempts; ++i) {
            r1 = command(1, 0x00FFC000);
            if (r1 != 0x01) {
                break;
            }
        }
        return r1;
    }

    struct data_block {
        int r1 = NO_ANSWER;
        int fillers = 0;  // 0xFF bytes before the token
        int token = NO_ANSWER;
        std::vector<std::uint8_t> data;
        std::uint16_t crc = 0;
    };

    // CMD17, then the block as it comes: filler, token, length bytes, the CRC. Stops after
    // max_fillers bytes of 0xFF without a token.
    data_block read_single(std::uint32_t address, std::uint32_t length = 512,
                           int max_fillers = 20000) {
        data_block b;
        b.r1 = command(17, address);
        if (b.r1 != 0x00) {
            return b;
        }
        return data(b, length, max_fillers);
    }

    // CSD (index 9) or CID (10): R1, then a 16-byte data block.
    data_block read_register(std::uint8_t index) {
        data_block b;
        b.r1 = command(index, 0);
        return b.r1 == 0x00 ? data(b, 16, 200) : b;
    }

    // The data block that follows an R1: filler, token, length bytes, CRC.
    data_block data(data_block b, std::uint32_t length = 512, int max_fillers = 20000) {
        std::uint8_t t = exchange(0xFF);
        while (t == 0xFF && b.fillers < max_fillers) {
            ++b.fillers;
            t = exchange(0xFF);
        }
        if (t == 0xFF) {
            return b;
        }
        b.token = t;
        if (t != 0xFE) {
            return b;
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            b.data.push_back(exchange(0xFF));
        }
        const std::uint8_t high = exchange(0xFF);
        b.crc = static_cast<std::uint16_t>((high << 8) | exchange(0xFF));
        return b;
    }

  private:
    mmcsim::simulated_port& port_;
    int mode_;
};

// CRC16-CCITT bit by bit, as the standard defines it, to check the model's table-driven one.
inline std::uint16_t reference_crc16(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int i = 0; i < 8; ++i) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

}  // namespace simtest
