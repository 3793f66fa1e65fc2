// What file and image say about the image file they write: one table of words for both.
#pragma once

#include <cstdio>

#include "console/console_state.h"

enum class image_file_fault {
    served,       // the image the simulated card serves: never opened for writing
    not_created,  // error: the system's reason
    not_written,
    not_closed,
};

// The message on a line of its own; error is the errno of the failed call (unused for served).
void print_image_file_fault(std::FILE* out, image_file_fault fault, const char* name, int error);

// True, with the message printed, when name is the image the simulated card serves: opening it
// for writing would already truncate it, so this is asked before any open.
bool refused_as_served_image(console_state& s, const char* name);
