// What a worker started by a solve inherits besides its pipes, so that it
// reads what its parent made and never a name another user may have swapped:
// the problem (its "--problem" is then "/proc/self/fd/3"), the private LKH
// directory its parent made for it, and the solve's private directory for
// shared preprocessing when there is one (else descriptor 5 stays closed).
// The parent makes the LKH directory, registered for the clean-up on a
// signal, and removes it with whatever the worker left once the worker is
// reaped; a worker makes its own only when started by hand.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tsp_error/tsp_error.h"
#include "util/held_problem.h"
#include "util/private_files.h"
#include "util/result.h"

namespace quelmar {

inline constexpr int kWorkerProblemFd = 3;
inline constexpr int kWorkerLkhDirectoryFd = 4;
inline constexpr int kWorkerCacheDirectoryFd = 5;

// The parent's side: the LKH directory made for one worker.
class WorkerHandover {
 public:
    // Makes the directory (make_lkh_directory's errors).
    [[nodiscard]] static Result<WorkerHandover, TspError> make(const HeldProblem& problem);
    WorkerHandover(WorkerHandover&& other) noexcept;
    WorkerHandover& operator=(WorkerHandover&& other) noexcept;
    WorkerHandover(const WorkerHandover&) = delete;
    WorkerHandover& operator=(const WorkerHandover&) = delete;
    ~WorkerHandover() { remove_directory(); }

    // The worker's "--problem" value.
    [[nodiscard]] static std::string problem_argument();
    // The descriptors the worker gets at 3, 4 and 5 (-1: that number closed).
    [[nodiscard]] std::vector<int> descriptors() const;

    // Closes the directory here and removes it with everything in it, once
    // the worker is gone. Later calls do nothing.
    void remove_directory() noexcept;

 private:
    WorkerHandover(const HeldProblem& problem, std::filesystem::path path, UniqueFd directory);

    int problem_ = -1;
    int companion_ = -1;
    std::filesystem::path path_;  // empty once removed
    UniqueFd directory_;
};

// The worker's side.
struct ReceivedHandover {
    UniqueFd problem;        // the problem file
    UniqueFd lkh_directory;  // invalid: not handed, the worker makes its own
    UniqueFd cache;          // invalid: none
};

// For a worker started with `problem_path`: what its parent handed when that
// is problem_argument() (each directory only while it is a private directory
// of ours), else the file at the path opened as an input file (in the
// temporary directory only a regular file of ours), with nothing more.
[[nodiscard]] Result<ReceivedHandover, OsError> receive_handover(
    const std::filesystem::path& problem_path);

}  // namespace quelmar
