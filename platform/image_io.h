// What the image command needs from the operating system: files past 4 GiB, data on the disk
// before the map that vouches for it, a map replaced whole, and Ctrl-C caught for the length of a
// copy. One file per system.
#pragma once

#include <cstdint>
#include <cstdio>

// Creates path for reading and writing in binary mode, failing (errno EEXIST) when anything of
// that name is already there, so that no file is ever overwritten by accident.
std::FILE* create_new_file(const char* path);

// Moves the stream to a byte offset that may lie past 4 GiB, also in a 32-bit program. 0 or errno.
int seek_to(std::FILE* stream, std::uint64_t offset);

// The stream's length in bytes. 0 or errno.
int stream_size(std::FILE* stream, std::uint64_t* size);

// Writes the library's buffer out and waits until the system has the data on the disk itself
// (fsync, FlushFileBuffers). 0 or errno.
int flush_to_disk(std::FILE* stream);

// Renames from to to, replacing a to that is there in one step: a reader sees the old file or the
// new one, never a mixture or nothing. 0 or errno.
int replace_file(const char* from, const char* to);

// True when the stream is a terminal (a console on Windows) rather than a file or a pipe.
bool stream_is_terminal(std::FILE* stream);

// From interrupt_catch_begin to interrupt_catch_end, Ctrl-C (SIGINT; on Windows the console's
// Ctrl-C and Ctrl-Break) only raises a flag that interrupt_requested reports; before and after, it
// has its usual effect.
void interrupt_catch_begin();
bool interrupt_requested();
void interrupt_catch_end();
