// The image command: the whole card into a file, with checksums, retries and a map that lets an
// interrupted copy go on where it stopped.
#pragma once

#include "console/console_state.h"

// name: the rest of the line after "image ", all of it, as for "file ".
void command_image(console_state& s, const char* name);
