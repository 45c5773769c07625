// Starting a child process with exactly the descriptors meant for it.
//
// The child's standard input and output come from the given descriptors, its
// standard error is this process's, and each handed descriptor appears at its
// number from 3 on; every other descriptor is closed at its start, whether
// this process's own or one its caller left open without close-on-exec (a
// worker that outlives its parent must not keep the caller's files open). Its
// signal state is declared (declare_child_signals): an empty mask, and the
// signals this process took over at their default actions. Environment and
// working directory are inherited.
//
// A child is signalled through its pidfd where the kernel gives one, and is
// reaped only by its owner (SIGCHLD is at its default): its pid is its own
// until then.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/os.h"
#include "util/private_files.h"
#include "util/result.h"

namespace quelmar {

// A pipe whose two ends close with it (close-on-exec).
struct Pipe {
    UniqueFd read;
    UniqueFd write;

    [[nodiscard]] static Result<Pipe, OsError> make();
};

// What a child gets: `stdin_fd` and `stdout_fd` become its 0 and 1;
// handed[k] becomes its descriptor 3 + k (an invalid one leaves that number
// closed).
struct ChildDescriptors {
    int stdin_fd = -1;
    int stdout_fd = -1;
    std::vector<int> handed;
};

// A started child, until its owner reaps it.
struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;  // invalid where the kernel has none to give
};

// Starts `image` with `argv` (argv[0] first) and those descriptors, and
// registers it for the clean-up on a signal in the same step, so the clean-up
// never misses a child that exists. The system's error on failure.
[[nodiscard]] Result<Child, OsError> start_child(const std::string& image,
                                                 const std::vector<std::string>& argv,
                                                 const ChildDescriptors& descriptors);

// SIGKILL to a child not yet reaped.
void kill_child(const Child& child) noexcept;

// Reaps a child that has ended and forgets it for the clean-up; its pidfd
// closes after that. The clean-up waits meanwhile: call it only once the
// child has ended (await_end).
void reap_child(Child& child) noexcept;

}  // namespace quelmar
