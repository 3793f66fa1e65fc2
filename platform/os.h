// What the console needs from the operating system beyond standard C++, one file per system.
#pragma once

#include <cstdint>
#include <cstdio>

// On a console every message must be visible before the call that prints it returns, prompts
// without a line end included. To a file or a pipe every line goes out when it ends, so that a log
// followed with tee or tail -f shows a copy of many hours as it goes, not in chunks of kilobytes.
void make_console_output_immediate(std::FILE* stream);

// Command lines are read as the bytes that arrive, so that the console's own line rules (a CR
// before the LF is part of the line end, any other CR stays) are the same on every system.
void read_console_input_as_bytes(std::FILE* stream);

// False once the file open in stream has no name left in the file system (its folder or the file
// itself was removed), so whatever is written to it from then on is lost at close.
bool image_file_still_linked(std::FILE* stream);

// The system's empty input (/dev/null, NUL) opened for reading, as a descriptor; -1 when it cannot
// be opened.
int open_empty_input();

// Puts descriptor fd in the place of standard input (descriptor 0). Safe in a signal handler.
void replace_standard_input(int fd);

// A write past the file size limit (ulimit -f) then fails with EFBIG, reported as any failed write
// is, instead of ending the program by SIGXFSZ with its buffered output lost. Windows has no such
// signal: there the write fails by itself.
void ignore_file_size_signal();

// What the image command needs: files past 4 GiB, data on the disk before the map that vouches
// for it, a map replaced whole, and Ctrl-C caught for the length of a copy.

// Creates path for reading and writing in binary mode into *stream, failing with EEXIST when
// anything of that name is already there, so that no file is ever overwritten by accident. 0 or
// errno.
int create_new_file(const char* path, std::FILE** stream);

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
// has its usual effect, or the one catch_stop_requests gives it. interrupt_requested also reports
// a stop request (below), so that a copy stops at either in the same way.
void interrupt_catch_begin();
bool interrupt_requested();
void interrupt_catch_end();

// Requests to end the program: SIGTERM, SIGHUP (the terminal gone) and, with interrupts_too,
// SIGINT outside interrupt_catch_begin/end; Windows has SIGTERM and the C library's SIGINT only.
// From catch_stop_requests on, the first request puts the system's empty input in the place of
// standard input, so that a read waiting for the next command sees the end of input, and
// stop_requested reports it, so that the console ends after the command in progress and skips
// what it has already read. When the program then ends (by returning from main or by exit), every
// stream is flushed and the program ends by that signal, as if it had not been caught, after the
// static objects made since the call are destroyed (those made before it are not). A second
// request ends the program at once. SIGTERM or SIGHUP ignored when the program started (nohup)
// stays ignored.
void catch_stop_requests(bool interrupts_too);
bool stop_requested();

// What copy needs: files and folders made under the exact names a volume gives them (UTF-8; the
// wide-character calls on Windows), never over anything already there, with the volume's times.

// What is at path: nothing, a folder, or something else.
enum class path_kind { none, folder, other };
path_kind kind_of_path(const char* path);

// create_new_file for a UTF-8 name. 0 or errno.
int create_named_file(const char* path, std::FILE** stream);

// Creates the folder path (UTF-8), failing with EEXIST when anything of that name is there. 0 or
// errno.
int create_named_folder(const char* path);

// Sets the access and modification times of the file or folder at path (UTF-8) to a local time
// of this machine, as FAT and exFAT store times. 0 or errno.
int set_local_file_time(const char* path, int year, int month, int day, int hour, int minute,
                        int second);
