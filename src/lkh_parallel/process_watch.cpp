#include "lkh_parallel/process_watch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

#include "util/os.h"

namespace quelmar {

bool await_end(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        const int options = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
            if (info.si_pid == pid) return true;
        } else if (errno != EINTR) {
            return true;  // not our child (any more): nothing to wait for
        }
        if (!deadline) continue;
        if (std::chrono::steady_clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::optional<char> process_state_in_stat(std::string_view stat) {
    // Nothing after the command name holds a parenthesis.
    const size_t open = stat.find(" (");
    const size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 2 >= stat.size() || stat[close + 1] != ' ') {
        return std::nullopt;
    }
    const char state = stat[close + 2];
    const bool letter = (state >= 'A' && state <= 'Z') || (state >= 'a' && state <= 'z');
    if (!letter) return std::nullopt;
    return state;
}

namespace {

// The CPU time the process has used so far, all its threads; nullopt when it
// cannot be read.
std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The scheduler state of the process's main thread as /proc shows it (R
// runnable, S asleep, T stopped, ...); nullopt when it cannot be read.
std::optional<char> process_state_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_fd_to_end(fd);
    ::close(fd);
    if (!text.has_value()) return std::nullopt;
    return process_state_in_stat(*text);
}

}  // namespace

ProgressWatch::ProgressWatch(pid_t pid) : pid_(pid), used_(cpu_time_of(pid)) {}

bool ProgressWatch::stalled(std::chrono::steady_clock::duration passed,
                            std::chrono::milliseconds grace) {
    const std::optional<std::chrono::nanoseconds> seen = cpu_time_of(pid_);
    const bool moved = !seen || !used_ || *seen != *used_;
    used_ = seen;
    if (moved || process_state_of(pid_) == 'R') {
        still_ = std::chrono::steady_clock::duration::zero();
        return false;
    }
    still_ += passed;
    return still_ >= grace;
}

}  // namespace quelmar
