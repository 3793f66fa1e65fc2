// What the console needs from the operating system beyond standard C++, one file per system.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// On a console every message must be visible before the call that prints it returns, prompts
// without a line end included. To a file or a pipe every line goes out when it ends, so that a log
// followed with tee or tail -f shows a copy of many hours as it goes, not in chunks of kilobytes.
void make_console_output_immediate(std::FILE* stream);

// Command lines are read as the bytes that arrive, so that the console's own line rules (a CR
// before the LF is part of the line end, any other CR stays) are the same on every system.
void read_console_input_as_bytes(std::FILE* stream);

// False once the file open in stream has no name left in the file system (its folder or the file
// itself was removed), so whatever is written to it from then on is lost at close.
bool image_file_still_linked(std::FILE* stream);

// The system's empty input (/dev/null, NUL) opened for reading, as a descriptor; -1 when it cannot
// be opened.
int open_empty_input();

// Puts descriptor fd in the place of standard input (descriptor 0). Safe in a signal handler.
void replace_standard_input(int fd);

// A write past the file size limit (ulimit -f) then fails with EFBIG, reported as any failed write
// is, instead of ending the program by SIGXFSZ with its buffered output lost. Windows has no such
// signal: there the write fails by itself.
void ignore_file_size_signal();

// A write to a pipe whose reader has gone then fails with EPIPE, seen as any failed write of the
// console's output is, instead of ending the program by SIGPIPE in the middle of a copy. Windows
// has no such signal.
void ignore_broken_pipe_signal();

// The console's own output could not be written (a full disk, a reader that has gone): a stop
// request as Ctrl-C is, so that a copy saves its map and the console ends; error is the system's
// reason. The first one counts. output_failure gives it, 0 while there was none.
void note_output_failed(int error);
int output_failure();

// What the image command needs: files past 4 GiB, data on the disk before the map that vouches
// for it, a map replaced whole, and Ctrl-C caught for the length of a copy.

// Every name a file is opened, made, moved or removed by is UTF-8: on Windows it goes to the
// wide-character calls, so that a name is the same whether the console or a volume gave it.

// Creates path for reading and writing in binary mode into *stream, failing with EEXIST when
// anything of that name is already there, so that no file is ever overwritten by accident. 0 or
// errno.
int create_new_file(const char* path, std::FILE** stream);

// What a name is, links followed. An image or a map is a regular file or a block device; a
// folder, a FIFO or a terminal read as one would be read as nothing, or wait for ever.
enum class file_kind : std::uint8_t {
    none,
    regular,
    block_device,
    folder,
    character_device,
    fifo,
    socket,
    other
};

struct opened_file {
    std::FILE* stream = nullptr;       // the file, when it was opened
    file_kind kind = file_kind::none;  // what the name is, as far as it was found
    int error = 0;                     // errno when the system refused the open
};

// Which files a name may be: what an image or a map can be (a regular file or a block device),
// or anything the system opens, a device or a FIFO with a reader included.
enum class files_taken : std::uint8_t { images, any };

// Opens path, as std::fopen does with mode "rb", "r+b" or "wb", when it is a file of the kind
// taken. Anything else is left unopened (stream null, error 0, kind saying what it is), so that
// no device is touched; a name that changes into one between the look and the open is closed
// again. The open never waits: a FIFO without its other end is refused (ENXIO) or, as no image,
// not opened; what is opened is blocking again for its reads and writes. "wb" makes the file when
// nothing is there and empties it when it is a regular file.
opened_file open_named_file(const char* path, const char* mode,
                            files_taken taken = files_taken::images);

// Why f has no stream, as an errno for a caller that reports one: the system's reason, EISDIR
// for a folder, EINVAL for anything else that is no regular file.
inline int not_opened_error(const opened_file& f) {
    if (f.error != 0) {
        return f.error;
    }
    return f.kind == file_kind::folder ? EISDIR : EINVAL;
}

// Removes the file at path. 0 or errno.
int remove_named_file(const char* path);

// Moves the stream to a byte offset that may lie past 4 GiB, also in a 32-bit program. 0 or errno.
int seek_to(std::FILE* stream, std::uint64_t offset);

// The stream's length in bytes, a block device's included. 0 or errno.
int stream_size(std::FILE* stream, std::uint64_t* size);

// When the file open in stream was last modified, in nanoseconds since 1970 (UTC). 0 or errno.
int stream_modified(std::FILE* stream, std::int64_t* nanoseconds);

// Writes the library's buffer out and waits until the system has the data on the disk itself
// (fsync, FlushFileBuffers). 0 or errno.
int flush_to_disk(std::FILE* stream);

// Renames from to to, replacing a to that is there in one step: a reader sees the old file or the
// new one, never a mixture or nothing. 0 or errno.
int replace_file(const char* from, const char* to);

// Creates path anew for writing in binary mode into *stream, as the temporary file of a save: a
// plain file already there (one a save cut short left) is removed first, but the file is made only
// where nothing is, never opened through a link planted in its place nor over anything else,
// which are left as they are: then EEXIST. 0 or errno.
int create_temporary_file(const char* path, std::FILE** stream);

// True when the stream is a terminal (a console on Windows) rather than a file or a pipe.
bool stream_is_terminal(std::FILE* stream);

// From answer_wait_begin to answer_wait_end, Ctrl-C ends a wait for a line from in, the console's
// standard input, instead of ending the program with the question unanswered: the read it
// interrupts, or the next one, sees the end of input, and answer_wait_end says whether Ctrl-C
// came. Afterwards in reads on as before, its end-of-input flag cleared, unless a stop request
// came meanwhile (it keeps standard input empty). On Windows a console's read ends by itself at
// Ctrl-C; from a pipe the read waits for its line, which is then no answer.
void answer_wait_begin(std::FILE* in);
bool answer_wait_end(std::FILE* in);

// From interrupt_catch_begin to interrupt_catch_end, Ctrl-C (SIGINT; on Windows the console's
// Ctrl-C and Ctrl-Break) only raises a flag that interrupt_requested reports; before and after, it
// has its usual effect, or the one catch_stop_requests gives it. interrupt_requested also reports
// a stop request (below), so that a copy stops at either in the same way.
void interrupt_catch_begin();
bool interrupt_requested();
void interrupt_catch_end();

// Requests to end the program: SIGTERM, SIGHUP (the terminal gone) and, with interrupts_too,
// SIGINT outside interrupt_catch_begin/end; Windows has SIGTERM and the C library's SIGINT only.
// From catch_stop_requests on, the first request puts the system's empty input in the place of
// standard input, so that a read waiting for the next command sees the end of input, and
// stop_requested reports it, so that the console ends after the command in progress and skips
// what it has already read. When the program then ends (by returning from main or by exit), every
// stream is flushed and the program ends by that signal, as if it had not been caught, after the
// static objects made since the call are destroyed (those made before it are not). Requests that
// follow within STOP_GRACE are taken as the first one; a request after it ends the program at
// once, and so does the first one's not having ended it within STOP_GRACE (POSIX: a port that
// hangs). SIGTERM or SIGHUP ignored when the program started (nohup) stays ignored.
constexpr std::chrono::seconds STOP_GRACE{10};
void catch_stop_requests(bool interrupts_too);
bool stop_requested();

// What copy needs: files and folders made under the exact names a volume gives them, never over
// anything already there (create_new_file), with the volume's times.

// What is at path: nothing, a folder (or a link to one), or something else (a link to nothing
// among them).
enum class path_kind { none, folder, other };

// The names in the folder at path (UTF-8, "." and ".." left out), in no set order. 0 or errno.
int list_folder(const char* path, std::vector<std::string>* names);
path_kind kind_of_path(const char* path);

// Creates the folder path (UTF-8), failing with EEXIST when anything of that name is there. 0 or
// errno.
int create_named_folder(const char* path);

// Sets the access and modification times of the file or folder at path (UTF-8) to a time as FAT
// and exFAT store it: the wall-clock time of the machine that wrote it, utc_offset_minutes ahead of
// UTC when the volume says so (exFAT), else taken as this machine's local time. 0 or errno.
int set_file_time(const char* path, int year, int month, int day, int hour, int minute, int second,
                  const int* utc_offset_minutes);

// Who owns a file across processes: an advisory lock held on a lock file of its own beside it for
// as long as the file is in use (flock on POSIX systems, LockFileEx on Windows). The lock is on
// the open file, not on the process, so a second take in the same process is refused as well. The
// system lets go of it however its holder ends, killed included: a lock file left behind by a
// holder that died is taken over by the next. The holder writes its process id and program name
// into the file, one line ("1234 mmcread-sim"), so that whoever is refused can be told who has it.

// The process that holds a lock, as it named itself in the lock file; pid 0 when the file does
// not say (its holder had not written its line within a second, or the file is not one of ours).
struct lock_holder {
    unsigned long pid = 0;
    std::string program;
};

struct lock_attempt;

// A lock taken by take_owner_lock. Released, and its file removed, when it is destroyed or
// released; nothing else lets go of it.
//
// A fork hands the lock to the child: on POSIX systems the lock belongs to the open file, which
// parent and child then share, and nbdkit serves from a child it forks after the plugin opened its
// store (into the background, or under --run), while the parent ends by exit, running the
// destructors. From a fork on, the parent only closes its descriptor at release; the child names
// itself with held_by_this_process and removes the file at its own release. A process that forks
// while it holds a lock and goes on holding it leaves the lock file behind at release, with its
// own name still in it, to be taken over.
class owner_lock {
  public:
    owner_lock() = default;
    ~owner_lock() { release(); }
    owner_lock(owner_lock&& other) noexcept { *this = std::move(other); }
    owner_lock& operator=(owner_lock&& other) noexcept;
    owner_lock(const owner_lock&) = delete;
    owner_lock& operator=(const owner_lock&) = delete;

    bool held() const { return handle_ != NO_HANDLE; }
    // This process as the holder: named in the file, and the one that removes it at release. For
    // the child that goes on after a fork. 0 or errno.
    int held_by_this_process();
    // Lets go and removes the lock file, in the order that keeps one holder at a time. On POSIX
    // systems the file is removed while the lock still holds: a process that opened it just before
    // finds, once it has the lock, that its file is no longer the one at the path, and looks again.
    // Windows removes no open file: there it is removed after, and stays, taken over, when another
    // process opened it meanwhile. Nothing held, nothing done.
    void release();

  private:
    friend lock_attempt take_owner_lock(const std::string& path);
    static constexpr std::intptr_t NO_HANDLE = -1;  // also Windows' INVALID_HANDLE_VALUE

    std::string path_;
    std::intptr_t handle_ = NO_HANDLE;  // a descriptor, or a Windows handle
    unsigned long holder_pid_ = 0;      // the process that removes the file at release
    unsigned long forks_ = 0;           // the holder's forks when it became the holder
};

enum class lock_status : std::uint8_t { taken, held, failed };

struct lock_attempt {
    lock_status status = lock_status::failed;
    owner_lock lock;     // taken
    lock_holder holder;  // held: who has it
    int error = 0;       // failed: errno
};

inline owner_lock& owner_lock::operator=(owner_lock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, NO_HANDLE);
        holder_pid_ = other.holder_pid_;
        forks_ = other.forks_;
    }
    return *this;
}

// Takes the lock of the lock file at path, made when it is not there, without waiting for a
// holder: held when another has it, taken with this process named in the file, or failed with the
// system's reason when the file cannot be made, opened or locked.
lock_attempt take_owner_lock(const std::string& path);

// The folder that keeps what a later run must find wherever it is started (a probe's undo file),
// made when missing, readable by its owner only: $XDG_STATE_HOME/mmcread, else
// $HOME/.local/state/mmcread; %LOCALAPPDATA%\mmcread on Windows. Its UTF-8 name into *folder;
// 0 or errno (ENOENT when none of those variables names a folder).
int state_folder(std::string* folder);
