/*
 * Sets up the temporary LKH directory of one in-process LKH instance and picks the PRECISION it
 * runs with. LkhFiles::create first chooses the precision from an upper bound of the problem's
 * edge costs. It then takes either a directory handed over by another process or a freshly made
 * private one, copies the problem into it as problem.tsp and writes bridge.par, all through the
 * directory descriptor. The made_ bits record which files this process created, so remove()
 * deletes only those in a handed directory; otherwise it has the clean-up registry remove the
 * whole directory.
 */
#include "lkh_bridge/lkh_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "lkh_bridge/bridge_errors.h"
#include "settings/lkh_option_fields.h"
#include "tsplib/tsplib.h"
#include "util/checked.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/process_cleanup.h"

namespace quelmar {

namespace {

// Upper bound of any scaled edge cost; nullopt for an empty matrix.
std::optional<int64_t> edge_cost_bound(const Metric& metric) {
    // Spread of one coordinate over the points, max minus min, and 0 for no points; for x values
    // {1, 4, -2} it is 6.
    auto span = [](auto begin, auto end, auto coordinate) {
        if (begin == end) return 0.0;
        auto [lo, hi] = std::minmax_element(begin, end, [&](const auto& a, const auto& b) {
            return coordinate(a) < coordinate(b);
        });
        return coordinate(*hi) - coordinate(*lo);
    };
    const auto scale = static_cast<double>(metric.scale());
    switch (metric.kind()) {
        case Metric::Kind::Euclidean2d: {
            const auto& p = metric.points_2d();
            double dx = span(p.begin(), p.end(), [](const Point2d& q) { return q.x; });
            double dy = span(p.begin(), p.end(), [](const Point2d& q) { return q.y; });
            // Any two points lie within the bounding box, so its diagonal bounds every distance;
            // +0.5 rounds, e.g. dx 3, dy 4, scale 10 gives 50.5, so 50.
            return sat_f64_to_i64(std::sqrt(dx * dx + dy * dy) * scale + 0.5);
        }
        case Metric::Kind::Euclidean3d: {
            const auto& p = metric.points_3d();
            double dx = span(p.begin(), p.end(), [](const Point3d& q) { return q.x; });
            double dy = span(p.begin(), p.end(), [](const Point3d& q) { return q.y; });
            double dz = span(p.begin(), p.end(), [](const Point3d& q) { return q.z; });
            return sat_f64_to_i64(std::sqrt(dx * dx + dy * dy + dz * dz) * scale + 0.5);
        }
        case Metric::Kind::ExplicitMatrix: {
            const auto& w = metric.weights();
            // An empty matrix gives no bound, so the caller keeps the full limit as the largest
            // safe precision.
            if (w.empty()) return std::nullopt;
            return *std::max_element(w.begin(), w.end());
        }
    }
    // Reached only for a kind value outside the cases listed above.
    return std::nullopt;
}

}  // namespace

Result<uint64_t, TspError> choose_lkh_precision_for(const Metric& metric,
                                                    std::optional<uint64_t> requested) {
    std::optional<int64_t> bound = edge_cost_bound(metric);
    // Stays at the limit when there is no bound or the bound is 0, since nothing could then
    // overflow.
    uint64_t largest_safe = kLkhCostLimit;
    if (bound) {
        if (*bound > static_cast<int64_t>(kLkhCostLimit)) {
            return make_unexpected(lkh_bridge_error(
                "maximum edge-cost upper bound " + std::to_string(*bound) +
                " exceeds LKH's 32-bit edge-cost range " + std::to_string(kLkhCostLimit)));
        }
        // Integer division: a bound of 50000 gives 42949, so the default is min(42949, 100) = 100;
        // a bound of 100000000 gives 21, and the default drops to 21.
        if (*bound > 0) largest_safe = kLkhCostLimit / static_cast<uint64_t>(*bound);
    }
    // A requested value is used as it is and only checked below; the default is the minimum and so
    // always passes the safety check.
    uint64_t precision = requested.value_or(std::min(largest_safe, kDefaultLkhPrecision));
    if (precision < 1 || precision > kLkhCostLimit) {
        return make_unexpected(
            lkh_bridge_error("LKH PRECISION must be in 1..=" + std::to_string(kLkhCostLimit) +
                             ", got " + std::to_string(precision)));
    }
    // Only a requested precision can land here, e.g. 100 against a bound of 100000000, whose
    // largest safe value is 21.
    if (precision > largest_safe) {
        return make_unexpected(lkh_bridge_error(
            "LKH PRECISION " + std::to_string(precision) +
            " is unsafe for maximum edge-cost upper bound " + std::to_string(bound.value_or(0)) +
            "; the largest safe value is " + std::to_string(largest_safe)));
    }
    return precision;
}

Result<uint64_t, TspError> choose_lkh_precision(const std::filesystem::path& problem_path,
                                                std::optional<uint64_t> requested) {
    // The whole file is read and parsed so the bound comes from the same metric that
    // choose_lkh_precision_for uses.
    auto bytes = read_input_file(problem_path);
    if (!bytes.has_value()) return make_unexpected(io_error_from_errno(bytes.error().code));
    TRY_ASSIGN(TsplibProblem problem, parse_tsplib(bytes->view(), bytes->progress()));
    return choose_lkh_precision_for(problem.metric, requested);
}

namespace {

// bridge.par's line order, which puts RUNS after PRECISION (the command line
// has it before MAX_CANDIDATES).
constexpr std::array<LkhOptionMember, kLkhOptionFields.size()> kBridgeOrder = {
    &LkhOptions::candidate_set_type,
    &LkhOptions::move_type,
    &LkhOptions::patching_c,
    &LkhOptions::patching_a,
    &LkhOptions::max_candidates,
    &LkhOptions::max_trials,
    &LkhOptions::initial_period,
    &LkhOptions::popmusic_solutions,
    &LkhOptions::max_breadth,
    &LkhOptions::gain23,
    &LkhOptions::restricted_search,
    &LkhOptions::precision,
    &LkhOptions::runs,
    &LkhOptions::seed,
};

// Every field exactly once.
static_assert(std::ranges::all_of(kLkhOptionFields, [](const LkhOptionField& field) {
    // Both arrays have the same size, so each field appearing exactly once means every entry of
    // kBridgeOrder matches a field. This is what makes the later find_lkh_option_field lookup safe
    // to dereference.
    return std::ranges::count(kBridgeOrder, field.member) == 1;
}));

}  // namespace

std::string bridge_parameter_text(const std::filesystem::path& problem_file,
                                  const LkhOptions& options, uint64_t precision) {
    // What LKH is given: the chosen precision and a seed in its 32-bit range.
    LkhOptions given = options;
    given.precision = precision;
    // A seed of 0 becomes 1, and anything above 2^32 - 1 is cut to 4294967295.
    given.seed = std::clamp<uint64_t>(options.seed, 1, 4294967295ULL);
    std::string text;
    auto line = [&](std::string_view key, std::string_view value) {
        text.append(key).append(" = ").append(value).push_back('\n');
    };
    // The path goes in byte for byte: LKH must open exactly this file.
    line("PROBLEM_FILE", problem_file.string());
    for (const LkhOptionMember& member : kBridgeOrder) {
        const LkhOptionField& field = *find_lkh_option_field(member);
        visit_lkh_option(field, given, [&](const auto& value) {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, CandidateSetType>) {
                line(field.lkh_key, candidate_set_type_name(value));
            } else if constexpr (std::is_same_v<T, bool>) {
                line(field.lkh_key, value ? "YES" : "NO");
            } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
                // An absent optional writes no line at all, rather than a 0.
                if (value) line(field.lkh_key, std::to_string(*value));
            } else {
                static_assert(std::is_same_v<T, uint64_t>);
                line(field.lkh_key, std::to_string(value));
            }
        });
    }
    // Written last, after every option line.
    line("TRACE_LEVEL", "0");
    return text;
}

LkhFiles::LkhFiles(std::filesystem::path directory, UniqueFd descriptor, bool handed)
    : directory_(std::move(directory)),
      problem_file_(directory_ / "problem.tsp"),
      parameter_file_(directory_ / "bridge.par"),
      descriptor_(std::move(descriptor)),
      handed_(handed) {}

// The source's made_ is cleared so it no longer claims the files it created.
LkhFiles::LkhFiles(LkhFiles&& other) noexcept
    : directory_(std::move(other.directory_)),
      problem_file_(std::move(other.problem_file_)),
      parameter_file_(std::move(other.parameter_file_)),
      descriptor_(std::move(other.descriptor_)),
      handed_(other.handed_),
      made_(std::exchange(other.made_, 0)) {}

LkhFiles& LkhFiles::operator=(LkhFiles&& other) noexcept {
    if (this != &other) {
        // The target's own files go first; otherwise they would be left behind when its fields are
        // overwritten.
        remove();
        directory_ = std::move(other.directory_);
        problem_file_ = std::move(other.problem_file_);
        parameter_file_ = std::move(other.parameter_file_);
        descriptor_ = std::move(other.descriptor_);
        handed_ = other.handed_;
        made_ = std::exchange(other.made_, 0);
    }
    return *this;
}

LkhFiles::~LkhFiles() { remove(); }

namespace {

// What an LKH directory holds, newest first; bit i of LkhFiles::made_
// stands for name i.
constexpr const char* kLkhFileNames[] = {"bridge.par", "problem.tsp"};
constexpr uint8_t kMadeParameters = 1;
constexpr uint8_t kMadeProblem = 2;

}  // namespace

void LkhFiles::remove() noexcept {
    // After a removal the descriptor is invalid, which is what makes a second call do nothing.
    if (!descriptor_.valid()) return;
    if (handed_) {
        // Only what this process made there: a name that was taken already
        // is its maker's.
        for (size_t i = 0; i < std::size(kLkhFileNames); ++i) {
            // Bit i belongs to kLkhFileNames[i]: bit 0 (kMadeParameters) is bridge.par, and bit 1
            // (kMadeProblem) is problem.tsp.
            if ((made_ & (1U << i)) != 0) (void)::unlinkat(descriptor_.get(), kLkhFileNames[i], 0);
        }
        made_ = 0;
        descriptor_.reset();
        return;
    }
    // The registry empties it through its own descriptor, wherever the
    // directory stands now; its name goes only while it is still this one.
    descriptor_.reset();
    CleanupHold hold;
    (void)remove_temp_path(hold, directory_);
}

namespace {

NameCounter g_directory_counter;

}  // namespace

Result<LkhDirectory, TspError> make_lkh_directory() {
    auto safe_base = safe_temp_directory();
    if (!safe_base.has_value()) return make_unexpected(io_error_message(safe_base.error()));
    const std::filesystem::path base = *safe_base;
    const UniqueFd base_fd = open_directory(base);
    if (!base_fd.valid()) return make_unexpected(io_error_from_errno(errno));

    const std::string prefix = "quelmar_lkh_" + std::to_string(::getpid()) + "_";
    bool taken = false;
    for (int attempt = 0; attempt < kLkhDirectoryAttempts; ++attempt) {
        // Passing `taken` tells the counter that the previous name already existed.
        const std::string name = prefix + std::to_string(g_directory_counter.next(taken));
        Result<PrivateDirectory, OsError> made = make_unexpected(OsError{});
        {
            CleanupHold hold;
            made = make_private_directory_at(base_fd.get(), name);
            // If registration fails, the directory is still empty and unregistered, so it is
            // removed here. The check is by its id, so a directory put in its place is left alone.
            if (made.has_value() &&
                !register_temp_path(hold, base / name, TempPathKind::OwnedDirectory, made->id, {},
                                    made->fd.get())) {
                // Not registered, so removed here (still empty), with the real error.
                const int code = errno;
                made->fd.reset();
                (void)remove_if_same_at(base_fd.get(), name, made->id, true);
                return make_unexpected(io_error_from_errno(code));
            }
        }
        if (made.has_value()) return LkhDirectory{base / name, std::move(made).value()};
        // Any error other than a taken name stops at once. EEXIST moves on to the next name, and
        // after kLkhDirectoryAttempts taken names EEXIST is returned.
        if (made.error().code != EEXIST)
            return make_unexpected(io_error_from_errno(made.error().code));
        taken = true;
    }
    return make_unexpected(io_error_from_errno(EEXIST));
}

Result<LkhFiles::Created, TspError> LkhFiles::create(int problem_fd, const Metric& metric,
                                                     const LkhOptions& options, UniqueFd handed) {
    // The precision is checked before any directory exists, so an unusable problem leaves nothing
    // to clean up.
    TRY_ASSIGN(uint64_t precision, choose_lkh_precision_for(metric, options.precision));

    std::optional<LkhFiles> files;
    // A handed directory is reached through a path built from its descriptor. The true flag limits
    // removal to the files made here.
    if (handed.valid()) {
        const std::filesystem::path shown = descriptor_path(handed.get());
        files.emplace(LkhFiles(shown, std::move(handed), true));
    } else {
        TRY_ASSIGN(LkhDirectory made, make_lkh_directory());
        files.emplace(LkhFiles(std::move(made.path), std::move(made.directory.fd), false));
    }

    const int dir = files->descriptor_.get();
    auto copied =
        create_file_at(dir, "problem.tsp", [&](int fd) { return copy_fd(problem_fd, fd); });
    if (!copied.has_value()) return make_unexpected(io_error_from_errno(copied.error().code));
    // Each bit is set only after its file was written. An early return then destroys `files`,
    // whose remove() deletes just what exists, for example problem.tsp when bridge.par fails.
    files->made_ |= kMadeProblem;
    // PROBLEM_FILE is directory_/problem.tsp; for a handed directory that is the
    // descriptor-derived path.
    const std::string text = bridge_parameter_text(files->problem_file_, options, precision);
    auto written =
        create_file_at(dir, "bridge.par", [&](int fd) { return write_all_fd(fd, text); });
    if (!written.has_value()) return make_unexpected(io_error_from_errno(written.error().code));
    files->made_ |= kMadeParameters;
    return Created{std::move(*files), precision};
}

}  // namespace quelmar
