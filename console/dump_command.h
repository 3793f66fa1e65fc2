// `dump N`: block N of the card as `hexdump -C` shows it, offsets being card byte offsets.
#pragma once

#include "console/console_state.h"

// argument: the rest of the line after "dump".
void command_dump(console_state& s, const char* argument);
