// Runs a built program as a user would: input piped in, output and errors collected, exit status
// returned. Linux only; the programs under test are the project's own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/scratch_folder.h"

namespace harness {

// The arguments and environment of a program to start, made before fork so that the child only
// execs: argv[0] is the program, a null environment is this process's.
class exec_arguments {
  public:
    exec_arguments(const std::vector<std::string>& argv,
                   const std::vector<std::string>* environment)
        : inherit_(environment == nullptr) {
        for (const std::string& a : argv) {
            args_.push_back(const_cast<char*>(a.c_str()));
        }
        args_.push_back(nullptr);
        if (environment != nullptr) {
            for (const std::string& e : *environment) {
                envp_.push_back(const_cast<char*>(e.c_str()));
            }
            envp_.push_back(nullptr);
        }
    }

    // In the child: the program in place of this process, or status 127 when it cannot start.
    [[noreturn]] void exec() const {
        if (inherit_) {
            execv(args_[0], args_.data());
        } else {
            execve(args_[0], args_.data(), envp_.data());
        }
        _exit(127);
    }

  private:
    bool inherit_;
    std::vector<char*> args_;
    std::vector<char*> envp_;
};

struct program_run {
    int status = -1;  // exit status; 128 + the signal's number when a signal ended it
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs argv[0] with the given arguments in folder dir, standard input from input, and the given
// environment (null: this process's). Standard output and error go through files, so neither side
// can block on a full pipe.
inline program_run run_program(const std::vector<std::string>& argv, const std::string& input,
                               const std::string& dir = ".",
                               const std::vector<std::string>* environment = nullptr) {
    const scratch_folder files;
    const std::string in_path = (files / "in").string(), out_path = (files / "out").string(),
                      err_path = (files / "err").string();
    { std::ofstream(in_path, std::ios::binary) << input; }
    const exec_arguments program(argv, environment);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        program.exec();
    }
    program_run run;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    run.out = read_whole_file(out_path);
    run.err = read_whole_file(err_path);
    return run;
}

// A program started and not yet waited for, so that a test can act on it while it runs.
struct started_program {
    pid_t pid = -1;
    std::string out_path;  // its standard output
    std::string err_path;  // its standard error

    // Its exit status, 128 + the signal's number when a signal ended it.
    int wait() const {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return status_of(status);
    }

    // The same when it ends within limit; else it is killed, and -1.
    int wait(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (pid > 0 && std::chrono::steady_clock::now() < until) {
            const pid_t ended = waitpid(pid, &status, WNOHANG);
            if (ended == pid) {
                return status_of(status);
            }
            if (ended < 0) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

  private:
    static int status_of(int status) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Starts argv[0] in folder dir with standard input from a file of input there ("input"), standard
// output and error to files there ("output", "errors"), the given environment (null: this
// process's), and before_exec as the child's last step before exec.
inline started_program start_program(const std::vector<std::string>& argv, const std::string& input,
                                     const std::filesystem::path& dir,
                                     const std::vector<std::string>* environment = nullptr,
                                     const std::function<void()>& before_exec = {}) {
    started_program p;
    const std::string in_path = (dir / "input").string();
    p.out_path = (dir / "output").string();
    p.err_path = (dir / "errors").string();
    { std::ofstream(in_path, std::ios::binary) << input; }
    const exec_arguments program(argv, environment);
    p.pid = fork();
    if (p.pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        if (before_exec) {
            before_exec();
        }
        program.exec();
    }
    return p;
}

// Standard input that the test writes to while the program runs: a pipe, whose read end the child
// puts in place with use_as_input before exec.
class input_pipe {
  public:
    input_pipe() {
        if (pipe2(ends_, O_CLOEXEC) != 0) {
            ends_[0] = ends_[1] = -1;
        }
    }
    ~input_pipe() {
        for (const int fd : ends_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    input_pipe(const input_pipe&) = delete;
    input_pipe& operator=(const input_pipe&) = delete;

    bool ok() const { return ends_[0] >= 0; }
    // In the child: the read end as standard input; the write end closes at exec.
    void use_as_input() const { dup2(ends_[0], 0); }
    bool write(const std::string& text) const {
        return ::write(ends_[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

  private:
    int ends_[2];
};

// Standard output through a pipe that holds one page, for a test that acts on a program at
// work: once a page of output waits untaken, the program's next line waits for the test. A copy
// whose progress lines come to more than a page cannot end before the test takes its output,
// however fast the machine. take_all reads the output to its end into a file, where start_program
// would have written it.
class held_output {
  public:
    held_output() {
        if (pipe2(ends_, O_CLOEXEC) != 0) {
            ends_[0] = ends_[1] = -1;
        } else if (fcntl(ends_[0], F_SETPIPE_SZ, PAGE) != PAGE) {
            close_ends();
        }
    }
    ~held_output() { close_ends(); }
    held_output(const held_output&) = delete;
    held_output& operator=(const held_output&) = delete;

    bool ok() const { return ends_[0] >= 0; }
    // In the child, after start_program's own redirections: the pipe as standard output.
    void use_as_output() const { dup2(ends_[1], 1); }

    // Everything the program writes until it ends, into the file at path; false when it had not
    // ended within limit, the bound of a program that hangs.
    bool take_all(const std::string& path, std::chrono::seconds limit) {
        if (ends_[1] >= 0) {
            close(ends_[1]);
            ends_[1] = -1;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[PAGE];
        while (ends_[0] >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{ends_[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t n = read(ends_[0], buffer, sizeof buffer);
            if (n <= 0) {
                return true;
            }
            out.write(buffer, n);
        }
        return false;
    }

  private:
    static constexpr int PAGE = 4096;

    void close_ends() {
        for (int& fd : ends_) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }

    int ends_[2];
};

// Waits until the file at path holds at least bytes; false when it never did within a minute, the
// bound of a program that hangs.
inline bool wait_for_size(const std::filesystem::path& path, std::uintmax_t bytes) {
    for (int i = 0; i < 12000; ++i) {
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(path, missing);
        if (!missing && size >= bytes) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace harness
