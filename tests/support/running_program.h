// A program started as a child process that a test can act on while it runs:
// find its child processes, send it or its process group a signal, and then
// collect its output and end. For fault tests of the quelmar executable.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace quelmar::testing {

// The process ids whose parent is `parent`, read from /proc.
inline std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') children.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return children;
}

// Polls `done` every 10 ms until it holds or `limit` has passed; returns its
// last answer.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RunningProgram {
 public:
    // Starts the program with the whole input on its standard input (small
    // inputs only: it is written before the call returns). With
    // own_process_group the child leads a new process group.
    RunningProgram(const std::string& path, const std::vector<std::string>& args,
                   std::string_view input, bool own_process_group = false) {
        std::signal(SIGPIPE, SIG_IGN);
        int in_pipe[2], out_pipe[2], err_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
            pipe2(err_pipe, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (own_process_group) {
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        }
        std::vector<std::string> storage{path};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (spawned != 0) {
            pid_ = -1;
        } else {
            size_t done = 0;
            while (done < input.size()) {
                const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
                if (n <= 0 && errno != EINTR) break;
                if (n > 0) done += static_cast<size_t>(n);
            }
        }
        ::close(in_pipe[1]);
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    ~RunningProgram() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            (void)finish();
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    pid_t pid() const { return pid_; }
    std::vector<pid_t> children() const { return child_processes(pid_); }

    // Makes the pipe behind standard output hold only about `bytes` (at
    // least a page), so that a program whose output is not read blocks soon.
    void shrink_output_pipe(int bytes) const { (void)::fcntl(out_fd_, F_SETPIPE_SZ, bytes); }
    // Bytes written to standard output and not read yet.
    int output_waiting() const {
        int n = 0;
        return ::ioctl(out_fd_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Whether the program ends within `limit`, without reading its output or
    // reaping it.
    bool ends_within(std::chrono::milliseconds limit) const {
        return wait_until(
            [&] {
                siginfo_t info{};
                return ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                                WEXITED | WNOWAIT | WNOHANG) == 0 &&
                       info.si_pid == pid_;
            },
            limit);
    }

    // Drains the outputs until the program closes them, then reaps it.
    ProgramRun finish() {
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int k = 0; k < 2; ++k) {
                if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
                if (n > 0) {
                    (k == 0 ? run_.out : run_.err).append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[k].fd);
                    (k == 0 ? out_fd_ : err_fd_) = -1;
                }
            }
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        finished_ = true;
        if (WIFEXITED(status)) run_.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run_.signal = WTERMSIG(status);
        return run_;
    }

 private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool finished_ = false;
    ProgramRun run_;
};

}  // namespace quelmar::testing
