#include "console/console.h"

#include <cstring>

#include "console/card_commands.h"
#include "console/console_state.h"
#include "console/dump_command.h"
#include "console/files_commands.h"
#include "console/help_command.h"
#include "console/image_command.h"
#include "console/info_command.h"
#include "console/numbers.h"
#include "link/lines.h"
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

void command_get(console_state& s) {
    std::fprintf(s.out, "Dobio: %d\n", get_input());
}

struct command_row {
    const char* text;
    bool exact;  // whole line, else the first strlen(text) characters
    // The argument is the rest of the line after text: empty for a whole-line match.
    void (*action)(console_state&, const char* argument);
};

// A row's action for a command that takes nothing from its line.
template <void (*command)(console_state&)> void without_argument(console_state& s, const char*) {
    command(s);
}

// Tried in order, first match wins; all comparisons are case-sensitive. The line commands take
// their number straight after the command text.
const command_row COMMANDS[] = {
    {"cs", false, [](console_state&, const char* number) { set_cs(parse_number(number)); }},
    {"data", false, [](console_state&, const char* number) { set_data(parse_number(number)); }},
    {"get", false, without_argument<command_get>},
    {"clock", false, [](console_state&, const char* number) { set_clock(parse_number(number)); }},
    {"init", true, without_argument<command_init>},
    {"read", true, without_argument<command_read>},
    {"file ", false, command_file},
    {"resp", true, without_argument<command_resp>},
    {"info", true, without_argument<command_info>},
    {"dump", false, command_dump},
    {"image ", false, command_image},
    {"parts", true, without_argument<command_parts>},
    {"ls", false, command_ls},
    {"cd", false, command_cd},
    {"copy", false, command_copy},
    {"help", true, without_argument<command_help>},
};

void run_command(console_state& s) {
    for (const command_row& row : COMMANDS) {
        const std::size_t length = std::strlen(row.text);
        const bool match = row.exact ? std::strcmp(s.command_line, row.text) == 0
                                     : std::strncmp(s.command_line, row.text, length) == 0;
        if (match) {
            row.action(s, s.command_line + length);
            return;
        }
    }
}

}  // namespace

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
        if (is_exit(s.command_line)) {
            break;
        }
    }
    std::fflush(out);
    return 0;
}
