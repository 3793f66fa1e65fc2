// A built program run with a pipe on standard input and one on standard output, for tests that
// watch the output as it comes while the program goes on. Linux only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/run_program.h"

namespace harness {

class piped_program {
  public:
    // Starts argv[0] in folder dir with the given environment (null: this process's); standard
    // error goes to err_path.
    piped_program(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& err_path,
                  const std::vector<std::string>* environment = nullptr) {
        // A program that ended early must fail the test, not end it by SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        int input[2], output[2];
        if (pipe(input) != 0 || pipe(output) != 0) {
            return;
        }
        const exec_arguments program(argv, environment);
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0 || dup2(err, 2) < 0 ||
                chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            close(input[1]);
            close(output[0]);
            program.exec();
        }
        close(input[0]);
        close(output[1]);
        to_ = input[1];
        from_ = output[0];
    }

    ~piped_program() {
        close_input();
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (from_ >= 0) {
            close(from_);
        }
    }

    piped_program(const piped_program&) = delete;
    piped_program& operator=(const piped_program&) = delete;

    bool started() const { return pid_ > 0; }

    // Sends the program a signal, as a terminal's Ctrl-C or a kill would. 0 or -1.
    int send_signal(int number) const { return pid_ > 0 ? kill(pid_, number) : -1; }

    // Makes the output pipe hold at most bytes (a page at least): once that much waits unread,
    // the program's next write waits for the reader. False when the system refuses.
    bool limit_output(int bytes) {
        return from_ >= 0 && fcntl(from_, F_SETPIPE_SZ, bytes) >= bytes;
    }

    void send(const std::string& text) {
        if (to_ >= 0 && write(to_, text.data(), text.size()) < 0) {
            close_input();
        }
    }

    void close_input() {
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
    }

    // Reads what arrives until received() holds text or limit has passed; whether it does.
    bool read_until(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (received_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(from_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;  // the program closed its output
            }
            reads_.emplace_back(buffer, static_cast<std::size_t>(n));
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything received so far, and the same cut as the reads delivered it.
    const std::string& received() const { return received_; }
    const std::vector<std::string>& reads() const { return reads_; }

    // The exit status, 128 + the signal's number when a signal ended it.
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool waited_ = false;
    std::string received_;
    std::vector<std::string> reads_;
};

}  // namespace harness
