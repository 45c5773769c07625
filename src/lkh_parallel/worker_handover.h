// What a worker started by a solve inherits besides its pipes, so that it
// reads what its parent made and never a name another user may have swapped:
// the problem (its "--problem" is then "/proc/self/fd/3"), the private LKH
// directory its parent made for it, and the solve's companion directory for
// shared preprocessing when there is one (else descriptor 5 stays closed).
// The parent declares the directories it handed with "--handover 4" or
// "--handover 4,5": a worker adopts nothing else, so one started by hand with
// a caller's descriptors open at those numbers leaves them alone.
//
// The parent makes the LKH directory, registered for the clean-up on a
// signal, and removes it with whatever the worker left once the worker is
// reaped; a worker makes its own only when none was handed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsp_error/tsp_error.h"
#include "util/held_problem.h"
#include "util/private_files.h"
#include "util/result.h"

namespace quelmar {

inline constexpr int kWorkerProblemFd = 3;
inline constexpr int kWorkerLkhDirectoryFd = 4;
inline constexpr int kWorkerCompanionFd = 5;

inline constexpr std::string_view kHandoverOption = "--handover";

// What a parent declares it handed besides the problem.
struct HandoverDeclaration {
    bool companion = false;  // descriptor 5 too

    // The value of "--handover": "4" or "4,5".
    [[nodiscard]] std::string argument() const;
    // Reads that value; nothing for any other text.
    [[nodiscard]] static std::optional<HandoverDeclaration> parse(std::string_view value);
};

// The parent's side: the LKH directory made for one worker, and nothing else.
class WorkerHandover {
 public:
    // Makes the directory (make_lkh_directory's errors).
    [[nodiscard]] static Result<WorkerHandover, TspError> make();
    WorkerHandover(WorkerHandover&& other) noexcept;
    WorkerHandover& operator=(WorkerHandover&& other) noexcept;
    WorkerHandover(const WorkerHandover&) = delete;
    WorkerHandover& operator=(const WorkerHandover&) = delete;
    ~WorkerHandover() { remove_directory(); }

    // The worker's "--problem" value.
    [[nodiscard]] static std::string problem_argument();
    // What the worker is told it gets with `problem`.
    [[nodiscard]] static HandoverDeclaration declaration(const HeldProblem& problem);
    // The descriptors the worker gets at 3, 4 and 5 with `problem`, which
    // must outlive the start (-1: that number closed).
    [[nodiscard]] std::vector<int> descriptors(const HeldProblem& problem) const;

    // Closes the directory here and removes it with everything in it, once
    // the worker is gone. Later calls do nothing.
    void remove_directory() noexcept;

 private:
    WorkerHandover(std::filesystem::path path, UniqueFd directory);

    std::filesystem::path path_;  // empty once removed
    UniqueFd directory_;
};

// The worker's side.
struct ReceivedHandover {
    UniqueFd problem;        // the problem file
    UniqueFd lkh_directory;  // invalid: not handed, the worker makes its own
    UniqueFd companion;      // invalid: none
};

// For a worker started with `problem_path` and what its parent declared:
// with a declaration (the path is then problem_argument(): the worker's
// command line refuses any other), descriptor 3 and the directories it
// names, each directory only while it is a private directory of ours; every
// declared number that is refused, or that comes with a problem that cannot
// be had, is closed. Without one, the file at the path opened as an input
// file (in the temporary directory only a regular file of ours), and no
// descriptor is touched. Called before the worker opens anything of its own.
[[nodiscard]] Result<ReceivedHandover, OsError> receive_handover(
    const std::filesystem::path& problem_path, std::optional<HandoverDeclaration> declared);

}  // namespace quelmar
