// The commands that read a card's partition table and its FAT and exFAT volumes without imaging
// the card: parts, ls, cd and copy. Each takes the rest of its line after its word.
#pragma once

#include "console/session.h"

void command_parts(session& s);
void command_ls(session& s, const char* argument);
void command_cd(session& s, const char* argument);
void command_copy(session& s, const char* argument);
