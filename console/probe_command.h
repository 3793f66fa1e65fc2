// probe: whether the card holds what it states, found by writing marks at a few hundred blocks
// and putting every one of them back.
#pragma once

#include "console/console_state.h"

void command_probe(console_state& s);
