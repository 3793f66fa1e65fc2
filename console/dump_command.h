// `dump N`: block N of the card as `hexdump -C` shows it, offsets being card byte offsets.
#pragma once

#include "console/session.h"

void command_dump(session& s);
