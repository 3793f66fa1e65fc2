// The commands that read a card's partition table and its FAT and exFAT volumes without imaging
// the card: parts, ls, cd and copy. Each takes the rest of its line after its word.
#pragma once

#include "console/console_state.h"

void command_parts(console_state& s);
void command_ls(console_state& s, const char* argument);
void command_cd(console_state& s, const char* argument);
void command_copy(console_state& s, const char* argument);
