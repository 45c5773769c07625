/*
 * Drives LKH through its C shim for one solve, either in this process or through a pool of
 * workers. initialize_local writes the LKH files, initializes LKH and removes the files once LKH
 * holds the problem. make_remote instead takes a cached artifact, seed tours and a pool.
 * candidate_artifact, seed_tour and polish then serve callers from those caches, the pool or local
 * LKH. Seed and polish results are rebuilt as Tour values against the metric, and the rebuilt cost
 * must match the cost LKH reports. Each shim call here is made while holding lkh_process_lock.
 */
#include "lkh_bridge/lkh_backend.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "lkh_bridge/bridge_errors.h"
#include "lkh_bridge/candidate_export.h"
#include "lkh_shim/lkh_bridge.h"
#include "util/checked.h"
#include "util/text.h"

namespace quelmar {

namespace {

// The largest value that fits the shim's int32 parameters.
constexpr uint64_t kInt32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

using MessageBuffer = std::array<char, kLkhMessageBufferSize>;

// LKH's limits are seconds; ours are milliseconds, 0 meaning none (0.0 is also
// "none" to the shim).
double limit_seconds(uint64_t time_limit_ms) { return static_cast<double>(time_limit_ms) / 1000.0; }

// For example, 2147483647 passes, while 2147483648 yields the 32-bit range error naming item.
Result<int32_t, TspError> fit_int32(std::string_view item, uint64_t value) {
    if (value > kInt32Max) return make_unexpected(lkh_int32_range_error(item, value));
    return static_cast<int32_t>(value);
}

}  // namespace

LkhSetupClaim::LkhSetupClaim(int companion) {
    // A negative companion skips the claim entirely; the claim counts as held only when the shim
    // returns 1.
    if (companion < 0) return;
    std::lock_guard<std::mutex> lock(lkh_process_lock());
    held_ = lkh_bridge_claim_setup(companion) == 1;
}

void LkhSetupClaim::release() noexcept {
    if (!held_) return;
    // Cleared before calling the shim, so a second release returns early.
    held_ = false;
    std::lock_guard<std::mutex> lock(lkh_process_lock());
    lkh_bridge_release_setup_claim();
}

std::mutex& lkh_process_lock() {
    // A function-local static: one mutex for the whole process, created on first use and shared by
    // every shim call in this file.
    static std::mutex lock;
    return lock;
}

TspError lkh_status_error(std::string_view operation, int32_t status,
                          std::span<const char> message) {
    // The message is cut at its first NUL and repaired to valid UTF-8, and the trimmed text is
    // appended only when it is non-empty. Status 3 with an empty message gives "LKH polish failed
    // with status 3".
    std::string_view raw(message.data(), message.size());
    raw = raw.substr(0, raw.find('\0'));
    std::string text = to_valid_utf8(raw);
    std::string reason =
        "LKH " + std::string(operation) + " failed with status " + std::to_string(status);
    std::string_view trimmed = trim(text);
    if (!trimmed.empty()) reason.append(": ").append(trimmed);
    return lkh_bridge_error(std::move(reason));
}

Result<std::vector<uint64_t>, TspError> lkh_ids_to_order(std::span<const int32_t> ids) {
    std::vector<uint64_t> order;
    order.reserve(ids.size());
    for (int32_t id : ids) {
        // Ids are taken as node indices unchanged; only negative ids are rejected here.
        if (id < 0) {
            return make_unexpected(
                lkh_bridge_error("LKH returned invalid node id " + std::to_string(id)));
        }
        order.push_back(static_cast<uint64_t>(id));
    }
    return order;
}

Result<void, TspError> check_seed_cost(const Tour& tour, int64_t lkh_cost) {
    if (tour.cost() != lkh_cost) {
        return make_unexpected(lkh_cost_disagreement_error("seed", tour.cost(), lkh_cost));
    }
    return {};
}

Result<std::unique_ptr<LkhBackend>, TspError> LkhBackend::initialize_local(
    int problem_fd, const Metric& metric, const LkhOptions& options, int companion,
    UniqueFd lkh_directory) {
    TRY_ASSIGN(LkhFiles::Created created,
               LkhFiles::create(problem_fd, metric, options, std::move(lkh_directory)));
    // From here on a failure drops `created`, which removes the files.
    const std::string parameter_path = created.files.parameter_file().string();
    // c_str would end the path at an interior NUL, so the shim would see a different path; such a
    // path is refused instead.
    if (parameter_path.find('\0') != std::string::npos) {
        return make_unexpected(
            lkh_bridge_error("temporary LKH parameter path contains an interior NUL"));
    }
    int32_t dimension = 0;
    {
        std::lock_guard<std::mutex> lock(lkh_process_lock());
        MessageBuffer message{};
        // The buffer size goes to the shim so that it knows how much message text it may write.
        const auto length = static_cast<int32_t>(message.size());
        // Every process of a solve sets LKH up for the same problem: the
        // first to finish the ascent for a set of options leaves its result
        // in the companion directory for the others. LKH's problem file is a
        // copy of the problem: the metric read from it spares a second reading.
        const int32_t status =
            lkh_bridge_initialize_in(created.files.descriptor(), parameter_path.c_str(), companion,
                                     &metric, &dimension, message.data(), length);
        if (status != 0) return make_unexpected(lkh_status_error("initialize", status, message));
        // LKH has already initialized successfully at this point, so each rejection resets it
        // before returning. A dimension of 2, for example, gives dimension_too_small(2).
        if (dimension < 0) {
            lkh_bridge_reset();
            return make_unexpected(lkh_bridge_error("LKH returned an invalid dimension"));
        }
        if (dimension < 3) {
            lkh_bridge_reset();
            return make_unexpected(TspError::dimension_too_small(static_cast<uint64_t>(dimension)));
        }
    }
    // Created only after LKH has accepted the problem, so the reset in the destructor follows a
    // successful initialize.
    std::unique_ptr<LkhBackend> backend(new LkhBackend());
    // LKH holds the problem in memory now: nothing needs the files any more.
    created.files.remove();
    // dimension is at least 3 here, so the cast is exact.
    backend->dimension_ = static_cast<uint64_t>(dimension);
    backend->precision_ = created.precision;
    backend->seed_runs_ = options.runs;
    backend->is_local_ = true;
    backend->candidate_set_type_ = options.candidate_set_type;
    return backend;
}

// A remote backend holds no LKH state in this process. With is_local_ false, the destructor skips
// the reset, and the artifact and seed paths must rely on the caches.
std::unique_ptr<LkhBackend> LkhBackend::make_remote(RemoteBackendParts parts) {
    std::unique_ptr<LkhBackend> backend(new LkhBackend());
    backend->cached_artifact_ = std::move(parts.artifact);
    backend->seed_tours_ = std::move(parts.seed_tours);
    backend->seed_race_reports_ = std::move(parts.reports);
    // A null pool or one with no workers is dropped, leaving pool_ empty.
    backend->attach_pool(std::move(parts.pool));
    backend->dimension_ = parts.dimension;
    backend->precision_ = parts.precision;
    backend->seed_runs_ = parts.seed_runs;
    backend->is_local_ = false;
    backend->candidate_set_type_ = parts.candidate_set_type;
    return backend;
}

LkhBackend::~LkhBackend() {
    // The pool is shut down and released before the local reset; the lock is held only around the
    // shim call.
    if (pool_) {
        pool_->shutdown();
        pool_.reset();
    }
    if (is_local_) {
        std::lock_guard<std::mutex> lock(lkh_process_lock());
        lkh_bridge_reset();
    }
}

void LkhBackend::shut_down_pool() const {
    if (pool_) pool_->shutdown();
}

void LkhBackend::attach_pool(std::unique_ptr<PolishPool> pool) {
    if (pool && pool->size() > 0) pool_ = std::move(pool);
}

std::optional<std::string> LkhBackend::last_error() const {
    std::lock_guard<std::mutex> lock(last_error_mutex_);
    return last_error_;
}

void LkhBackend::record_failure(std::string text) const {
    // The counter is atomic and bumped outside the lock; only the text needs the mutex, and the
    // latest failure overwrites any earlier one.
    bridge_failures_.fetch_add(1);
    std::lock_guard<std::mutex> lock(last_error_mutex_);
    last_error_ = std::move(text);
}

Result<CandidateArtifact, TspError> LkhBackend::candidate_artifact() const {
    // A cached artifact, as given to make_remote, is returned as a copy and takes precedence over
    // a local export. A local export is labelled on each call and is not cached.
    if (cached_artifact_) return *cached_artifact_;
    if (!is_local_) {
        return make_unexpected(
            lkh_bridge_error("remote LKH backend has no cached candidate artifact"));
    }
    TRY_ASSIGN(CandidateArtifact artifact, export_local_candidates());
    label_candidate_artifact(artifact, candidate_set_type_);
    return artifact;
}

Result<CandidateArtifact, TspError> LkhBackend::export_local_candidates() const {
    // The process lock is held for the whole loop, so no other shim call runs between nodes. For
    // each node k the shim first reports the candidate count, then exports that many ids and alpha
    // values plus the Dad, with -1 meaning none. A short write is an error. Messages number nodes
    // from 1, so k = 0 is reported as node 1.
    std::lock_guard<std::mutex> lock(lkh_process_lock());
    std::vector<CandidateRow> rows;
    rows.reserve(dimension_);
    std::vector<int32_t> ids;
    std::vector<int32_t> alphas;
    for (uint64_t k = 0; k < dimension_; ++k) {
        TRY_ASSIGN(int32_t node, fit_int32("candidate node", k));
        int32_t count = lkh_bridge_candidate_count(node);
        if (count < 0) {
            return make_unexpected(
                lkh_bridge_error("LKH candidate count failed for node " + std::to_string(k + 1)));
        }
        // The buffers are reused across nodes and resized to each node's count.
        ids.assign(static_cast<size_t>(count), 0);
        alphas.assign(static_cast<size_t>(count), 0);
        int32_t dad = -1;
        int32_t written =
            lkh_bridge_export_candidates(node, &dad, ids.data(), alphas.data(), count);
        if (written != count) {
            return make_unexpected(
                lkh_bridge_error("LKH candidate export failed for node " + std::to_string(k + 1)));
        }
        CandidateRow row;
        if (dad >= 0) row.dad = static_cast<size_t>(dad);
        row.candidates.reserve(static_cast<size_t>(count));
        for (int32_t c = 0; c < count; ++c) {
            row.candidates.emplace_back(static_cast<int64_t>(ids[c]),
                                        static_cast<int64_t>(alphas[c]));
        }
        row.node = static_cast<size_t>(k);
        rows.push_back(std::move(row));
    }
    // The rows are still checked for order and self-Dad before they become an artifact.
    return validate_candidate_rows(dimension_, std::move(rows));
}

Result<Tour, TspError> LkhBackend::seed_tour(const Metric& metric, uint64_t time_limit_ms) const {
    // A cached seed, as given to make_remote, takes precedence: the first one is rebuilt against
    // the given metric and must reproduce its stored cost. Without one, a remote backend fails and
    // a local one asks LKH.
    if (metric.dimension() != dimension_) {
        return make_unexpected(metric_dimension_mismatch_error(metric.dimension(), dimension_));
    }
    // Counted even when the call later fails.
    seed_calls_.fetch_add(1);
    if (!seed_tours_.empty()) {
        const Tour& cached = seed_tours_.front();
        TRY_ASSIGN(Tour rebuilt, Tour::from_order(cached.order(), metric));
        if (rebuilt.cost() != cached.cost()) {
            return make_unexpected(
                lkh_cost_disagreement_error("cached seed", rebuilt.cost(), cached.cost()));
        }
        return rebuilt;
    }
    if (!is_local_) {
        return make_unexpected(lkh_bridge_error("remote LKH backend has no cached seed tour"));
    }
    return find_local_seed(metric, time_limit_ms);
}

Result<Tour, TspError> LkhBackend::find_local_seed(const Metric& metric,
                                                   uint64_t time_limit_ms) const {
    std::lock_guard<std::mutex> lock(lkh_process_lock());
    // Both seed_runs_ and dimension_ must fit int32; the id buffer has one slot per node.
    TRY_ASSIGN(int32_t runs, fit_int32("LKH seed runs", seed_runs_));
    TRY_ASSIGN(int32_t capacity, fit_int32("dimension", dimension_));
    std::vector<int32_t> ids(static_cast<size_t>(capacity), 0);
    int64_t cost = 0;
    MessageBuffer message{};
    int32_t status =
        lkh_bridge_find_seed(limit_seconds(time_limit_ms), runs, ids.data(), capacity, &cost,
                             message.data(), static_cast<int32_t>(message.size()));
    if (status != 0) return make_unexpected(lkh_status_error("find seed", status, message));
    TRY_ASSIGN(std::vector<uint64_t> order, lkh_ids_to_order(ids));
    TRY_ASSIGN(Tour tour, Tour::from_order(std::move(order), metric));
    // The cost LKH reports must equal the cost of the tour rebuilt from the metric.
    TRY(check_seed_cost(tour, cost));
    return tour;
}

Result<WorkerTour, TspError> LkhBackend::polish_local(const Tour& tour, LkhSearchMode mode,
                                                      uint64_t time_limit_ms) const {
    // Ids are converted before the lock is taken, so a node too large for int32 fails without
    // waiting for the lock.
    std::vector<int32_t> ids;
    ids.reserve(tour.size());
    for (uint64_t node : tour.order()) {
        TRY_ASSIGN(int32_t id, fit_int32("tour node", node));
        ids.push_back(id);
    }
    std::lock_guard<std::mutex> lock(lkh_process_lock());
    TRY_ASSIGN(int32_t count, fit_int32("dimension", dimension_));
    std::vector<int32_t> out(static_cast<size_t>(count), 0);
    int64_t cost = 0;
    MessageBuffer message{};
    // The input cost goes to LKH along with the tour. The output buffer holds exactly dimension
    // ids, and polish has already checked that this equals the tour size.
    int32_t status = lkh_bridge_polish(ids.data(), static_cast<int32_t>(ids.size()), tour.cost(),
                                       static_cast<int32_t>(search_mode_code(mode)),
                                       limit_seconds(time_limit_ms), out.data(), &cost,
                                       message.data(), static_cast<int32_t>(message.size()));
    if (status != 0) return make_unexpected(lkh_status_error("polish", status, message));
    TRY_ASSIGN(std::vector<uint64_t> order, lkh_ids_to_order(out));
    return WorkerTour{std::move(order), cost};
}

Result<WorkerTour, TspError> LkhBackend::polish_pooled(const Tour& tour, LkhSearchMode mode,
                                                       uint64_t time_limit_ms) const {
    // Reached only when pool_ is set; the mode travels as its numeric code.
    return pool_->polish(static_cast<uint8_t>(search_mode_code(mode)), time_limit_ms, tour.cost(),
                         tour.order());
}

// Checks both dimensions, then polishes through the pool when one is attached and locally
// otherwise, and counts the call by mode. The returned order is rebuilt against the metric, its
// cost must match LKH's, and any rise over the input cost is an error. For example, input 1000 and
// output 970 give improved true and gain 30, while output 1000 gives improved false and gain 0.
Result<PolishOutcome, TspError> LkhBackend::polish(const Tour& tour, const Metric& metric,
                                                   LkhSearchMode mode,
                                                   uint64_t time_limit_ms) const {
    if (metric.dimension() != dimension_) {
        return make_unexpected(metric_dimension_mismatch_error(metric.dimension(), dimension_));
    }
    if (tour.size() != dimension_) {
        return make_unexpected(lkh_bridge_error("tour dimension " + std::to_string(tour.size()) +
                                                " does not match LKH dimension " +
                                                std::to_string(dimension_)));
    }
    TRY_ASSIGN(WorkerTour polished, pool_ ? polish_pooled(tour, mode, time_limit_ms)
                                          : polish_local(tour, mode, time_limit_ms));
    // Counted only after the polish itself succeeded, but before the result's checks.
    switch (mode) {
        case LkhSearchMode::Full:
            full_calls_.fetch_add(1);
            break;
        case LkhSearchMode::TwoOpt:
            two_opt_calls_.fetch_add(1);
            break;
        case LkhSearchMode::ThreeOpt:
            three_opt_calls_.fetch_add(1);
            break;
    }
    TRY_ASSIGN(Tour result, Tour::from_order(std::move(polished.order), metric));
    if (result.cost() != polished.cost) {
        return make_unexpected(
            lkh_cost_disagreement_error("polished tour", result.cost(), polished.cost));
    }
    if (polished.cost > tour.cost()) {
        return make_unexpected(lkh_bridge_error("LKH increased tour cost from " +
                                                std::to_string(tour.cost()) + " to " +
                                                std::to_string(polished.cost)));
    }
    PolishOutcome outcome{std::move(result), false, 0};
    outcome.improved = polished.cost < tour.cost();
    // polished.cost is at most tour.cost() here, so the gain is zero or positive.
    outcome.gain = sat_sub_i64(tour.cost(), polished.cost);
    return outcome;
}

}  // namespace quelmar
