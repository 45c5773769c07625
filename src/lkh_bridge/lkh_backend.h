// LkhBackend: the one handle through which a solve, and a worker process, uses
// LKH. Shared by all threads of a solve (std::shared_ptr).
//
// A local backend owns this process's LKH instance (reached through the shim
// under the process-wide LKH lock); the temporary LKH directory it was
// initialised from is removed as soon as LKH has read it, so a process killed
// later leaves nothing behind. It may
// also hold a pool of worker processes, which then serves every polish. A
// remote backend, made by the hybrid seed race, has no LKH in this process: it
// carries the race's candidate export, seed tours and reports, and a pool.
//
// Invariants: the caches, reports, dimension, precision and type are fixed
// when the backend is made; only the counters (atomics), the last error text
// (own mutex) and the pool (own locks) change while it is shared. Every
// operation is thread-safe. Destruction shuts the pool's workers down and
// resets the in-process LKH under the lock, in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "candidate_graph/candidate_graph.h"
#include "lkh_bridge/lkh_files.h"
#include "lkh_bridge/polish_pool.h"
#include "metric/metric.h"
#include "settings/lkh_options.h"
#include "tour/tour.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// Held around every call into the in-process LKH: LKH keeps its state in
// process globals, so at most one thread may be inside the shim.
std::mutex& lkh_process_lock();

// Size of the message buffers handed to the shim.
inline constexpr size_t kLkhMessageBufferSize = 1024;

struct PolishOutcome {
    Tour tour;
    bool improved = false;  // LKH's cost strictly below the input cost
    int64_t gain = 0;       // input cost minus LKH's cost, saturating; never negative
};

// The outcome of one seed-race variant, as the diagnostics report it.
struct SeedRaceReport {
    std::string candidate_set_type;  // upper-case type name
    std::string status;              // "success" or "error"
    std::optional<int64_t> cost;     // absent on error
    bool selected = false;
    std::optional<std::string> error;  // display text; absent on success
};

// What the seed race hands over to make a remote backend.
struct RemoteBackendParts {
    std::optional<CandidateArtifact> artifact;  // labelled export of the winner
    std::vector<Tour> seed_tours;               // winner first
    std::vector<SeedRaceReport> reports;        // in variant order
    std::unique_ptr<PolishPool> pool;           // slot 0 is the winner's worker
    uint64_t dimension = 0;
    uint64_t precision = 0;
    uint64_t seed_runs = 0;  // the race's run count R
    CandidateSetType candidate_set_type = CandidateSetType::Alpha;
};

// This process's claim on the LKH set-up shared through the open directory
// `companion` (nothing for -1): held across initialize_local, it makes
// workers started before it wait for the preprocessing this process builds
// (see lkh_bridge_claim_setup) instead of building their own.
class LkhSetupClaim {
 public:
    explicit LkhSetupClaim(int companion);
    LkhSetupClaim(const LkhSetupClaim&) = delete;
    LkhSetupClaim& operator=(const LkhSetupClaim&) = delete;
    ~LkhSetupClaim() { release(); }

    // Ends the claim (the set-up is over); a second call does nothing.
    void release() noexcept;

 private:
    bool held_ = false;
};

class LkhBackend {
 public:
    // Creates the LKH files (LkhFiles::create: `problem_fd` is the problem
    // file, `metric` the problem read from it), then initialises the
    // in-process LKH from bridge.par under the lock; LKH takes the metric
    // instead of reading its copy of the file. Failures: the files' errors;
    // LkhBridge "temporary LKH parameter path contains an interior NUL",
    // "LKH initialize failed with status {s}[: {message}]", "LKH returned an
    // invalid dimension"; DimensionTooSmall for 0..2 nodes (after a reset).
    // On every failure after the files were made they are removed.
    // `companion`: the open private directory where the processes of a
    // solve share their preprocessing, -1 for none. `lkh_directory`: a
    // private LKH directory made for this process by its parent; invalid:
    // one is made here. LKH reads its files through the directory's
    // descriptor.
    static Result<std::unique_ptr<LkhBackend>, TspError> initialize_local(int problem_fd,
                                                                          const Metric& metric,
                                                                          const LkhOptions& options,
                                                                          int companion,
                                                                          UniqueFd lkh_directory);

    // A backend without LKH in this process, from the seed race's results.
    static std::unique_ptr<LkhBackend> make_remote(RemoteBackendParts parts);

    LkhBackend(const LkhBackend&) = delete;
    LkhBackend& operator=(const LkhBackend&) = delete;
    ~LkhBackend();

    // Gives a local backend its polishing pool; call before the backend is
    // shared. An empty pool is ignored (nobody could ever take a slot).
    void attach_pool(std::unique_ptr<PolishPool> pool);

    // The cached export (remote) or LKH's export read now under the lock
    // (local), checked by validate_candidate_rows and labelled. A remote
    // backend without a cache fails with "remote LKH backend has no cached
    // candidate artifact".
    Result<CandidateArtifact, TspError> candidate_artifact() const;

    // Raises seed_calls, then returns the first cached tour rebuilt against the
    // metric, or (local) runs LKH for seed_runs runs within the limit
    // (milliseconds; 0 means none). The metric's dimension must be LKH's.
    Result<Tour, TspError> seed_tour(const Metric& metric, uint64_t time_limit_ms) const;

    // Polishes the tour in the given mode within the limit (milliseconds; 0
    // means none): through a pool slot when there is a pool, else in-process
    // under the lock. On success the mode's counter is raised. Failures: the
    // dimension checks, the shim's status, the worker's texts, Io for pipes,
    // the tour rebuild, "polished tour cost {a} and LKH cost {b} disagree",
    // "LKH increased tour cost from {input} to {lkh}".
    Result<PolishOutcome, TspError> polish(const Tour& tour, const Metric& metric,
                                           LkhSearchMode mode, uint64_t time_limit_ms) const;

    // A copy of the display text of the latest failed local-search step.
    std::optional<std::string> last_error() const;
    // Counts a failed local-search step and keeps its text as the last error.
    void record_failure(std::string text) const;

    bool is_local() const { return is_local_; }
    uint64_t dimension() const { return dimension_; }
    uint64_t precision() const { return precision_; }
    uint64_t seed_runs() const { return seed_runs_; }
    CandidateSetType candidate_set_type() const { return candidate_set_type_; }
    const std::vector<Tour>& seed_tours() const { return seed_tours_; }
    const std::vector<SeedRaceReport>& seed_race_reports() const { return seed_race_reports_; }
    // nullptr without a pool.
    const PolishPool* pool() const { return pool_.get(); }
    // Shuts the pool's workers down now rather than when the backend ends, so
    // that a caller can count the time it takes (a stopped worker holds it up
    // for its grace). Later polishes through the pool fail. Thread-safe; a
    // second call does nothing.
    void shut_down_pool() const;

    uint64_t bridge_failures() const { return bridge_failures_.load(); }
    uint64_t seed_calls() const { return seed_calls_.load(); }
    uint64_t two_opt_calls() const { return two_opt_calls_.load(); }
    uint64_t three_opt_calls() const { return three_opt_calls_.load(); }
    uint64_t full_calls() const { return full_calls_.load(); }

 private:
    LkhBackend() = default;

    Result<CandidateArtifact, TspError> export_local_candidates() const;
    Result<Tour, TspError> find_local_seed(const Metric& metric, uint64_t time_limit_ms) const;
    Result<WorkerTour, TspError> polish_local(const Tour& tour, LkhSearchMode mode,
                                              uint64_t time_limit_ms) const;
    Result<WorkerTour, TspError> polish_pooled(const Tour& tour, LkhSearchMode mode,
                                               uint64_t time_limit_ms) const;

    std::optional<CandidateArtifact> cached_artifact_;
    std::vector<Tour> seed_tours_;
    std::vector<SeedRaceReport> seed_race_reports_;
    std::unique_ptr<PolishPool> pool_;
    uint64_t dimension_ = 0;
    uint64_t precision_ = 0;
    uint64_t seed_runs_ = 0;
    bool is_local_ = false;
    CandidateSetType candidate_set_type_ = CandidateSetType::Alpha;

    mutable std::atomic<uint64_t> bridge_failures_{0};
    mutable std::atomic<uint64_t> seed_calls_{0};
    mutable std::atomic<uint64_t> two_opt_calls_{0};
    mutable std::atomic<uint64_t> three_opt_calls_{0};
    mutable std::atomic<uint64_t> full_calls_{0};
    mutable std::mutex last_error_mutex_;
    mutable std::optional<std::string> last_error_;
};

// "LKH {operation} failed with status {status}", plus ": " and the message
// (read up to its first NUL, made valid UTF-8, trimmed) when it is not empty.
TspError lkh_status_error(std::string_view operation, int32_t status,
                          std::span<const char> message);

// LKH's 0-based ids as a node order; a negative id fails with "LKH returned
// invalid node id {id}". Range and uniqueness are left to Tour::from_order.
Result<std::vector<uint64_t>, TspError> lkh_ids_to_order(std::span<const int32_t> ids);

// "seed cost {tour} and LKH cost {lkh} disagree" unless both are equal.
Result<void, TspError> check_seed_cost(const Tour& tour, int64_t lkh_cost);

}  // namespace quelmar
