#include "console/question.h"

#include <cstring>

#include "platform/os.h"

namespace {

// The answer the question takes, and the longest line read for it.
constexpr char YES[] = "yes";
constexpr int ANSWER_SIZE = 100;

bool line_is_yes(std::FILE* in) {
    char line[ANSWER_SIZE];
    if (std::fgets(line, sizeof line, in) == nullptr) {
        return false;
    }
    std::size_t length = std::strlen(line);
    const bool whole = length > 0 && line[length - 1] == '\n';
    if (!whole) {
        // The rest of a long line is part of the answer, never a command.
        int c;
        while ((c = std::getc(in)) != EOF && c != '\n') {
        }
        return false;
    }
    line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r') {
        line[--length] = '\0';
    }
    return std::strcmp(line, YES) == 0;
}

}  // namespace

answer read_answer(std::FILE* in, std::FILE* out) {
    // Ctrl-C is taken as the answer from before the question can be seen, so that one typed as
    // soon as it shows is never missed. The question has no line end: to a pipe it would wait in
    // the buffer with the answer.
    answer_wait_begin(in);
    std::fflush(out);
    const bool yes = line_is_yes(in);
    if (answer_wait_end(in)) {
        std::fputc('\n', out);
        return answer::interrupted;
    }
    return yes ? answer::yes : answer::other;
}
