// The working storage of one run of the console, owned by the entry point for the whole run.
#pragma once

#include <cstdint>
#include <cstdio>

#include "card/card_info.h"
#include "card/protocol.h"
#include "console/card_files.h"
#include "console/console.h"

constexpr int COMMAND_LINE_SIZE = 100;  // 99 characters and the terminator

struct console_state {
    std::FILE* in;
    std::FILE* out;
    console_settings settings;  // as the entry point gave them to run_console
    char command_line[COMMAND_LINE_SIZE];
    std::uint8_t dump_buffer[BLOCK_BYTES];
    std::uint8_t capture_buffer[BLOCK_BYTES];
    std::int32_t block_count;
    // The card as the last identification found it; init puts the card through the MMC sequence
    // and forgets it.
    card_info card;
    bool card_known;
    card_files files;
};
