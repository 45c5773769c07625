#include "util/held_problem.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "util/process_cleanup.h"

namespace quelmar {

HeldProblem::HeldProblem(UniqueFd file, UniqueFd companion, std::filesystem::path name)
    : file_(std::move(file)), companion_(std::move(companion)), name_(std::move(name)) {}

Result<FileBytes, OsError> HeldProblem::bytes() const {
    // A copy of the descriptor, which FileBytes closes: the mapping uses no
    // offset, so sharing the open file is harmless.
    const int copy = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return make_unexpected(OsError{errno});
    return FileBytes::from_fd(copy);
}

void HeldProblem::remove_names() noexcept {
    if (name_.empty()) return;
    CleanupHold hold;
    (void)remove_temp_path(hold, std::exchange(name_, {}));
}

std::filesystem::path HeldProblem::companion_name() const {
    if (name_.empty() || !companion_.valid()) return {};
    return std::filesystem::path(name_).replace_extension(".lkc");
}

void HeldProblem::close_and_remove() noexcept {
    file_.reset();
    companion_.reset();
    remove_names();
}

}  // namespace quelmar
