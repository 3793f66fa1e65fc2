#include "console/console.h"

#include <cerrno>
#include <cstring>

#include "console/commands.h"
#include "console/console_state.h"
#include "platform/os.h"

namespace {

enum class line_status { ok, too_long, end_of_input };

// Reads one line into s.command_line without its line end. A CR directly before the LF belongs to
// the line end; a CR anywhere else stays. A line of more than 99 characters is consumed up to its
// LF and reported as too long, so no part of it runs as a command.
line_status read_line(console_state& s) {
    int length = 0;
    bool too_long = false;
    bool pending_cr = false;
    bool any = false;
    auto append = [&](char c) {
        if (length < COMMAND_LINE_SIZE - 1) {
            s.command_line[length++] = c;
        } else {
            too_long = true;
        }
    };
    for (;;) {
        const int c = std::getc(s.in);
        if (c == EOF) {
            break;
        }
        any = true;
        if (c == '\n') {
            pending_cr = false;
            break;
        }
        if (pending_cr) {
            append('\r');
            pending_cr = false;
        }
        if (c == '\r') {
            pending_cr = true;
        } else {
            append(static_cast<char>(c));
        }
    }
    if (pending_cr) {
        append('\r');
    }
    s.command_line[length] = '\0';
    if (!any) {
        return line_status::end_of_input;
    }
    return too_long ? line_status::too_long : line_status::ok;
}

bool is_exit(const char* line) {
    const char* word = "exit";
    for (; *word != '\0'; ++line, ++word) {
        char c = *line;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != *word) {
            return false;
        }
    }
    return *line == '\0';
}

bool matches(const command_row& row, const char* line) {
    const std::size_t length = std::strlen(row.text);
    if (row.exact) {
        return std::strcmp(line, row.text) == 0;
    }
    return std::strncmp(line, row.text, length) == 0 &&
           (!row.word || line[length] == '\0' || line[length] == ' ');
}

// A line that matches no command prints nothing on the console's output, as ever; a hint goes to
// standard error, not for a blank line, which is nothing typed.
void hint_unknown(const char* line) {
    if (std::strspn(line, " \t\r") == std::strlen(line)) {
        return;
    }
    std::fprintf(stderr, "Unknown command \"%s\": help lists the commands.\n", line);
}

// The row whose command word a line holds alone, blanks after it or not, when the line matched no
// row: a command that needs an argument typed without it, or one that takes none typed with blanks.
const command_row* near_miss(const char* line) {
    const std::size_t typed = std::strcspn(line, " ");
    if (typed == 0 || line[typed + std::strspn(line + typed, " ")] != '\0') {
        return nullptr;
    }
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        const command_row& row = CONSOLE_COMMANDS[i];
        if (std::strcspn(row.text, " ") == typed && std::strncmp(row.text, line, typed) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// The usage of a command typed alone. A row whose text ends in a blank gets its own action with no
// argument, which words the usage, except file: it asks for the count before it looks at the name,
// and a bare "file" is no command, silent on the console's output as ever. That one, and a command
// that takes nothing typed with blanks after it (init, read and resp are matched whole), get their
// usage where an unknown line's hint goes.
void tell_usage(console_state& s, const command_row& row) {
    const std::size_t length = std::strlen(row.text);
    if (row.exact || row.action == nullptr) {
        std::fprintf(stderr, "%s takes nothing after it: type \"%s\" alone.\n", row.usage,
                     row.usage);
    } else if (row.text[length - 1] == ' ' && std::strcmp(row.text, "file ") != 0) {
        row.action(s, "");
    } else {
        std::fprintf(stderr, "%.*s needs an argument: %s\n",
                     static_cast<int>(std::strcspn(row.text, " ")), row.text, row.usage);
    }
}

void run_command(console_state& s) {
    for (std::size_t i = 0; i < CONSOLE_COMMAND_COUNT; ++i) {
        const command_row& row = CONSOLE_COMMANDS[i];
        if (matches(row, s.command_line)) {
            if (row.action != nullptr) {
                row.action(s, s.command_line + std::strlen(row.text));
            }
            return;
        }
    }
    if (is_exit(s.command_line)) {
        return;
    }
    if (const command_row* row = near_miss(s.command_line)) {
        tell_usage(s, *row);
    } else {
        hint_unknown(s.command_line);
    }
}

}  // namespace

void watch_output(std::FILE* out) {
    // Read before anything else can change it: the failed write was the last call.
    const int error = errno;
    if (std::ferror(out) != 0) {
        note_output_failed(error);
    }
}

int run_console(std::FILE* in, std::FILE* out, const console_settings& settings) {
    console_state s{};
    s.in = in;
    s.out = out;
    s.settings = settings;
    std::fputs("Hello!\n", out);
    for (;;) {
        const line_status status = read_line(s);
        // After a stop request nothing more runs, not even the lines already read from a pipe.
        if (status == line_status::end_of_input || stop_requested()) {
            break;
        }
        if (status == line_status::too_long) {
            std::fprintf(out, "Line too long (at most %d characters), ignored.\n",
                         COMMAND_LINE_SIZE - 1);
            continue;
        }
        run_command(s);
        watch_output(out);
        if (is_exit(s.command_line) || output_failure() != 0) {
            break;
        }
    }
    std::fflush(out);
    watch_output(out);
    if (output_failure() != 0) {
        std::fprintf(stderr, "%s: the console's output could not be written: %s\n",
                     settings.program, std::strerror(output_failure()));
        return 1;
    }
    return 0;
}
