// format: the whole card made into one fresh volume, after a question that names what it holds.
#pragma once

#include "console/console_state.h"

// argument: the rest of the line after "format": [fat12|fat16|fat32|exfat] [LABEL], the label
// double-quoted when it holds blanks.
void command_format(console_state& s, const char* argument);
