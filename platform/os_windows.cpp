#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/os.h"

// The Windows C runtime has no line buffering (_IOLBF buffers as fully as _IOFBF), so a file or a
// pipe is unbuffered as a console is: every print is one write, and no line waits in the program.
void make_console_output_immediate(std::FILE* stream) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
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

void ignore_file_size_signal() {}

namespace {

// The C library reports errno; the few Windows calls made here directly are mapped onto it.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    default:
        return EIO;
    }
}

}  // namespace

int create_new_file(const char* path, std::FILE** stream) {
    const int fd = _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return errno;
    }
    *stream = _fdopen(fd, "w+b");
    if (*stream == nullptr) {
        const int error = errno;
        _close(fd);
        return error;
    }
    return 0;
}

int seek_to(std::FILE* stream, std::uint64_t offset) {
    return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0 ? 0 : errno;
}

int stream_size(std::FILE* stream, std::uint64_t* size) {
    const __int64 length = _filelengthi64(_fileno(stream));
    if (length < 0) {
        return errno;
    }
    *size = static_cast<std::uint64_t>(length);
    return 0;
}

int flush_to_disk(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return errno;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE) {
        return EBADF;
    }
    return FlushFileBuffers(handle) ? 0 : errno_of(GetLastError());
}

int replace_file(const char* from, const char* to) {
    // Write-through: the rename itself is on the disk when the call returns.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    return errno_of(GetLastError());
}

bool stream_is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

namespace {

volatile LONG interrupted = 0;

volatile std::sig_atomic_t stop_signal = 0;
int empty_input = -1;  // opened beforehand: a handler may not open files

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI note_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        InterlockedExchange(&interrupted, 1);
        return TRUE;
    }
    return FALSE;
}

// A second request ends the program at once: the signal has its usual effect again.
extern "C" void note_stop_request(int signal) {
    std::signal(signal, SIG_DFL);
    if (stop_signal == 0) {
        stop_signal = signal;
        if (empty_input >= 0) {
            replace_standard_input(empty_input);
        }
    }
}

extern "C" void end_by_stop_signal() {
    const int signal = stop_signal;
    if (signal != 0) {
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

void catch_stop_signal(int signal, bool keep_ignored) {
    if (std::signal(signal, note_stop_request) == SIG_IGN && keep_ignored) {
        std::signal(signal, SIG_IGN);
    }
}

}  // namespace

void interrupt_catch_begin() {
    InterlockedExchange(&interrupted, 0);
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool interrupt_requested() {
    return InterlockedCompareExchange(&interrupted, 0, 0) != 0 || stop_signal != 0;
}

void interrupt_catch_end() {
    SetConsoleCtrlHandler(note_interrupt, FALSE);
}

void catch_stop_requests(bool interrupts_too) {
    empty_input = open_empty_input();
    std::atexit(end_by_stop_signal);
    catch_stop_signal(SIGTERM, true);
    if (interrupts_too) {
        catch_stop_signal(SIGINT, false);
    }
}

bool stop_requested() {
    return stop_signal != 0;
}
