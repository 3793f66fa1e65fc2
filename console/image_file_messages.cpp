#include "console/image_file_messages.h"

#include <cerrno>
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

struct kind_words {
    file_kind kind;
    const char* words;
};

const kind_words KINDS[] = {
    {file_kind::folder, "it is a folder"},
    {file_kind::character_device, "it is not a regular file (a character device)"},
    {file_kind::fifo, "it is not a regular file (a FIFO)"},
    {file_kind::socket, "it is not a regular file (a socket)"},
    {file_kind::other, "it is not a regular file"},
};

}  // namespace

void print_image_file_fault(std::FILE* out, image_file_fault fault, const char* name, int error) {
    print_image_file_fault(out, fault, name, std::strerror(error));
}

void print_image_file_fault(std::FILE* out, image_file_fault fault, const char* name,
                            const std::string& reason) {
    for (const fault_words& row : WORDS) {
        if (row.fault == fault) {
            std::fprintf(out, row.format, name, reason.c_str());
            return;
        }
    }
}

std::string not_opened_words(const opened_file& f) {
    if (f.kind == file_kind::fifo && f.error == ENXIO) {
        return "it is a FIFO that no program reads";
    }
    if (f.kind == file_kind::folder) {
        return "it is a folder";
    }
    if (f.error != 0) {
        return std::strerror(f.error);
    }
    for (const kind_words& row : KINDS) {
        if (row.kind == f.kind) {
            return row.words;
        }
    }
    return "it is not a regular file";
}

bool refused_as_served_image(console_state& s, const char* name) {
    if (!s.settings.is_served_image || !s.settings.is_served_image(name)) {
        return false;
    }
    print_image_file_fault(s.out, image_file_fault::served, name, 0);
    return true;
}
