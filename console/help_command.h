// `help`: the console's commands, one a line with its arguments, in the order the README and the
// manual give them.
#pragma once

#include "console/session.h"

void command_help(session& s);
