#include "card/protocol.h"

const command_name_row COMMANDS[] = {
    {CMD_GO_IDLE_STATE, false, "GO_IDLE_STATE"},
    {CMD_SEND_OP_COND, false, "SEND_OP_COND"},
    {CMD_SEND_IF_COND, false, "SEND_IF_COND"},
    {CMD_SEND_CSD, false, "SEND_CSD"},
    {CMD_SEND_CID, false, "SEND_CID"},
    {CMD_STOP_TRANSMISSION, false, "STOP_TRANSMISSION"},
    {CMD_SET_BLOCKLEN, false, "SET_BLOCKLEN"},
    {CMD_READ_SINGLE_BLOCK, false, "READ_SINGLE_BLOCK"},
    {CMD_READ_MULTIPLE_BLOCK, false, "READ_MULTIPLE_BLOCK"},
    {CMD_APP_CMD, false, "APP_CMD"},
    {CMD_READ_OCR, false, "READ_OCR"},
    {CMD_CRC_ON_OFF, false, "CRC_ON_OFF"},
    {ACMD_SD_SEND_OP_COND, true, "SD_SEND_OP_COND"},
};
const int COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

const char* command_name(std::uint8_t index, bool application) {
    for (const command_name_row& row : COMMANDS) {
        if (row.index == index && row.application == application) {
            return row.name;
        }
    }
    return "?";
}

bool block_argument(bool block_addressing, std::uint64_t block, std::uint32_t* argument) {
    if (block_addressing) {
        if (block > 0xFFFFFFFFu) {
            return false;
        }
        *argument = static_cast<std::uint32_t>(block);
        return true;
    }
    if (block >= BYTE_ADDRESSED_BLOCKS) {
        return false;
    }
    *argument = static_cast<std::uint32_t>(block * BLOCK_BYTES);
    return true;
}
