// The console commands that talk to the card.
#pragma once

#include "console/session.h"

void command_init(session& s);
void command_resp(session& s);
void command_read(session& s);
void command_file(session& s);
