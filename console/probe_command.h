// probe: whether the card holds what it states, found by writing marks at about twice the square
// root of its blocks and putting every one of them back.
#pragma once

#include "console/console_state.h"

void command_probe(console_state& s);
