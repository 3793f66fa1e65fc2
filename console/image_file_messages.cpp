#include "console/image_file_messages.h"

#include <cstring>

namespace {

struct fault_words {
    image_file_fault fault;
    const char* format;  // the name, then the system's reason where it has one
};

const fault_words WORDS[] = {
    {image_file_fault::served,
     "Cannot write image file \"%s\": it is the image the simulated card serves, never written.\n"},
    {image_file_fault::not_created, "Cannot create image file \"%s\": %s\n"},
    {image_file_fault::not_written, "Cannot write image file \"%s\": %s\n"},
    {image_file_fault::not_closed, "Cannot close image file \"%s\": %s\n"},
};

}  // namespace

void print_image_file_fault(std::FILE* out, image_file_fault fault, const char* name, int error) {
    for (const fault_words& row : WORDS) {
        if (row.fault == fault) {
            std::fprintf(out, row.format, name, std::strerror(error));
            return;
        }
    }
}

bool refused_as_served_image(console_state& s, const char* name) {
    if (!s.settings.is_served_image || !s.settings.is_served_image(name)) {
        return false;
    }
    print_image_file_fault(s.out, image_file_fault::served, name, 0);
    return true;
}
