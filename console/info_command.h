// `info`: identify the card and print what it is.
#pragma once

#include "console/session.h"

void command_info(session& s);
