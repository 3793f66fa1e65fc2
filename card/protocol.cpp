#include "card/protocol.h"

const command_name_row COMMANDS[] = {
    {CMD_GO_IDLE_STATE, false, command_set::both, "GO_IDLE_STATE"},
    {CMD_SEND_OP_COND, false, command_set::both, "SEND_OP_COND"},
    {CMD_SEND_IF_COND, false, command_set::sd, "SEND_IF_COND"},
    {CMD_SEND_EXT_CSD, false, command_set::mmc, "SEND_EXT_CSD"},
    {CMD_SEND_CSD, false, command_set::both, "SEND_CSD"},
    {CMD_SEND_CID, false, command_set::both, "SEND_CID"},
    {CMD_STOP_TRANSMISSION, false, command_set::both, "STOP_TRANSMISSION"},
    {CMD_SEND_STATUS, false, command_set::both, "SEND_STATUS"},
    {CMD_SET_BLOCKLEN, false, command_set::both, "SET_BLOCKLEN"},
    {CMD_READ_SINGLE_BLOCK, false, command_set::both, "READ_SINGLE_BLOCK"},
    {CMD_READ_MULTIPLE_BLOCK, false, command_set::both, "READ_MULTIPLE_BLOCK"},
    {CMD_WRITE_BLOCK, false, command_set::both, "WRITE_BLOCK"},
    {CMD_WRITE_MULTIPLE_BLOCK, false, command_set::both, "WRITE_MULTIPLE_BLOCK"},
    {CMD_ERASE_WR_BLK_START, false, command_set::sd, "ERASE_WR_BLK_START"},
    {CMD_ERASE_WR_BLK_END, false, command_set::sd, "ERASE_WR_BLK_END"},
    {CMD_ERASE_GROUP_START, false, command_set::mmc, "ERASE_GROUP_START"},
    {CMD_ERASE_GROUP_END, false, command_set::mmc, "ERASE_GROUP_END"},
    {CMD_ERASE, false, command_set::both, "ERASE"},
    {CMD_APP_CMD, false, command_set::both, "APP_CMD"},
    {CMD_READ_OCR, false, command_set::both, "READ_OCR"},
    {CMD_CRC_ON_OFF, false, command_set::both, "CRC_ON_OFF"},
    {ACMD_SD_SEND_OP_COND, true, command_set::both, "SD_SEND_OP_COND"},
    {ACMD_SEND_NUM_WR_BLOCKS, true, command_set::sd, "SEND_NUM_WR_BLOCKS"},
    {ACMD_SET_WR_BLK_ERASE_COUNT, true, command_set::sd, "SET_WR_BLK_ERASE_COUNT"},
    {ACMD_SEND_SCR, true, command_set::sd, "SEND_SCR"},
    {ACMD_SD_STATUS, true, command_set::sd, "SD_STATUS"},
};
const int COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

const char* command_name(std::uint8_t index, bool application, bool mmc) {
    const command_set card = mmc ? command_set::mmc : command_set::sd;
    for (const command_name_row& row : COMMANDS) {
        if (row.index == index && row.application == application &&
            (row.set == command_set::both || row.set == card)) {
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
