#include <fcntl.h>
#include <io.h>

#include "platform/os.h"

void make_console_output_immediate(std::FILE* stream) {
    if (_isatty(_fileno(stream))) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
}

// In text mode the C runtime turns CR LF into LF before the console sees it, so a CR typed before
// the line end would be taken away twice.
void read_console_input_as_bytes(std::FILE* stream) {
    _setmode(_fileno(stream), _O_BINARY);
}

// Windows does not let an open file be deleted, so its name cannot go away under the copy.
bool image_file_still_linked(std::FILE*) {
    return true;
}

int open_empty_input() {
    return _open("NUL", _O_RDONLY);
}

void replace_standard_input(int fd) {
    _dup2(fd, 0);
}
