// 64-bit off_t also in a 32-bit build, for images past 4 GiB.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/lock_line.h"
#include "platform/os.h"

// Line buffering to a file or a pipe: one write per line, where no buffering would make one per
// call, 512 of them for the hex digits of a block.
void make_console_output_immediate(std::FILE* stream) {
    if (isatty(fileno(stream))) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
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

void ignore_file_size_signal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

void ignore_broken_pipe_signal() {
    std::signal(SIGPIPE, SIG_IGN);
}

static_assert(sizeof(off_t) >= 8, "file offsets must reach past 4 GiB");

int create_new_file(const char* path, std::FILE** stream) {
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        return errno;
    }
    *stream = fdopen(fd, "w+b");
    if (*stream == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    return 0;
}

namespace {

file_kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) {
        return file_kind::regular;
    }
    if (S_ISBLK(mode)) {
        return file_kind::block_device;
    }
    if (S_ISDIR(mode)) {
        return file_kind::folder;
    }
    if (S_ISCHR(mode)) {
        return file_kind::character_device;
    }
    if (S_ISFIFO(mode)) {
        return file_kind::fifo;
    }
    if (S_ISSOCK(mode)) {
        return file_kind::socket;
    }
    return file_kind::other;
}

// A folder opens for reading on some systems, and reads as nothing: never taken.
bool taken_as(file_kind kind, files_taken taken) {
    if (taken == files_taken::any) {
        return kind != file_kind::folder;
    }
    return kind == file_kind::regular || kind == file_kind::block_device;
}

}  // namespace

opened_file open_named_file(const char* path, const char* mode, files_taken taken) {
    opened_file f;
    const std::string m(mode);
    const bool writes = m == "wb";
    if (!writes && m != "rb" && m != "r+b") {
        f.error = EINVAL;
        return f;
    }
    int flags = writes ? O_WRONLY | O_CREAT : m == "rb" ? O_RDONLY : O_RDWR;
    struct stat named {};
    if (stat(path, &named) == 0) {
        f.kind = kind_of_mode(named.st_mode);
        if (!taken_as(f.kind, taken)) {
            return f;
        }
    }
    // Not blocking: opening a FIFO for reading waits for a writer, and for writing for a reader.
    // A terminal never becomes the program's controlling one.
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = open(path, flags, 0666);
    if (fd < 0) {
        f.error = errno;
        return f;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        f.error = errno;
        close(fd);
        return f;
    }
    f.kind = kind_of_mode(opened.st_mode);
    if (!taken_as(f.kind, taken)) {
        close(fd);
        return f;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
        (writes && f.kind == file_kind::regular && ftruncate(fd, 0) != 0)) {
        f.error = errno;
        close(fd);
        return f;
    }
    f.stream = fdopen(fd, mode);
    if (f.stream == nullptr) {
        f.error = errno;
        close(fd);
    }
    return f;
}

int remove_named_file(const char* path) {
    return std::remove(path) == 0 ? 0 : errno;
}

int seek_to(std::FILE* stream, std::uint64_t offset) {
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : errno;
}

// A block device's size is not in its status: it is where its end lies.
int stream_size(std::FILE* stream, std::uint64_t* size) {
    const int fd = fileno(stream);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISBLK(st.st_mode)) {
        *size = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const off_t end = at < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, at, SEEK_SET) < 0) {
        return errno;
    }
    *size = static_cast<std::uint64_t>(end);
    return 0;
}

int stream_modified(std::FILE* stream, std::int64_t* nanoseconds) {
    struct stat st;
    if (fstat(fileno(stream), &st) != 0) {
        return errno;
    }
    *nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}

int flush_to_disk(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        return errno;
    }
    return fsync(fileno(stream)) == 0 ? 0 : errno;
}

// The rename lives in the folder's entries, which reach the disk when the folder is synced.
int replace_file(const char* from, const char* to) {
    if (std::rename(from, to) != 0) {
        return errno;
    }
    std::string folder = std::filesystem::path(to).parent_path().string();
    if (folder.empty()) {
        folder = ".";
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        return errno;
    }
    const int result = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return result;
}

int create_temporary_file(const char* path, std::FILE** stream) {
    // unlink removes a name, never what a link points to: even when the file was swapped for a
    // link after the look, nothing but the name goes.
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        unlink(path);
    }
    // O_EXCL fails on any name there, a link included, dangling or not.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        // A folder in the way is named as one; a link or anything else is there all the same.
        return error == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : error;
    }
    *stream = fdopen(fd, "wb");
    if (*stream == nullptr) {
        const int error = errno;
        close(fd);
        unlink(path);
        return error;
    }
    return 0;
}

bool stream_is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

namespace {

volatile std::sig_atomic_t interrupted = 0;
struct sigaction usual_sigint;

volatile std::sig_atomic_t stop_signal = 0;
int output_error = 0;  // the first failed write of the console's output
int empty_input = -1;  // opened beforehand: a handler may not open files
timespec first_stop_request{};

extern "C" void note_interrupt(int) {
    interrupted = 1;
}

// The stop signal with its usual effect, delivered as soon as the handler that calls this returns.
void end_by(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A stop request that has not ended the program within STOP_GRACE: a port that hangs.
extern "C" void stop_grace_over(int) {
    end_by(stop_signal);
}

// Only async-signal-safe calls. The empty input put over descriptor 0 makes the console's next
// read, or the one it is blocked in once restarted, see the end of input. A request comes more than
// once (timeout signals the program and its process group, a terminal closing sends SIGHUP after
// SIGTERM): within STOP_GRACE they are all the first, so that a copy stops with its map saved.
extern "C" void note_stop_request(int signal) {
    if (stop_signal == 0) {
        clock_gettime(CLOCK_MONOTONIC, &first_stop_request);
        stop_signal = signal;
        if (empty_input >= 0) {
            replace_standard_input(empty_input);
        }
        alarm(static_cast<unsigned>(STOP_GRACE.count()));
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - first_stop_request.tv_sec >= STOP_GRACE.count()) {
        end_by(signal);
    }
}

// keep_ignored: left alone when the program was started with it ignored, as nohup starts it with
// SIGHUP.
void catch_stop_signal(int signal, bool keep_ignored) {
    struct sigaction current {};
    if (keep_ignored &&
        (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)) {
        return;
    }
    struct sigaction catching {};
    catching.sa_handler = note_stop_request;
    sigemptyset(&catching.sa_mask);
    catching.sa_flags = SA_RESTART;
    sigaction(signal, &catching, nullptr);
}

// At exit, after the program's own objects are gone: their output written, the signal's usual
// effect. The shell then sees the program ended by the signal it was sent.
extern "C" void end_by_stop_signal() {
    const int signal = stop_signal;
    if (signal != 0) {
        std::fflush(nullptr);
        end_by(signal);
    }
}

}  // namespace

void interrupt_catch_begin() {
    interrupted = 0;
    struct sigaction catching {};
    catching.sa_handler = note_interrupt;
    sigemptyset(&catching.sa_mask);
    catching.sa_flags = SA_RESTART;
    sigaction(SIGINT, &catching, &usual_sigint);
}

bool interrupt_requested() {
    return interrupted != 0 || stop_signal != 0 || output_error != 0;
}

void interrupt_catch_end() {
    sigaction(SIGINT, &usual_sigint, nullptr);
}

namespace {

volatile std::sig_atomic_t answer_interrupted = 0;
volatile std::sig_atomic_t answer_fd = -1;  // the descriptor the question is read from
int answer_kept = -1;                       // a copy of it, put back after Ctrl-C
struct sigaction sigint_before_answer;

// The empty input in the place of the question's descriptor ends the read: a read interrupted is
// restarted, on what the descriptor now is.
extern "C" void end_answer_wait(int) {
    answer_interrupted = 1;
    if (answer_fd >= 0) {
        dup2(empty_input, answer_fd);
    }
}

}  // namespace

void answer_wait_begin(std::FILE* in) {
    answer_interrupted = 0;
    if (empty_input < 0) {
        empty_input = open_empty_input();
    }
    const int fd = fileno(in);
    answer_kept = fd >= 0 && empty_input >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    answer_fd = answer_kept >= 0 ? fd : -1;
    struct sigaction catching {};
    catching.sa_handler = end_answer_wait;
    sigemptyset(&catching.sa_mask);
    catching.sa_flags = SA_RESTART;
    sigaction(SIGINT, &catching, &sigint_before_answer);
}

// The stop signals held off meanwhile: a stop request's empty input is never undone.
bool answer_wait_end(std::FILE* in) {
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    sigaction(SIGINT, &sigint_before_answer, nullptr);
    const bool interrupted = answer_interrupted != 0;
    if (answer_kept >= 0) {
        if (interrupted && stop_signal == 0) {
            dup2(answer_kept, answer_fd);
        }
        close(answer_kept);
    }
    answer_kept = -1;
    answer_fd = -1;
    if (interrupted) {
        std::clearerr(in);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return interrupted;
}

void catch_stop_requests(bool interrupts_too) {
    if (empty_input < 0) {
        empty_input = open_empty_input();
    }
    std::atexit(end_by_stop_signal);
    struct sigaction grace {};
    grace.sa_handler = stop_grace_over;
    sigemptyset(&grace.sa_mask);
    sigaction(SIGALRM, &grace, nullptr);
    catch_stop_signal(SIGTERM, true);
    catch_stop_signal(SIGHUP, true);
    // A shell starts a program in the background with SIGINT ignored; a SIGINT sent to it all the
    // same is meant for it.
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
    struct stat found {};
    if (lstat(path, &found) != 0) {
        return path_kind::none;
    }
    // A link to a folder is that folder; a link to nothing is still something there.
    if (S_ISLNK(found.st_mode)) {
        struct stat linked {};
        return stat(path, &linked) == 0 && S_ISDIR(linked.st_mode) ? path_kind::folder
                                                                   : path_kind::other;
    }
    return S_ISDIR(found.st_mode) ? path_kind::folder : path_kind::other;
}

int create_named_folder(const char* path) {
    return mkdir(path, 0777) == 0 ? 0 : errno;
}

int set_file_time(const char* path, int year, int month, int day, int hour, int minute, int second,
                  const int* utc_offset_minutes) {
    std::tm stored{};
    stored.tm_year = year - 1900;
    stored.tm_mon = month - 1;
    stored.tm_mday = day;
    stored.tm_hour = hour;
    stored.tm_min = minute;
    stored.tm_sec = second;
    stored.tm_isdst = -1;  // whether summer time held then, as the time zone's rules say
    std::time_t when = static_cast<std::time_t>(-1);
    if (utc_offset_minutes != nullptr) {
        // The instant the writer's wall clock named, whatever this machine's time zone.
        when = timegm(&stored);
        if (when != static_cast<std::time_t>(-1)) {
            when -= static_cast<std::time_t>(*utc_offset_minutes) * 60;
        }
    } else {
        when = std::mktime(&stored);
    }
    if (when == static_cast<std::time_t>(-1)) {
        return EINVAL;
    }
    struct timespec times[2] = {};
    times[0].tv_sec = when;
    times[1].tv_sec = when;
    return utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : errno;
}

namespace {

// Forks of this process since its first lock, counted in the parent: the side of a fork that keeps
// the process id no longer holds the locks it took before.
std::atomic<unsigned long> forks{0};

extern "C" void count_fork() {
    forks.fetch_add(1, std::memory_order_relaxed);
}

// How often a take looks again, 10 ms apart: while the holder has not yet written its line (it
// does right after it takes the lock), or after the file locked was removed by a holder letting
// go in between. 100 looks: a second.
constexpr int LOCK_LOOKS = 100;
constexpr long LOOK_PAUSE_NS = 10'000'000;

void pause_before_next_look() {
    const timespec pause{0, LOOK_PAUSE_NS};
    nanosleep(&pause, nullptr);
}

// Whether descriptor fd is the file at path, and not one removed from there since it was opened.
bool is_file_at(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// This process's line in place of the file's text. Emptied first: a reader meanwhile finds no
// line and looks again, never an earlier holder's. 0 or errno.
int write_holder(int fd) {
    const std::string line =
        holder_line(static_cast<unsigned long>(getpid()), program_invocation_short_name);
    if (ftruncate(fd, 0) != 0) {
        return errno;
    }
    const ssize_t written = pwrite(fd, line.data(), line.size(), 0);
    if (written < 0) {
        return errno;
    }
    return static_cast<std::size_t>(written) == line.size() ? 0 : EIO;
}

lock_holder read_holder(int fd) {
    char text[256];
    const ssize_t got = pread(fd, text, sizeof text, 0);
    return parse_holder_line(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0));
}

}  // namespace

lock_attempt take_owner_lock(const std::string& path) {
    // Forks before the first lock hand nothing over.
    static const bool forks_counted = pthread_atfork(nullptr, count_fork, nullptr) == 0;
    (void)forks_counted;
    // The full name: nbdkit's server goes on in "/" after its fork, and removes the file there.
    std::error_code unknown;
    std::string full = std::filesystem::absolute(path, unknown).string();
    if (unknown) {
        full = path;
    }
    lock_attempt attempt;
    for (int look = 1;; ++look) {
        // Never through a link, nor a device or a pipe opened: the file is emptied and written.
        const int fd =
            open(full.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0) {
            attempt.error = errno;
            return attempt;
        }
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            attempt.error = EEXIST;
            close(fd);
            return attempt;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                attempt.holder = read_holder(fd);
            }
            close(fd);
            if (error != EWOULDBLOCK) {
                attempt.error = error;
                return attempt;
            }
            if (attempt.holder.pid != 0 || look == LOCK_LOOKS) {
                attempt.status = lock_status::held;
                return attempt;
            }
            pause_before_next_look();
            continue;
        }
        if (!is_file_at(fd, full)) {
            close(fd);
            if (look == LOCK_LOOKS) {
                attempt.error = EAGAIN;
                return attempt;
            }
            continue;
        }
        owner_lock& lock = attempt.lock;
        lock.path_ = full;
        lock.handle_ = fd;
        lock.holder_pid_ = static_cast<unsigned long>(getpid());
        lock.forks_ = forks.load();
        attempt.error = write_holder(fd);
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
    holder_pid_ = static_cast<unsigned long>(getpid());
    forks_ = forks.load();
    return write_holder(static_cast<int>(handle_));
}

// Never LOCK_UN: the lock belongs to the open file, which a forked child may share and hold on.
// Closing the last descriptor of it lets go.
void owner_lock::release() {
    if (!held()) {
        return;
    }
    const int fd = static_cast<int>(handle_);
    if (holder_pid_ == static_cast<unsigned long>(getpid()) && forks_ == forks.load() &&
        is_file_at(fd, path_)) {
        unlink(path_.c_str());
    }
    close(fd);
    handle_ = NO_HANDLE;
}

namespace {

// Makes path a folder of its owner's when nothing is there; a folder already there is taken as
// it is.
int make_private_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        return 0;
    }
    const int error = errno;
    struct stat at {};
    if (error == EEXIST && stat(path.c_str(), &at) == 0) {
        return S_ISDIR(at.st_mode) ? 0 : ENOTDIR;
    }
    return error;
}

}  // namespace

int state_folder(std::string* folder) {
    // A relative XDG_STATE_HOME is to be ignored: it would name another folder in each place.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return ENOENT;
        }
        base = std::string(home) + "/.local";
        int error = make_private_folder(base);
        if (error == 0) {
            base += "/state";
            error = make_private_folder(base);
        }
        if (error != 0) {
            return error;
        }
    }
    const int error = make_private_folder(base);
    if (error != 0) {
        return error;
    }
    *folder = base + "/mmcread";
    return make_private_folder(*folder);
}

int list_folder(const char* path, std::vector<std::string>* names) {
    DIR* folder = opendir(path);
    if (folder == nullptr) {
        return errno;
    }
    errno = 0;
    while (const dirent* found = readdir(folder)) {
        const std::string name = found->d_name;
        if (name != "." && name != "..") {
            names->push_back(name);
        }
    }
    const int error = errno;
    closedir(folder);
    return error;
}
