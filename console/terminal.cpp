#include "console/terminal.h"

#ifdef _WIN32
#include <io.h>
#define is_terminal(fd) _isatty(fd)
#define file_number(f) _fileno(f)
#else
#include <unistd.h>
#define is_terminal(fd) isatty(fd)
#define file_number(f) fileno(f)
#endif

void make_console_output_immediate(std::FILE* stream) {
    if (is_terminal(file_number(stream))) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
}
