// The solve pipeline: one whole solve of one request. solve_tsp reads the
// request's temporary TSPLIB file back, sets up LKH (in-process, in-process
// with a pool of worker processes, or through the hybrid seed race), turns
// LKH's candidate export into the shared Instance, gathers and orders the seed
// tours, runs the search engine with the TSP adapter's hooks, picks the final
// tour and fills every value of the success document's diagnostics.
//
// Invariants: solve_tsp owns the LKH backend for the duration of the call;
// when it returns, in success and failure alike, the in-process LKH has been
// reset, its temporary directory removed and every worker process shut down
// and reaped. The returned route is a permutation of 0..n-1 whose cost was
// checked against the problem's metric.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "adapter/problem_context.h"
#include "core/run_stats.h"
#include "lkh_bridge/lkh_backend.h"
#include "settings/effective_settings.h"
#include "settings/lkh_options.h"
#include "settings/request.h"
#include "settings/settings_report.h"
#include "tour/tour.h"
#include "tsp_error/tsp_error.h"
#include "util/checked.h"
#include "util/held_problem.h"
#include "util/result.h"

namespace quelmar {

// Dimensions up to and including this count as small: ALPHA is raced (and a
// Delaunay type on a problem without planar coordinates falls back to ALPHA)
// only up to here, because ALPHA's subgradient ascent grows quadratically.
inline constexpr uint64_t SEED_RACE_ALPHA_MAX_DIMENSION = 10000;
// Upper clamp of the seed race's LKH run count.
inline constexpr uint64_t MAX_SEED_RACE_RUNS = 20;
// The seed-race run count the solve-json command always passes.
inline constexpr uint64_t DEFAULT_HYBRID_SEED_RUNS = 10;

inline constexpr std::string_view kBackendProcessPool = "LKH_3_0_10_FFI_SELECTIVE_PROCESS_POOL";
inline constexpr std::string_view kBackendMutex = "LKH_3_0_10_FFI_SELECTIVE_MUTEX";
inline constexpr std::string_view kNearestFallbackVariant = "NEAREST_FALLBACK";

// What the solve-json command hands to solve_tsp (read-only here).
struct SolveJob {
    EffectiveSettings settings;
    LkhOptions lkh_options;  // requested type, optional precision, runtime seed
    // The request's problem file and its companion directory, held open:
    // read by this process and handed to every worker. Borrowed from the
    // TempProblemFile that owns it, which outlives the solve. Their names are
    // removed once LKH is set up, so a solve killed from then on leaves
    // nothing behind.
    HeldProblem* problem = nullptr;
    std::filesystem::path executable_path;  // started as "--lkh-worker" processes
    SolverMode solver_mode = SolverMode::Kolvane;
    uint64_t hybrid_seed_runs = DEFAULT_HYBRID_SEED_RUNS;  // before clamping to 1..20
};

// The "diagnostics" object of the success document. Its table
// (diagnostics_table::kFields) gives every field's key, in the document's
// order, and how a solve fills it; make_diagnostics and the writer read it.
struct SolveDiagnostics {
    std::string solver_mode;  // "kolvane" or "hybrid_kolvane"
    std::array<kolvane::StatsCounterOutput, kolvane::kStatsCounterOutputs> stats{};
    std::array<kolvane::StatsTimingOutput, kolvane::kStatsTimingOutputs> timings{};
    std::optional<int64_t> lower_bound_floor;  // never computed: always null
    std::optional<int64_t> lower_bound_gap;    // never computed: always null
    std::string local_search_backend;
    uint64_t lkh_parallel_workers = 0;
    uint64_t lkh_internal_precision = 0;
    uint64_t lkh_parallel_requests = 0;
    uint64_t lkh_max_parallel_requests = 0;
    uint64_t lkh_seed_calls = 0;
    std::optional<uint64_t> lkh_hybrid_seed_runs;           // hybrid mode only
    std::optional<uint64_t> lkh_hybrid_seed_time_limit_ms;  // hybrid mode only: 0
    std::optional<int64_t> lkh_anchor_cost;                 // hybrid mode only
    uint64_t lkh_search_calls = 0;  // the three polish counters, saturating sum
    uint64_t lkh_2opt_calls = 0;
    uint64_t lkh_3opt_calls = 0;
    uint64_t lkh_full_calls = 0;
    uint64_t lkh_skipped_requests = 0;
    uint64_t lkh_bridge_failures = 0;
    std::optional<std::string> lkh_bridge_last_error;
    std::string lkh_seed_candidate_type;
    uint64_t lkh_seed_race_alpha_max_dimension = SEED_RACE_ALPHA_MAX_DIMENSION;
    std::vector<SeedRaceReport> lkh_seed_race_attempts;  // empty in "kolvane" mode
    std::string candidate_variant;
};

// What a solve's diagnostics are filled from once its search has ended.
struct DiagnosticsSources {
    const SolveJob& job;
    const LkhBackend& backend;
    const Instance& instance;
    const kolvane::RunStats& stats;
    std::optional<int64_t> anchor_cost;  // the seed race's best tour's cost; hybrid mode only

    [[nodiscard]] bool hybrid() const { return job.solver_mode == SolverMode::HybridKolvane; }
    // The backend's worker pool when it has workers, else nullptr.
    [[nodiscard]] const PolishPool* pool() const {
        const PolishPool* p = backend.pool();
        return p != nullptr && p->size() > 0 ? p : nullptr;
    }
};

namespace diagnostics_table {

// One field of SolveDiagnostics with its document key and its value taken
// from the sources. An empty key: the value brings its own keys (the
// engine's "stats_" and "timing_" outputs).
template <auto Member>
struct Field {
    using Value = std::remove_cvref_t<decltype(std::declval<const SolveDiagnostics&>().*Member)>;
    static constexpr auto kMember = Member;
    std::string_view key;
    Value (*fill)(const DiagnosticsSources&);

    // `Fill` is a lambda without captures; what it returns converts to Value.
    template <class Fill>
    constexpr Field(std::string_view name, Fill /*fill*/)
        : key(name), fill([](const DiagnosticsSources& s) -> Value { return Fill{}(s); }) {}
};

using D = SolveDiagnostics;
using S = DiagnosticsSources;

// Every field of SolveDiagnostics, in the document's key order.
inline constexpr auto kFields = std::tuple{
    Field<&D::solver_mode>{
        "solver_mode", [](const S& s) { return std::string(solver_mode_name(s.job.solver_mode)); }},
    Field<&D::stats>{"", [](const S& s) { return kolvane::stats_counter_outputs(s.stats); }},
    Field<&D::timings>{"", [](const S& s) { return kolvane::stats_timing_outputs(s.stats); }},
    Field<&D::lower_bound_floor>{"lower_bound_floor", [](const S&) { return std::nullopt; }},
    Field<&D::lower_bound_gap>{"lower_bound_gap", [](const S&) { return std::nullopt; }},
    Field<&D::local_search_backend>{"local_search_backend",
                                    [](const S& s) {
                                        return std::string(s.pool() != nullptr ? kBackendProcessPool
                                                                               : kBackendMutex);
                                    }},
    Field<&D::lkh_parallel_workers>{
        "lkh_parallel_workers",
        [](const S& s) { return s.pool() != nullptr ? s.pool()->size() : 0; }},
    Field<&D::lkh_internal_precision>{"lkh_internal_precision",
                                      [](const S& s) { return s.backend.precision(); }},
    Field<&D::lkh_parallel_requests>{
        "lkh_parallel_requests",
        [](const S& s) { return s.pool() != nullptr ? s.pool()->requests() : 0; }},
    Field<&D::lkh_max_parallel_requests>{
        "lkh_max_parallel_requests",
        [](const S& s) { return s.pool() != nullptr ? s.pool()->max_in_flight() : 0; }},
    Field<&D::lkh_seed_calls>{"lkh_seed_calls", [](const S& s) { return s.backend.seed_calls(); }},
    Field<&D::lkh_hybrid_seed_runs>{"lkh_hybrid_seed_runs",
                                    [](const S& s) {
                                        return s.hybrid() ? std::optional(s.backend.seed_runs())
                                                          : std::nullopt;
                                    }},
    Field<&D::lkh_hybrid_seed_time_limit_ms>{
        "lkh_hybrid_seed_time_limit_ms",
        [](const S& s) { return s.hybrid() ? std::optional<uint64_t>(0) : std::nullopt; }},
    Field<&D::lkh_anchor_cost>{
        "lkh_anchor_cost", [](const S& s) { return s.hybrid() ? s.anchor_cost : std::nullopt; }},
    // The three polish counters, a saturating sum.
    Field<&D::lkh_search_calls>{"lkh_search_calls",
                                [](const S& s) {
                                    return sat_add_u64(sat_add_u64(s.backend.full_calls(),
                                                                   s.backend.two_opt_calls()),
                                                       s.backend.three_opt_calls());
                                }},
    Field<&D::lkh_2opt_calls>{"lkh_2opt_calls",
                              [](const S& s) { return s.backend.two_opt_calls(); }},
    Field<&D::lkh_3opt_calls>{"lkh_3opt_calls",
                              [](const S& s) { return s.backend.three_opt_calls(); }},
    Field<&D::lkh_full_calls>{"lkh_full_calls", [](const S& s) { return s.backend.full_calls(); }},
    Field<&D::lkh_skipped_requests>{
        "lkh_skipped_requests", [](const S& s) { return s.stats.step_counter(kLkhStepSkipped); }},
    Field<&D::lkh_bridge_failures>{"lkh_bridge_failures",
                                   [](const S& s) { return s.backend.bridge_failures(); }},
    Field<&D::lkh_bridge_last_error>{"lkh_bridge_last_error",
                                     [](const S& s) { return s.backend.last_error(); }},
    Field<&D::lkh_seed_candidate_type>{
        "lkh_seed_candidate_type",
        [](const S& s) {
            return std::string(candidate_set_type_name(s.backend.candidate_set_type()));
        }},
    Field<&D::lkh_seed_race_alpha_max_dimension>{
        "lkh_seed_race_alpha_max_dimension",
        [](const S&) { return SEED_RACE_ALPHA_MAX_DIMENSION; }},
    Field<&D::lkh_seed_race_attempts>{"lkh_seed_race_attempts",
                                      [](const S& s) { return s.backend.seed_race_reports(); }},
    Field<&D::candidate_variant>{"candidate_variant",
                                 [](const S& s) {
                                     return s.instance.graph.source.value_or(
                                         std::string(kNearestFallbackVariant));
                                 }},
};

}  // namespace diagnostics_table

// The diagnostics of a finished solve, field by field from the table.
[[nodiscard]] SolveDiagnostics make_diagnostics(const DiagnosticsSources& sources);

struct SolveResult {
    std::vector<uint64_t> route_indices;  // 0-based, a permutation of 0..n-1
    int64_t cost_scaled = 0;
    int64_t scale = 1;
    SettingsReport effective_settings;
    SolveDiagnostics diagnostics;
    double elapsed_seconds = 0.0;  // s, monotonic, from the start of solve_tsp
};

// The failure of solve_tsp: a problem-side or LKH failure (TspError), or a
// failure of the pipeline's own (the engine, an LKH/metric dimension
// mismatch, no seed tour).
struct SolveError {
    struct Search {
        std::string message;
    };
    std::variant<TspError, Search> value;

    static SolveError tsp(TspError error) { return SolveError{std::move(error)}; }
    static SolveError search(std::string message) { return SolveError{Search{std::move(message)}}; }
    // nullptr for a search failure.
    const TspError* tsp_error() const { return std::get_if<TspError>(&value); }
    // The display text.
    std::string message() const;
};

// EUC_2D or EXACT_2D (ASCII case-insensitive): the problem has planar
// coordinates, so the Delaunay candidate types apply.
[[nodiscard]] bool is_two_dimensional(std::string_view edge_weight_type);

// The candidate-set type of "kolvane" mode: DELAUNAY and DELAUNAY PURE on a
// problem that is not two-dimensional become ALPHA up to
// SEED_RACE_ALPHA_MAX_DIMENSION nodes and POPMUSIC above; every other type
// stays.
[[nodiscard]] CandidateSetType resolve_kolvane_candidate_type(CandidateSetType requested,
                                                              bool two_dimensional, uint64_t n);

// The seed race's run count: 0 becomes 1, above MAX_SEED_RACE_RUNS becomes 20.
[[nodiscard]] uint64_t clamp_seed_race_runs(uint64_t runs);

// The whole solve. Called once per request, on the main thread; starts and
// joins its own threads and worker processes. Failures: SolveError::Tsp for
// the reader, LKH set-up, seed race, candidate graph, seed tours and the final
// check; SolveError::Search for "LKH dimension {lkh} differs from parsed metric
// dimension {n}", "no valid seed tours were produced" and "Kolvane search
// failed: {engine error}".
[[nodiscard]] Result<SolveResult, SolveError> solve_tsp(const SolveJob& job);

// The steps of solve_tsp after the LKH set-up, from the LKH/metric dimension
// check to the filled result, with `metric` read from the job's problem file
// and `start` the instant solve_tsp began. A test may hand in a backend that
// solve_tsp would never make.
[[nodiscard]] Result<SolveResult, SolveError> solve_with_backend(
    const SolveJob& job, const Metric& metric, std::shared_ptr<const LkhBackend> backend,
    std::chrono::steady_clock::time_point start);

}  // namespace quelmar
