#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/lock_line.h"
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

void ignore_broken_pipe_signal() {}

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
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

// A UTF-8 name as the wide-character calls take it; empty when it is no UTF-8.
std::wstring wide_name(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// A file made for reading and writing in binary mode, never over one already there.
constexpr int NEW_FILE_FLAGS = _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY;
constexpr int NEW_FILE_MODE = _S_IREAD | _S_IWRITE;

// The stream over fd, the descriptor that _open or _wopen with NEW_FILE_FLAGS just gave (-1 when
// it failed, errno saying why). 0 or errno.
int new_file_stream(int fd, std::FILE** stream) {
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

}  // namespace

int create_new_file(const char* path, std::FILE** stream) {
    const std::wstring wide = wide_name(path);
    if (wide.empty()) {
        return EINVAL;
    }
    return new_file_stream(_wopen(wide.c_str(), NEW_FILE_FLAGS, NEW_FILE_MODE), stream);
}

namespace {

struct open_mode {
    const char* mode;
    DWORD access;
    DWORD disposition;
    int descriptor_flags;
};

const open_mode OPEN_MODES[] = {
    {"rb", GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY},
    {"r+b", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, _O_RDWR | _O_BINARY},
    {"wb", GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_BINARY},
};

file_kind kind_of_handle(HANDLE file) {
    switch (GetFileType(file)) {
    case FILE_TYPE_DISK:
        return file_kind::regular;
    case FILE_TYPE_CHAR:
        return file_kind::character_device;
    case FILE_TYPE_PIPE:
        return file_kind::fifo;
    default:
        return file_kind::other;
    }
}

}  // namespace

// Sharing as the C library's fopen shares: others may read and write the file meanwhile.
opened_file open_named_file(const char* path, const char* mode, files_taken taken) {
    opened_file f;
    const open_mode* how = nullptr;
    for (const open_mode& m : OPEN_MODES) {
        if (std::strcmp(m.mode, mode) == 0) {
            how = &m;
        }
    }
    const std::wstring wide = wide_name(path);
    if (how == nullptr || wide.empty()) {
        f.error = EINVAL;
        return f;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        f.kind = file_kind::folder;
        return f;
    }
    const HANDLE file = CreateFileW(wide.c_str(), how->access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, how->disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        f.error = errno_of(GetLastError());
        return f;
    }
    f.kind = kind_of_handle(file);
    if (f.kind != file_kind::regular && taken != files_taken::any) {
        CloseHandle(file);
        return f;
    }
    if (how->disposition == OPEN_ALWAYS && f.kind == file_kind::regular && !SetEndOfFile(file)) {
        f.error = errno_of(GetLastError());
        CloseHandle(file);
        return f;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), how->descriptor_flags);
    if (fd < 0) {
        f.error = errno;
        CloseHandle(file);
        return f;
    }
    f.stream = _fdopen(fd, mode);
    if (f.stream == nullptr) {
        f.error = errno;
        _close(fd);
    }
    return f;
}

int remove_named_file(const char* path) {
    const std::wstring wide = wide_name(path);
    if (wide.empty()) {
        return EINVAL;
    }
    return DeleteFileW(wide.c_str()) ? 0 : errno_of(GetLastError());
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

int stream_modified(std::FILE* stream, std::int64_t* nanoseconds) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    FILETIME written;
    if (handle == INVALID_HANDLE_VALUE || !GetFileTime(handle, nullptr, nullptr, &written)) {
        return EBADF;
    }
    // 100 ns ticks since 1601; 11,644,473,600 seconds from there to 1970.
    const std::int64_t ticks = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(written.dwHighDateTime) << 32 | written.dwLowDateTime);
    *nanoseconds = (ticks - 116444736000000000LL) * 100;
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
    const std::wstring wide_from = wide_name(from);
    const std::wstring wide_to = wide_name(to);
    if (wide_from.empty() || wide_to.empty()) {
        return EINVAL;
    }
    // Write-through: the rename itself is on the disk when the call returns.
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    return errno_of(GetLastError());
}

int create_temporary_file(const char* path, std::FILE** stream) {
    const std::wstring wide = wide_name(path);
    if (wide.empty()) {
        return EINVAL;
    }
    // A symbolic link or junction is a reparse point: left alone, as a folder is. DeleteFile of a
    // link would remove the link only, but it is not this program's to remove.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        DeleteFileW(wide.c_str());
    }
    // _O_CREAT | _O_EXCL is CreateFile's CREATE_NEW: it fails on any name there, a link included.
    const int fd = _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, NEW_FILE_MODE);
    if (fd < 0) {
        const int error = errno;
        // A folder in the way is named as one; a link or anything else is there all the same.
        return error == EEXIST && attributes != INVALID_FILE_ATTRIBUTES &&
                       (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? EISDIR
                   : error;
    }
    *stream = _fdopen(fd, "wb");
    if (*stream == nullptr) {
        const int error = errno;
        _close(fd);
        _wunlink(wide.c_str());
        return error;
    }
    return 0;
}

bool stream_is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

namespace {

volatile LONG interrupted = 0;

volatile std::sig_atomic_t stop_signal = 0;
int output_error = 0;  // the first failed write of the console's output
int empty_input = -1;  // opened beforehand: a handler may not open files

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI note_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        InterlockedExchange(&interrupted, 1);
        return TRUE;
    }
    return FALSE;
}

ULONGLONG first_stop_request = 0;

// The C library puts the signal's usual effect back before calling this. Requests within
// STOP_GRACE of the first are the first one again, so the handler goes back for them; one after
// it keeps the usual effect, and ends the program at once.
extern "C" void note_stop_request(int signal) {
    if (stop_signal == 0) {
        first_stop_request = GetTickCount64();
        stop_signal = signal;
        if (empty_input >= 0) {
            replace_standard_input(empty_input);
        }
    }
    const ULONGLONG grace =
        std::chrono::duration_cast<std::chrono::milliseconds>(STOP_GRACE).count();
    if (GetTickCount64() - first_stop_request < grace) {
        std::signal(signal, note_stop_request);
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
    return InterlockedCompareExchange(&interrupted, 0, 0) != 0 || stop_signal != 0 ||
           output_error != 0;
}

void interrupt_catch_end() {
    SetConsoleCtrlHandler(note_interrupt, FALSE);
}

namespace {

volatile LONG answer_interrupted = 0;
HANDLE answer_noted = nullptr;  // set once the handler has noted Ctrl-C

// A console's read that Ctrl-C ends returns at once, while this runs on a thread of its own that
// the system starts for the event: the read's end alone does not say that Ctrl-C came.
BOOL WINAPI end_answer_wait(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        InterlockedExchange(&answer_interrupted, 1);
        SetEvent(answer_noted);
        return TRUE;
    }
    return FALSE;
}

// How long a console read that ended without a line waits for the handler to note Ctrl-C.
constexpr DWORD HANDLER_WAIT_MS = 500;

}  // namespace

void answer_wait_begin(std::FILE*) {
    InterlockedExchange(&answer_interrupted, 0);
    if (answer_noted == nullptr) {
        answer_noted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } else {
        ResetEvent(answer_noted);
    }
    SetConsoleCtrlHandler(end_answer_wait, TRUE);
}

bool answer_wait_end(std::FILE* in) {
    if ((std::feof(in) != 0 || std::ferror(in) != 0) && _isatty(_fileno(in)) != 0 &&
        answer_noted != nullptr) {
        WaitForSingleObject(answer_noted, HANDLER_WAIT_MS);
    }
    SetConsoleCtrlHandler(end_answer_wait, FALSE);
    const bool interrupted = InterlockedCompareExchange(&answer_interrupted, 0, 0) != 0;
    if (interrupted) {
        std::clearerr(in);
    }
    return interrupted;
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
    return stop_signal != 0 || output_error != 0;
}

void note_output_failed(int error) {
    if (output_error == 0) {
        output_error = error != 0 ? error : EIO;
    }
}

int output_failure() {
    return output_error;
}

path_kind kind_of_path(const char* path) {
    const std::wstring wide = wide_name(path);
    const DWORD attributes =
        wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return path_kind::none;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_kind::folder : path_kind::other;
}

int create_named_folder(const char* path) {
    const std::wstring wide = wide_name(path);
    if (wide.empty()) {
        return EINVAL;
    }
    return _wmkdir(wide.c_str()) == 0 ? 0 : errno;
}

int set_file_time(const char* path, int year, int month, int day, int hour, int minute, int second,
                  const int* utc_offset_minutes) {
    const std::wstring wide = wide_name(path);
    if (wide.empty()) {
        return EINVAL;
    }
    SYSTEMTIME stored{};
    stored.wYear = static_cast<WORD>(year);
    stored.wMonth = static_cast<WORD>(month);
    stored.wDay = static_cast<WORD>(day);
    stored.wHour = static_cast<WORD>(hour);
    stored.wMinute = static_cast<WORD>(minute);
    stored.wSecond = static_cast<WORD>(second);
    FILETIME when{};
    if (utc_offset_minutes != nullptr) {
        // The instant the writer's wall clock named: the stored time less its offset, in the
        // 100-nanosecond units of a FILETIME.
        if (!SystemTimeToFileTime(&stored, &when)) {
            return EINVAL;
        }
        ULARGE_INTEGER ticks{};
        ticks.LowPart = when.dwLowDateTime;
        ticks.HighPart = when.dwHighDateTime;
        ticks.QuadPart -=
            static_cast<ULONGLONG>(static_cast<LONGLONG>(*utc_offset_minutes) * 60 * 10000000);
        when.dwLowDateTime = ticks.LowPart;
        when.dwHighDateTime = ticks.HighPart;
    } else {
        SYSTEMTIME utc{};
        if (!TzSpecificLocalTimeToSystemTime(nullptr, &stored, &utc) ||
            !SystemTimeToFileTime(&utc, &when)) {
            return EINVAL;
        }
    }
    // Folders open only with backup semantics.
    const HANDLE file = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return EACCES;
    }
    const bool set = SetFileTime(file, nullptr, &when, &when) != 0;
    CloseHandle(file);
    return set ? 0 : EACCES;
}

namespace {

// The byte locked lies at 4 GiB, past the holder's line: a range locked on Windows cannot be read
// through another handle, and whoever is refused reads the line.
constexpr DWORD LOCKED_BYTE_HIGH = 1;

// How often a take looks again, 10 ms apart: while the holder has not yet written its line (it
// does right after it takes the lock), or while a holder letting go removes the file. 100 looks:
// a second.
constexpr int LOCK_LOOKS = 100;
constexpr DWORD LOOK_PAUSE_MS = 10;

HANDLE file_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// The program's file name, as the Task Manager shows it ("mmcread.exe").
std::string program_name() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring wide(path, length < MAX_PATH ? length : 0);
    const std::size_t slash = wide.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
        wide.erase(0, slash + 1);
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return "a program";
    }
    std::string name(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &name[0], bytes,
                        nullptr, nullptr);
    return name;
}

// This process's line in place of the file's text. Emptied first: a reader meanwhile finds no
// line and looks again, never an earlier holder's. 0 or errno.
int write_holder(HANDLE file) {
    const std::string line = holder_line(GetCurrentProcessId(), program_name());
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        return errno_of(GetLastError());
    }
    DWORD written = 0;
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        return errno_of(GetLastError());
    }
    return written == line.size() ? 0 : EIO;
}

lock_holder read_holder(HANDLE file) {
    char text[256];
    DWORD got = 0;
    OVERLAPPED from_start{};
    if (!ReadFile(file, text, sizeof text, &got, &from_start)) {
        got = 0;
    }
    return parse_holder_line(std::string(text, got));
}

}  // namespace

lock_attempt take_owner_lock(const std::string& path) {
    lock_attempt attempt;
    const std::wstring wide = wide_name(path.c_str());
    if (wide.empty()) {
        attempt.error = EINVAL;
        return attempt;
    }
    for (int look = 1;; ++look) {
        // Shared for reading and writing but not for deletion: while anyone has the file open it
        // cannot be removed, so the file locked is always the one at the path.
        const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A holder letting go has it open for deletion, or its deletion is pending.
            const bool being_removed =
                error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
            if (!being_removed || look == LOCK_LOOKS) {
                attempt.error = errno_of(error);
                return attempt;
            }
            Sleep(LOOK_PAUSE_MS);
            continue;
        }
        OVERLAPPED locked{};
        locked.OffsetHigh = LOCKED_BYTE_HIGH;
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &locked)) {
            const DWORD error = GetLastError();
            if (error == ERROR_LOCK_VIOLATION) {
                attempt.holder = read_holder(file);
            }
            CloseHandle(file);
            if (error != ERROR_LOCK_VIOLATION) {
                attempt.error = errno_of(error);
                return attempt;
            }
            if (attempt.holder.pid != 0 || look == LOCK_LOOKS) {
                attempt.status = lock_status::held;
                return attempt;
            }
            Sleep(LOOK_PAUSE_MS);
            continue;
        }
        owner_lock& lock = attempt.lock;
        lock.path_ = path;
        lock.handle_ = reinterpret_cast<std::intptr_t>(file);
        lock.holder_pid_ = GetCurrentProcessId();
        attempt.error = write_holder(file);
        if (attempt.error != 0) {
            lock.release();
            return attempt;
        }
        attempt.status = lock_status::taken;
        return attempt;
    }
}

int owner_lock::held_by_this_process() {
    if (!held()) {
        return 0;
    }
    holder_pid_ = GetCurrentProcessId();
    return write_holder(file_of(handle_));
}

// The file is removed once the handle is closed, as Windows removes no open file. Whoever opened
// it meanwhile to take the lock keeps it: the removal then fails, and the file stays theirs.
void owner_lock::release() {
    if (!held()) {
        return;
    }
    const HANDLE file = file_of(handle_);
    OVERLAPPED locked{};
    locked.OffsetHigh = LOCKED_BYTE_HIGH;
    UnlockFileEx(file, 0, 1, 0, &locked);
    CloseHandle(file);
    handle_ = NO_HANDLE;
    if (holder_pid_ == GetCurrentProcessId()) {
        remove_named_file(path_.c_str());
    }
}

int state_folder(std::string* folder) {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0') {
        return ENOENT;
    }
    const std::wstring wide = std::wstring(local) + L"\\mmcread";
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (error != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES) {
            return errno_of(error);
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return ENOTDIR;
        }
    }
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return EILSEQ;
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &name[0], length, nullptr, nullptr);
    name.resize(static_cast<std::size_t>(length - 1));
    *folder = name;
    return 0;
}

int list_folder(const char* path, std::vector<std::string>* names) {
    const std::wstring wide = wide_name(path);
    if (wide.empty()) {
        return EINVAL;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return errno_of(GetLastError());
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const int length =
            WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, &utf8[0], length, nullptr, nullptr);
        utf8.resize(std::strlen(utf8.c_str()));
        names->push_back(utf8);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return 0;
}
