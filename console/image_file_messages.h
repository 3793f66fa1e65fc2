// What file and image say about the image file they write: one table of words for both.
#pragma once

#include <cstdio>
#include <string>

#include "console/console_state.h"
#include "platform/os.h"

enum class image_file_fault {
    served,       // the image the simulated card serves: never opened for writing
    not_created,  // error: the system's reason
    not_written,
    not_closed,
};

// The message on a line of its own; error is the errno of the failed call (unused for served).
void print_image_file_fault(std::FILE* out, image_file_fault fault, const char* name, int error);
// The same with the reason in words.
void print_image_file_fault(std::FILE* out, image_file_fault fault, const char* name,
                            const std::string& reason);

// Why open_named_file gave no stream: what the name is when it is no regular file ("it is a
// folder", "it is not a regular file (a FIFO)", "it is a FIFO that no program reads"), or the
// system's reason.
std::string not_opened_words(const opened_file& f);

// True, with the message printed, when name is the image the simulated card serves: opening it
// for writing would already truncate it, so this is asked before any open.
bool refused_as_served_image(console_state& s, const char* name);
