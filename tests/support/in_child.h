// Runs a test body in a forked copy of the test process, for what a process
// sets for itself and how it ends: its signal edges, its watcher, its end.
// The copy reports lines of text through a pipe while it runs; the test reads
// them as they come and then learns how the copy ended. The copy must not use
// gtest assertions (they would fail only there): it reports, the test checks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace quelmar::testing {

// Writes one line to the test (from the copy).
inline void report_line(int fd, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)!::write(fd, text.data(), text.size());
}

class ForkedBody {
 public:
    // Forks; the copy runs body(report_fd) and exits 0 if it returns.
    explicit ForkedBody(const std::function<void(int)>& body) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            body(report[1]);
            ::_exit(0);
        }
        ::close(report[1]);
        report_fd_ = report[0];
    }
    ForkedBody(const ForkedBody&) = delete;
    ForkedBody& operator=(const ForkedBody&) = delete;
    ~ForkedBody() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
        if (report_fd_ >= 0) ::close(report_fd_);
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The next reported line; empty once the copy closed its end or after
    // `limit` (a copy that hangs fails the test instead of stalling it).
    std::string next_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (report_fd_ < 0 || left.count() <= 0) return {};
            pollfd entry{report_fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(report_fd_, buf, sizeof buf);
            if (n <= 0) {
                ::close(report_fd_);
                report_fd_ = -1;
                continue;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    struct End {
        int exit_code = -1;  // -1 unless it exited
        int signal = 0;      // the signal that ended it
        bool hung = false;   // killed here after the limit
    };

    // Waits for the copy's end, at most `limit`; then kills it.
    End finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        End end;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) break;
            if (got < 0 && errno != EINTR) return end;
            if (std::chrono::steady_clock::now() >= give_up && !end.hung) {
                end.hung = true;
                ::kill(pid_, SIGKILL);
            }
            ::usleep(1000);
        }
        ended_ = true;
        if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        return end;
    }

 private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
    bool ended_ = false;
    std::string pending_;
};

}  // namespace quelmar::testing
