// The image command: the whole card into a file, with checksums, retries and a map that lets an
// interrupted copy go on where it stopped.
#pragma once

#include "console/session.h"

// "image " and a name: the name is everything after "image ", as for "file ".
void command_image(session& s);
