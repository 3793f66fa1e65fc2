#include "card/sd_status.h"

#include "card/data_blocks.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/responses.h"

namespace {

// AU_SIZE is bits 431-428 of the 512 sent most significant first: the high nibble of byte 10.
constexpr int AU_SIZE_BYTE = 10;
constexpr int AU_SIZE_SHIFT = 4;

// KiB of each AU_SIZE code; 0 is "not defined".
constexpr std::uint32_t AU_KIB[16] = {
    0,        16,       32,       64,        128,       256,       512,       1024,
    2 * 1024, 4 * 1024, 8 * 1024, 12 * 1024, 16 * 1024, 24 * 1024, 32 * 1024, 64 * 1024};

}  // namespace

card_result read_sd_status(card_bus& bus, std::uint8_t status[SD_STATUS_BYTES],
                           std::uint8_t* r2_status) {
    card_result result{};
    result.command = CMD_APP_CMD;
    bus_select(bus, 0);
    send_frame(bus, CMD_APP_CMD, 0);
    card_result answer = r1_answer(bus, CMD_APP_CMD);
    if (card_ok(answer)) {
        bus_exchange(bus, FILLER);
        send_frame(bus, ACMD_SD_STATUS, 0);
        answer = r1_answer(bus, ACMD_SD_STATUS);
        result.command = ACMD_SD_STATUS;
        result.application = true;
    }
    result.r1 = answer.r1;
    result.status = answer.status;
    if (card_ok(result)) {
        // The R2's second byte follows the R1 at once; the data block's token comes after it.
        *r2_status = bus_exchange(bus, FILLER);
        receive_register_block(bus, result, status, SD_STATUS_BYTES);
    }
    deselect(bus);
    result.line = bus.line;
    return result;
}

std::uint32_t sd_status_au_blocks(const std::uint8_t status[SD_STATUS_BYTES]) {
    const std::uint32_t code = status[AU_SIZE_BYTE] >> AU_SIZE_SHIFT;
    return AU_KIB[code] * 1024 / BLOCK_BYTES;
}
