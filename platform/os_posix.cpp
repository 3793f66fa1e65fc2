#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os.h"

void make_console_output_immediate(std::FILE* stream) {
    if (isatty(fileno(stream))) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
}

// POSIX streams have no text mode: input already arrives as it was sent.
void read_console_input_as_bytes(std::FILE*) {}

bool image_file_still_linked(std::FILE* stream) {
    struct stat st;
    return fstat(fileno(stream), &st) != 0 || st.st_nlink > 0;
}

int open_empty_input() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void replace_standard_input(int fd) {
    dup2(fd, 0);
}
