// `info`: identify the card and print what it is.
#pragma once

#include "console/console_state.h"

void command_info(console_state& s);
