/*
 * Builds an lk::Problem and its fingerprint from a TSPLIB problem, taken from a path, from a name
 * inside an open directory, or from a metric parsed already. Both file routes go through
 * load_opened, which maps the opened descriptor, parses it and turns each failure into lk::Error
 * naming the shown path.
 */
#include "lkh_shim/problem_loader.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "lin_kernighan/error.h"
#include "lin_kernighan/preprocessing.h"
#include "tsplib/tsplib.h"
#include "util/os.h"
#include "util/private_files.h"

namespace lkh_shim {

namespace {

LoadedProblem load_opened(quelmar::Result<quelmar::UniqueFd, quelmar::OsError> fd,
                          const std::string& path) {
    if (!fd.has_value()) {
        throw lk::Error("cannot open problem file " + path + ": " + std::strerror(fd.error().code));
    }
    // Mapped, not read: a matrix problem's text is several times the size of
    // its weights, and the passes over it keep only a window resident.
    auto bytes = quelmar::FileBytes::from_fd(fd->release());
    if (!bytes.has_value()) {
        // A failure while reading the mapped bytes gets its own text; otherwise the open or map
        // failed, and its errno text is appended.
        if (bytes.error().reading) throw lk::Error("cannot read problem file " + path);
        throw lk::Error("cannot open problem file " + path + ": " +
                        std::strerror(bytes.error().code));
    }
    auto parsed = quelmar::parse_tsplib(bytes->view(), bytes->progress());
    // Drops the mapping as soon as parsing ends, so the file's bytes are not held while the
    // Problem is built.
    bytes = quelmar::FileBytes();
    if (!parsed.has_value()) throw lk::Error(parsed.error().message());
    lk::Problem problem(std::move(parsed.value().metric));
    // Taken before the move below, which empties `problem`.
    const uint64_t fingerprint = problem.fingerprint();
    return LoadedProblem{std::move(problem), fingerprint};
}

}  // namespace

LoadedProblem load_problem(const std::string& path) {
    return load_opened(quelmar::open_input_file(path), path);
}

LoadedProblem load_problem_at(int dir_fd, const std::string& name, const std::string& shown) {
    return load_opened(quelmar::open_owned_file_at(dir_fd, name), shown);
}

LoadedProblem loaded_problem(const quelmar::Metric& metric) {
    lk::Problem problem = lk::Problem::from_metric(metric);
    const uint64_t fingerprint = problem.fingerprint();
    return LoadedProblem{std::move(problem), fingerprint};
}

}  // namespace lkh_shim
