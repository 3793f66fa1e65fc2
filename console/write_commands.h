// write and verify: a raw image onto the card, every block read back before it counts, and the
// card compared with an image, read only.
#pragma once

#include "console/console_state.h"

// name: the rest of the line after "write ", all of it, as for "image ".
void command_write(console_state& s, const char* name);
// name: the rest of the line after "verify ".
void command_verify(console_state& s, const char* name);
