// The hybrid seed race: LKH run with several candidate-set types at once, each
// variant in its own worker process driven by its own thread. The cheapest
// tour wins (ties to the earlier variant): its candidate export becomes the
// solve's candidate graph, its worker the first slot of the polishing pool,
// and the tours of all successful variants become the first seed tours, the
// winner's first. Every variant leaves a SeedRaceReport.
//
// Invariants: when run_seed_race returns, every race worker but the winner's
// has been shut down; on failure no worker process is left at all. The race
// has no time limit: each variant runs its R LKH runs to the end, so the race
// lasts as long as its slowest variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "lkh_bridge/lkh_backend.h"
#include "lkh_parallel/worker_process.h"
#include "metric/metric.h"
#include "settings/lkh_options.h"
#include "tsp_error/tsp_error.h"
#include "util/held_problem.h"
#include "util/result.h"

namespace quelmar {

// The variants of a problem, in race order: ALPHA only up to `alpha_max_dimension`
// nodes, the two Delaunay types only for two-dimensional problems, POPMUSIC
// always. QUADRANT is never raced.
[[nodiscard]] std::vector<CandidateSetType> seed_race_variants(bool two_dimensional, uint64_t n,
                                                               uint64_t alpha_max_dimension);

// What one race thread receives: its own copies, but for the problem, which
// every thread only reads (its descriptors are handed to the workers).
struct SeedRaceVariant {
    LkhOptions options;  // the job's options with this type, the race precision and R runs
    std::filesystem::path executable_path;
    const HeldProblem* problem = nullptr;
    size_t index = 0;            // 0-based position in the variant list
    uint64_t dimension = 0;      // expected dimension n
    uint64_t time_limit_ms = 0;  // ms; 0 = no limit
    CandidateSetType type = CandidateSetType::Alpha;
};

// What a successful race thread returns: its still running worker and tour.
struct SeedRaceWin {
    LkhOptions options;
    LkhWorker worker;
    std::vector<uint64_t> order;  // 0-based
    int64_t cost = 0;             // LKH's cost
    size_t index = 0;
    CandidateSetType type = CandidateSetType::Alpha;
};

// The body of one race thread: spawn, await start-up, one seed request.
// Every failure shuts the worker down before it is returned.
[[nodiscard]] Result<SeedRaceWin, TspError> seed_race_worker(const SeedRaceVariant& variant);

// Runs the race and returns a remote backend: no LKH in this process, the
// winner's labelled candidate export, one cached seed tour per successful
// variant (winner first), the reports in variant order, and a pool of
// `pool_size` (at least 1) slots whose slot 0 is the winner's worker (the
// others are started with the winner's options). `runs` is R (1..20),
// `precision` the race precision. Failures: LkhBridge "all LKH seed-race
// variants failed: TYPE: text | ..." when no variant succeeds; the winner's
// candidate export, the pool start-up and the tour rebuild ("seed-race tour
// cost {recomputed} and LKH cost {lkh} disagree") fail the race with no worker
// left running.
[[nodiscard]] Result<std::unique_ptr<LkhBackend>, TspError> run_seed_race(
    std::span<const CandidateSetType> variants, uint64_t runs, uint64_t precision, uint64_t n,
    size_t pool_size, const LkhOptions& job_options, const std::filesystem::path& executable_path,
    const HeldProblem& problem, const Metric& metric);

// "all LKH seed-race variants failed: " and "TYPE: text" per report joined by
// " | " ("unknown error" for a report without text).
[[nodiscard]] std::string all_variants_failed_message(std::span<const SeedRaceReport> reports);

}  // namespace quelmar
