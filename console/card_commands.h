// The console commands that talk to the card.
#pragma once

#include <cstdint>

#include "console/console_state.h"

// How many of count blocks from the start of the card a copy can reach: byte addressing is 32-bit,
// so at most the first 4 GiB. A count of 0 or less stays as it is.
std::int32_t blocks_within_reach(std::int32_t count);

void command_init(console_state& s);
void command_resp(console_state& s);
void command_read(console_state& s);
// path: the rest of the line after "file ", all of it.
void command_file(console_state& s, const char* path);
