// `help`: the console's commands, one a line with its arguments, in the order the README and the
// manual give them.
#pragma once

#include "console/console_state.h"

void command_help(console_state& s);
