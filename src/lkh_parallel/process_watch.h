// Watching a child process from outside: waiting for its end with or without
// a deadline, and telling whether a starting worker makes progress, from its
// CPU time and its scheduler state in /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace quelmar {

// Waits until the child has ended, leaving it unreaped (its pid stays taken),
// or until the deadline passes (false). No deadline waits as long as it takes.
bool await_end(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline);

// The state letter of a /proc/{pid}/stat line: the field after the command
// name, which is in parentheses and may itself hold spaces and parentheses;
// nullopt when the line has none. Exposed for tests.
std::optional<char> process_state_in_stat(std::string_view stat);

// One starting worker's progress. It progresses while its CPU time moves or
// while it is runnable: a loaded machine may leave a runnable worker without
// the CPU for a while, which is not its fault. Only a stopped or sleeping one
// counts the time it stands still. One whose CPU time cannot be read counts as
// progress; a state that cannot be read leaves the CPU time to tell.
class ProgressWatch {
 public:
    ProgressWatch() = default;
    explicit ProgressWatch(pid_t pid);

    // Looks again, `passed` after the last look; true once the process has
    // stood still for `grace`.
    bool stalled(std::chrono::steady_clock::duration passed, std::chrono::milliseconds grace);

 private:
    pid_t pid_ = -1;
    std::optional<std::chrono::nanoseconds> used_;
    std::chrono::steady_clock::duration still_{0};
};

}  // namespace quelmar
