#include "protocol/request_problem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "metric/distance.h"
#include "util/checked.h"
#include "util/numbers.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/process_cleanup.h"

namespace quelmar {
namespace {

NameCounter g_request_file_counter;

ProtocolError problem_error(std::string field, std::string message) {
    return ProtocolError::invalid_input(std::move(message), std::move(field));
}

ProtocolError file_error(std::string message) {
    return ProtocolError::make(ErrorCode::InitializationFailure, std::move(message));
}

std::string dimension_message(size_t n) {
    return "TSP dimension must be at least 3, got " + std::to_string(n);
}

std::string index_path(std::string_view base, size_t i) {
    return std::string(base) + "[" + std::to_string(i) + "]";
}

std::string index_path(std::string_view base, size_t i, size_t j) {
    return index_path(base, i) + "[" + std::to_string(j) + "]";
}

void append_header(std::string& out, uint64_t dimension, std::string_view type) {
    out += "NAME: quelmar_json_request\nTYPE: TSP\nDIMENSION: ";
    out += std::to_string(dimension);
    out += "\nEDGE_WEIGHT_TYPE: ";
    out += type;
    out += '\n';
}

// The text is produced in pieces of about this many bytes, each handed on
// before the next is made, so a large problem is never held as text whole.
constexpr size_t kTextPiece = size_t{1} << 20;

// Receives the text piece by piece; a failure stops the writing.
using TextSink = std::function<Result<void, std::string>(std::string_view piece)>;

Result<void, std::string> flush_if_full(std::string& piece, const TextSink& sink) {
    if (piece.size() < kTextPiece) return {};
    TRY(sink(piece));
    piece.clear();
    return {};
}

template <size_t D>
Result<void, ProtocolError> check_points(const std::vector<std::array<double, D>>& points) {
    const size_t n = points.size();
    if (n < 3) return make_unexpected(problem_error("problem", dimension_message(n)));
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < D; ++j) {
            if (!std::isfinite(points[i][j])) {
                return make_unexpected(
                    problem_error(index_path("problem.points", i, j), "must be finite"));
            }
        }
    }
    return {};
}

template <size_t D>
Result<void, std::string> points_text(const std::vector<std::array<double, D>>& points,
                                      std::string_view type, const TextSink& sink) {
    const size_t n = points.size();
    std::string out;
    out.reserve(kTextPiece + 1024);
    append_header(out, n, type);
    out += "SCALE: ";
    out += std::to_string(kRequestCoordinateScale);
    out += "\nNODE_COORD_SECTION\n";
    for (size_t i = 0; i < n; ++i) {
        out += std::to_string(i + 1);
        for (size_t j = 0; j < D; ++j) {
            out += ' ';
            append_fixed17(out, points[i][j]);
        }
        out += '\n';
        TRY(flush_if_full(out, sink));
    }
    out += "EOF\n";
    return sink(out);
}

Result<void, ProtocolError> check_explicit(const ProblemRequest::Explicit& problem) {
    const auto& costs = problem.costs;
    const size_t n = costs.size();
    if (n < 3) return make_unexpected(problem_error("problem", dimension_message(n)));
    if (problem.scale < 1 || problem.scale > kMaxRequestCost) {
        return make_unexpected(problem_error("problem.scale", "must be between 1 and 2147483647"));
    }
    for (size_t i = 0; i < n; ++i) {
        if (costs[i].size() != n) {
            return make_unexpected(problem_error(
                index_path("problem.costs", i), "expected " + std::to_string(n) + " entries, got " +
                                                    std::to_string(costs[i].size())));
        }
    }
    // The scale is at most 2^31 - 1, so it is exact as a double.
    const auto scale = static_cast<double>(problem.scale);
    const auto limit = static_cast<double>(kMaxRequestCost);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const double x = costs[i][j];
            auto fail = [&](std::string message) {
                return make_unexpected(
                    problem_error(index_path("problem.costs", i, j), std::move(message)));
            };
            if (!std::isfinite(x) || x < 0.0) return fail("must be a finite non-negative number");
            // Compared before rounding: 2147483647.5 must fail.
            if (x * scale > limit) return fail("scaled edge cost must not exceed 2147483647");
            // std::round rounds halves away from zero. Kept as doubles: the
            // reverse entry is unchecked yet and may be anything.
            const double r = std::round(x * scale);
            if (j == i) {
                if (r != 0.0) {
                    return fail("diagonal entries must round to zero at the requested scale");
                }
            } else if (j > i) {
                const double reverse = costs[j][i];
                if (r != std::round(reverse * scale)) {
                    return fail("matrix must be symmetric after scaling; reverse entry is " +
                                format_f64_plain(reverse));
                }
            }
        }
    }
    return {};
}

Result<void, std::string> explicit_text(const ProblemRequest::Explicit& problem,
                                        const TextSink& sink) {
    const auto& costs = problem.costs;
    const size_t n = costs.size();
    std::string out;
    out.reserve(kTextPiece + 1024);
    explicit_header(out, n, problem.scale);
    push_full_matrix_header(out);
    for (size_t i = 0; i < n; ++i) {
        const auto row = costs[i];
        for (size_t j = 0; j < n; ++j) {
            if (j > 0) out += ' ';
            append_fixed17(out, row[j]);
            TRY(flush_if_full(out, sink));
        }
        out += '\n';
    }
    out += "EOF\n";
    return sink(out);
}

Result<void, ProtocolError> check_problem(const ProblemRequest& problem) {
    if (const auto* p = std::get_if<ProblemRequest::Exact2d>(&problem.value)) {
        return check_points(p->points);
    }
    if (const auto* p = std::get_if<ProblemRequest::Exact3d>(&problem.value)) {
        return check_points(p->points);
    }
    return check_explicit(std::get<ProblemRequest::Explicit>(problem.value));
}

// The text of a checked problem, piece by piece.
Result<void, std::string> problem_text(const ProblemRequest& problem, const TextSink& sink) {
    if (const auto* p = std::get_if<ProblemRequest::Exact2d>(&problem.value)) {
        return points_text(p->points, "EXACT_2D", sink);
    }
    if (const auto* p = std::get_if<ProblemRequest::Exact3d>(&problem.value)) {
        return points_text(p->points, "EXACT_3D", sink);
    }
    return explicit_text(std::get<ProblemRequest::Explicit>(problem.value), sink);
}

// "{system message} (os error {code})".
std::string io_error_text(int err) { return os_error_text(err); }

// write_all_fd with the failure as text; a write of nothing is a failure
// of its own.
Result<void, std::string> write_all(int fd, std::string_view text) {
    auto written = write_all_fd(fd, text);
    if (written.has_value()) return {};
    if (written.error().wrote_nothing)
        return make_unexpected(std::string("failed to write whole buffer"));
    return make_unexpected(io_error_text(written.error().code));
}

}  // namespace

TempProblemFile& TempProblemFile::operator=(TempProblemFile&& other) noexcept {
    if (this != &other) {
        drop();
        held_ = std::move(other.held_);
    }
    return *this;
}

std::filesystem::path TempProblemFile::path() const {
    return held_ ? held_->name() : std::filesystem::path();
}

std::optional<std::filesystem::path> TempProblemFile::companion() const {
    std::filesystem::path name = held_ ? held_->companion_name() : std::filesystem::path();
    if (name.empty()) return std::nullopt;
    return name;
}

void TempProblemFile::drop() noexcept {
    // The solve may have removed the names (and what belongs to them)
    // already: each goes once, and only while it is still ours.
    held_.reset();
}

void explicit_header(std::string& out, uint64_t dimension, int64_t scale) {
    append_header(out, dimension, "EXPLICIT");
    out += "SCALE: ";
    out += std::to_string(scale);
    out += '\n';
}

void push_full_matrix_header(std::string& out) {
    out += "EDGE_WEIGHT_FORMAT: FULL_MATRIX\nEDGE_WEIGHT_SECTION\n";
}

void append_fixed17(std::string& out, double value) {
    // The largest finite double has 309 integer digits.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 17);
    out.append(buf, res.ptr);
}

namespace {

ProtocolError answer_error(std::string message) {
    return ProtocolError::make(ErrorCode::SearchFailure, std::move(message));
}

// A value as the reader gets it from the file. From 0.1 up, 17 decimals are
// at least 17 significant digits, which give every double back; below, they
// may not, and the value is written and read as the file has it.
class AsRead {
 public:
    double operator()(double value) {
        if (!(std::fabs(value) < 0.1) || value == 0.0) return value;
        text_.clear();
        append_fixed17(text_, value);
        return parse_f64(text_).value_or(value);
    }

 private:
    std::string text_;  // reused: no allocation per value
};

Result<void, ProtocolError> check_permutation(std::span<const uint64_t> route, uint64_t n) {
    if (route.size() != n) {
        return make_unexpected(answer_error("route has " + std::to_string(route.size()) +
                                            " entries for a " + std::to_string(n) +
                                            "-node request"));
    }
    std::vector<bool> seen(n, false);
    for (size_t k = 0; k < route.size(); ++k) {
        const uint64_t node = route[k];
        if (node >= n) {
            return make_unexpected(answer_error("route entry " + std::to_string(k) + " is node " +
                                                std::to_string(node) + ", outside 0.." +
                                                std::to_string(n - 1)));
        }
        if (seen[node]) {
            return make_unexpected(
                answer_error("route visits node " + std::to_string(node) + " twice"));
        }
        seen[node] = true;
    }
    return {};
}

// The cost of the closed tour, edges in the order the tour's own cost takes
// them: (r[0], r[1]), ..., (r[n-2], r[n-1]), then (r[n-1], r[0]). `node`
// gives what an edge's cost needs of a node, once per node.
template <class Node, class EdgeCost>
Result<int64_t, ProtocolError> closed_tour_cost(std::span<const uint64_t> route, const Node& node,
                                                const EdgeCost& edge_cost) {
    if (route.empty()) return int64_t{0};
    const auto first = node(route[0]);
    auto from = first;
    int64_t sum = 0;
    for (size_t k = 0; k < route.size(); ++k) {
        const auto to = k + 1 == route.size() ? first : node(route[k + 1]);
        const auto next = checked_add(sum, edge_cost(from, to));
        if (!next) {
            return make_unexpected(
                answer_error("the request's route cost overflows the signed 64-bit range"));
        }
        sum = *next;
        from = to;
    }
    return sum;
}

Result<int64_t, ProtocolError> request_route_cost(const ProblemRequest& problem,
                                                  std::span<const uint64_t> route) {
    constexpr auto kScale = static_cast<double>(kRequestCoordinateScale);
    AsRead as_read;
    if (const auto* p = std::get_if<ProblemRequest::Exact2d>(&problem.value)) {
        return closed_tour_cost(
            route,
            [&](uint64_t i) {
                return Point2d{as_read(p->points[i][0]), as_read(p->points[i][1])};
            },
            [&](const Point2d& a, const Point2d& b) { return euclidean_2d_cost(a, b, kScale); });
    }
    if (const auto* p = std::get_if<ProblemRequest::Exact3d>(&problem.value)) {
        return closed_tour_cost(
            route,
            [&](uint64_t i) {
                const auto& v = p->points[i];
                return Point3d{as_read(v[0]), as_read(v[1]), as_read(v[2])};
            },
            [&](const Point3d& a, const Point3d& b) { return euclidean_3d_cost(a, b, kScale); });
    }
    const auto& m = std::get<ProblemRequest::Explicit>(problem.value);
    const auto scale = static_cast<double>(m.scale);
    // The reader's rule for a weight: the value times the scale, rounded half
    // away from zero. A node's own entry is no edge (the metric's 0).
    return closed_tour_cost(
        route, [](uint64_t i) { return i; },
        [&](uint64_t a, uint64_t b) {
            return a == b ? 0 : sat_f64_to_i64(std::round(as_read(m.costs[a][b]) * scale));
        });
}

uint64_t request_dimension(const ProblemRequest& problem) {
    if (const auto* p = std::get_if<ProblemRequest::Exact2d>(&problem.value)) {
        return p->points.size();
    }
    if (const auto* p = std::get_if<ProblemRequest::Exact3d>(&problem.value)) {
        return p->points.size();
    }
    return std::get<ProblemRequest::Explicit>(problem.value).costs.size();
}

}  // namespace

Result<void, ProtocolError> check_route_against_request(const ProblemRequest& problem,
                                                        std::span<const uint64_t> route,
                                                        int64_t cost_scaled) {
    TRY(check_permutation(route, request_dimension(problem)));
    TRY_ASSIGN(const int64_t cost, request_route_cost(problem, route));
    if (cost != cost_scaled) {
        return make_unexpected(answer_error("cost_scaled " + std::to_string(cost_scaled) +
                                            " differs from the request's route cost " +
                                            std::to_string(cost)));
    }
    return {};
}

Result<std::string, ProtocolError> request_problem_text(const ProblemRequest& problem) {
    TRY(check_problem(problem));
    std::string text;
    auto made = problem_text(problem, [&](std::string_view piece) -> Result<void, std::string> {
        text.append(piece);
        return {};
    });
    (void)made;  // appending to a string cannot fail
    return text;
}

uint64_t peek_request_file_counter() { return g_request_file_counter.peek(); }

namespace {

// Creates the file (up to 32 names) and writes its content with `write_body`;
// a failed write deletes the file.
Result<TempProblemFile, ProtocolError> write_temp_file_with(
    const std::function<Result<void, std::string>(int fd)>& write_body,
    const std::filesystem::path& directory) {
    const UniqueFd dir = open_directory(directory);
    if (!dir.valid()) {
        return make_unexpected(
            file_error("unable to create temporary problem: " + io_error_text(errno)));
    }
    const std::string pid = std::to_string(static_cast<long long>(::getpid()));
    bool taken = false;
    for (uint32_t attempt = 0; attempt < kMaxTempFileAttempts; ++attempt) {
        const bool guessable = !taken;
        const std::string stem =
            "quelmar_tsp_request_" + pid + "_" +
            std::to_string(g_request_file_counter.next(std::exchange(taken, false)));
        const std::string name = stem + ".tsp";
        std::filesystem::path path = directory / name;
        const std::filesystem::path companion = directory / (stem + ".lkc");
        // Exclusive creation defeats links planted under a predictable name;
        // 0600 keeps other users from reading the problem.
        UniqueFd fd;
        UniqueFd held_companion;
        int err = 0;
        {
            CleanupHold hold;
            auto created = create_exclusive_at(dir.get(), name);
            if (!created.has_value()) {
                err = created.error().code;
            } else {
                fd = std::move(created).value();
                const FileId id = file_id_of(fd.get());
                auto made = make_private_directory_at(dir.get(), stem + ".lkc");
                if (!made.has_value() && made.error().code == EEXIST && guessable) {
                    // Something stands under the companion's name: a leftover
                    // or a plant. The name counts as taken.
                    (void)remove_if_same_at(dir.get(), name, id, false);
                    fd.reset();
                    err = EEXIST;
                } else {
                    (void)register_temp_path(hold, path, TempPathKind::File, id);
                    if (made.has_value() &&
                        register_temp_path(hold, companion, TempPathKind::OwnedDirectory, made->id,
                                           path, made->fd.get())) {
                        held_companion = std::move(made->fd);
                    } else {
                        if (made.has_value()) {
                            // Not registered, so removed here: still empty.
                            (void)remove_if_same_at(dir.get(), stem + ".lkc", made->id, true);
                        }
                        // Taken at a name nobody could foresee, or not to be
                        // made at all: the solve goes on without shared
                        // preprocessing (its workers trust only a private
                        // directory of ours there).
                    }
                }
            }
        }
        if (!fd.valid()) {
            if (err == EEXIST) {
                taken = true;
                continue;
            }
            return make_unexpected(
                file_error("unable to create temporary problem: " + io_error_text(err)));
        }
        // Held for reading, open before the writing descriptor closes: the
        // solve and its workers read what was written here, not whatever
        // stands under the name by then.
        UniqueFd held(::openat(AT_FDCWD, descriptor_path(fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
        if (!held.valid()) {
            err = errno;
            // Closed before the removal, which needs descriptors of its own.
            fd.reset();
            held_companion.reset();
            HeldProblem(UniqueFd(), UniqueFd(), path).close_and_remove();
            return make_unexpected(
                file_error("unable to create temporary problem: " + io_error_text(err)));
        }
        TempProblemFile file(
            std::make_unique<HeldProblem>(std::move(held), std::move(held_companion), path));
        auto written = write_body(fd.get());
        if (const int closed = close_written(std::move(fd)); closed != 0 && written.has_value()) {
            written = make_unexpected(io_error_text(closed));
        }
        if (!written.has_value()) {
            file.drop();
            return make_unexpected(
                file_error("unable to write temporary problem: " + written.error()));
        }
        return file;
    }
    return make_unexpected(file_error("unable to allocate a unique temporary problem file"));
}

}  // namespace

Result<TempProblemFile, ProtocolError> write_temp_problem_file(
    std::string_view text, const std::filesystem::path& directory) {
    return write_temp_file_with([&](int fd) { return write_all(fd, text); }, directory);
}

Result<TempProblemFile, ProtocolError> write_request_problem(const ProblemRequest& problem) {
    TRY(check_problem(problem));
    auto directory = safe_temp_directory();
    if (!directory.has_value()) {
        return make_unexpected(
            file_error("unable to create temporary problem: " + directory.error()));
    }
    return write_temp_file_with(
        [&](int fd) {
            return problem_text(problem,
                                [fd](std::string_view piece) { return write_all(fd, piece); });
        },
        *directory);
}

}  // namespace quelmar
