#include "lkh_parallel/worker_handover.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "lkh_bridge/lkh_files.h"
#include "util/process_cleanup.h"

namespace quelmar {

WorkerHandover::WorkerHandover(const HeldProblem& problem, std::filesystem::path path,
                               UniqueFd directory)
    : problem_(problem.file()),
      companion_(problem.companion()),
      path_(std::move(path)),
      directory_(std::move(directory)) {}

Result<WorkerHandover, TspError> WorkerHandover::make(const HeldProblem& problem) {
    TRY_ASSIGN(LkhDirectory made, make_lkh_directory());
    return WorkerHandover(problem, std::move(made.path), std::move(made.directory.fd));
}

WorkerHandover::WorkerHandover(WorkerHandover&& other) noexcept
    : problem_(other.problem_),
      companion_(other.companion_),
      path_(std::exchange(other.path_, {})),
      directory_(std::move(other.directory_)) {}

WorkerHandover& WorkerHandover::operator=(WorkerHandover&& other) noexcept {
    if (this != &other) {
        remove_directory();
        problem_ = other.problem_;
        companion_ = other.companion_;
        path_ = std::exchange(other.path_, {});
        directory_ = std::move(other.directory_);
    }
    return *this;
}

std::string WorkerHandover::problem_argument() { return descriptor_path(kWorkerProblemFd); }

std::vector<int> WorkerHandover::descriptors() const {
    return {problem_, directory_.get(), companion_};
}

void WorkerHandover::remove_directory() noexcept {
    // Closed first: the removal needs descriptors of its own.
    directory_.reset();
    if (path_.empty()) return;
    CleanupHold hold;
    (void)remove_temp_path(hold, std::exchange(path_, {}));
}

Result<ReceivedHandover, OsError> receive_handover(const std::filesystem::path& problem_path) {
    ReceivedHandover received;
    if (problem_path != WorkerHandover::problem_argument()) {
        TRY_ASSIGN(received.problem, open_input_file(problem_path));
        return received;
    }
    // Ours from the start: nothing else in this process uses these numbers.
    received.problem = UniqueFd(kWorkerProblemFd);
    if (::fcntl(kWorkerProblemFd, F_GETFD) < 0) {
        const int code = errno;
        received.problem.release();
        return make_unexpected(OsError{code});
    }
    (void)::fcntl(kWorkerProblemFd, F_SETFD, FD_CLOEXEC);
    auto adopt = [](int fd) {
        if (!is_private_directory(fd)) return UniqueFd();
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return UniqueFd(fd);
    };
    received.lkh_directory = adopt(kWorkerLkhDirectoryFd);
    received.cache = adopt(kWorkerCacheDirectoryFd);
    return received;
}

}  // namespace quelmar
