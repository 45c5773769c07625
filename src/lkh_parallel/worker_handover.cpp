#include "lkh_parallel/worker_handover.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "lkh_bridge/lkh_files.h"
#include "util/process_cleanup.h"

namespace quelmar {

std::string HandoverDeclaration::argument() const { return companion ? "4,5" : "4"; }

std::optional<HandoverDeclaration> HandoverDeclaration::parse(std::string_view value) {
    if (value == "4") return HandoverDeclaration{false};
    if (value == "4,5") return HandoverDeclaration{true};
    return std::nullopt;
}

WorkerHandover::WorkerHandover(std::filesystem::path path, UniqueFd directory)
    : path_(std::move(path)), directory_(std::move(directory)) {}

Result<WorkerHandover, TspError> WorkerHandover::make() {
    TRY_ASSIGN(LkhDirectory made, make_lkh_directory());
    return WorkerHandover(std::move(made.path), std::move(made.directory.fd));
}

WorkerHandover::WorkerHandover(WorkerHandover&& other) noexcept
    : path_(std::exchange(other.path_, {})), directory_(std::move(other.directory_)) {}

WorkerHandover& WorkerHandover::operator=(WorkerHandover&& other) noexcept {
    if (this != &other) {
        remove_directory();
        path_ = std::exchange(other.path_, {});
        directory_ = std::move(other.directory_);
    }
    return *this;
}

std::string WorkerHandover::problem_argument() { return descriptor_path(kWorkerProblemFd); }

HandoverDeclaration WorkerHandover::declaration(const HeldProblem& problem) {
    return HandoverDeclaration{problem.companion() >= 0};
}

std::vector<int> WorkerHandover::descriptors(const HeldProblem& problem) const {
    return {problem.file(), directory_.get(), problem.companion()};
}

void WorkerHandover::remove_directory() noexcept {
    // Closed first: the removal needs descriptors of its own.
    directory_.reset();
    if (path_.empty()) return;
    CleanupHold hold;
    (void)remove_temp_path(hold, std::exchange(path_, {}));
}

namespace {

// A declared number, this process's from now on: close-on-exec, and closed
// with its holder whatever becomes of it. Invalid when nothing is open there.
UniqueFd take(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return UniqueFd();
    return UniqueFd(fd);
}

// A handed directory, kept only while it is a private directory of ours;
// closed when refused.
UniqueFd adopt_directory(UniqueFd fd) {
    if (!is_private_directory(fd.get())) return UniqueFd();
    return fd;
}

}  // namespace

Result<ReceivedHandover, OsError> receive_handover(const std::filesystem::path& problem_path,
                                                   std::optional<HandoverDeclaration> declared) {
    ReceivedHandover received;
    if (!declared) {
        TRY_ASSIGN(received.problem, open_input_file(problem_path));
        return received;
    }
    // Received before this process opens anything that could take the
    // numbers, each of them at once: whatever fails, none is left open.
    UniqueFd problem = take(kWorkerProblemFd);
    const int missing = errno;
    UniqueFd lkh_directory = take(kWorkerLkhDirectoryFd);
    UniqueFd companion = declared->companion ? take(kWorkerCompanionFd) : UniqueFd();
    if (!problem.valid()) return make_unexpected(OsError{missing});
    received.problem = std::move(problem);
    received.lkh_directory = adopt_directory(std::move(lkh_directory));
    if (declared->companion) received.companion = adopt_directory(std::move(companion));
    return received;
}

}  // namespace quelmar
