// The commands that read a card's partition table and its FAT and exFAT volumes without imaging
// the card: parts, ls, cd and copy. Each takes the rest of its line after its word.
#pragma once

#include <cstdio>

#include "console/console_state.h"
#include "volume/partitions.h"

void command_parts(console_state& s);
void command_ls(console_state& s, const char* argument);
void command_cd(console_state& s, const char* argument);
void command_copy(console_state& s, const char* argument);

// The partition table's kind, then a line for each partition: place, size, type, file system and
// label, and what is damaged.
void print_partitions(std::FILE* out, const mmcvol::partition_table& table);
