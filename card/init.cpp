#include "card/init.h"

#include "card/command.h"
#include "link/lines.h"
#include "link/spi.h"

// The card needs at least 74 clocks with CS and DI high after power-up before it takes a command.
constexpr int WAKE_UP_BYTES = 10;  // 80 clocks

bool card_init(std::FILE* out) {
    set_cs(1);
    for (int i = 0; i < WAKE_UP_BYTES; ++i) {
        spi_exchange(FILLER);
    }
    set_cs(0);
    send_command(CMD_GO_IDLE_STATE, 0, CRC_GO_IDLE_STATE);
    if (wait_response() != R1_IDLE) {
        return false;
    }

    std::uint8_t r = R1_IDLE;
    int attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    while (r == R1_IDLE && (attempts < OP_COND_ATTEMPTS ||
                            std::chrono::steady_clock::now() - start < OP_COND_TIME)) {
        std::fputs("Sending Command 1\n", out);
        set_cs(1);
        spi_exchange(FILLER);
        set_cs(0);
        send_command(CMD_SEND_OP_COND, OP_COND_ARGUMENT, CRC_NONE);
        r = wait_response();
        ++attempts;
    }

    // Deselect and give the card eight clocks to release DO, whatever the outcome.
    set_cs(1);
    spi_exchange(FILLER);

    if (r == R1_READY) {
        std::fputs("RESPONSE WAS GOOD\n", out);
        std::fputs("MMC INITIALIZED AND SET TO SPI MODE PROPERLY.\n", out);
        return true;
    }
    if (r == R1_IDLE) {
        std::fprintf(out, "Card did not leave idle state after %d attempts.\n", attempts);
    } else {
        std::fprintf(out, "Card did not become ready (response 0x%02X).\n", r);
    }
    return false;
}
