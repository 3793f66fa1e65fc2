#include "card/ext_csd.h"

#include "card/data_blocks.h"
#include "card/frames.h"
#include "card/protocol.h"
#include "card/responses.h"

card_result read_ext_csd(card_bus& bus, std::uint8_t* ext_csd) {
    card_result result{};
    result.command = CMD_SEND_EXT_CSD;
    result.mmc = true;
    send_frame(bus, CMD_SEND_EXT_CSD, 0);
    result.r1 = wait_r1(bus, r1_rule::any_answer);
    if (result.r1 != R1_READY) {
        result.status =
            (result.r1 & R1_NO_ANSWER) ? card_status::no_response : card_status::r1_error;
        result.line = bus.line;
        return result;
    }
    const card_result block = receive_data_block(bus, ext_csd, EXT_CSD_BYTES,
                                                 token_rule::error_token_ends, crc_rule::check);
    bus_exchange(bus, FILLER);
    result.status = block.status;
    result.token = block.token;
    result.crc_received = block.crc_received;
    result.crc_computed = block.crc_computed;
    result.line = bus.line;
    return result;
}
