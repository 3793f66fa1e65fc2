// Identification of any card of the SPI-mode family: MMC (with its EXT_CSD from version 4 on), SD
// version 1, SD version 2, SDHC/SDXC.
#pragma once

#include <cstdint>

#include "card/card_info.h"
#include "card/result.h"

// The steps of identification, in the order they come.
enum class identify_step : std::uint8_t {
    go_idle,         // GO_IDLE_STATE: the reset into SPI mode
    if_cond,         // SEND_IF_COND: tells SD version 2 from the rest
    sd_op_cond_hcs,  // APP_CMD and SD_SEND_OP_COND with HCS, on SD version 2
    sd_op_cond,      // APP_CMD and SD_SEND_OP_COND without HCS, on the rest
    mmc_op_cond,     // SEND_OP_COND, on a card that does not take SD_SEND_OP_COND
    read_ocr,        // READ_OCR: the addressing of an SD version 2 card
    set_blocklen,    // SET_BLOCKLEN on a byte-addressed card
    send_csd,
    send_cid,
    send_ext_csd,  // SEND_EXT_CSD, on an MMC of SPEC_VERS 4 or later
};

struct identify_result {
    card_result result;  // ok, or the fault of step
    identify_step step;
};

// Brings the card from power-up to ready and reads its registers into info (set only on ok). On
// a failure the card is deselected and the result names the step and what came.
identify_result card_identify(card_info* info);

// The report of a failed identification in one line without its line end: the step, what was
// wrong and what was expected, as "Card identification failed at GO_IDLE_STATE (CMD0): no answer
// (last byte 0xFF), expected 0x01 (idle)."
void describe_identify_failure(const identify_result& failure, char* text, int size);
