#include "solver/solve_tsp.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "adapter/problem_context.h"
#include "candidate_graph/candidate_graph.h"
#include "core/run_search.h"
#include "instance/candidate_walk.h"
#include "lkh_bridge/lkh_files.h"
#include "lkh_parallel/seed_race.h"
#include "lkh_parallel/worker_pool.h"
#include "lkh_parallel/worker_process.h"
#include "tsplib/tsplib.h"
#include "util/checked.h"
#include "util/text.h"

namespace quelmar {

std::string SolveError::message() const {
    if (const TspError* error = tsp_error()) return error->message();
    return std::get<Search>(value).message;
}

bool is_two_dimensional(std::string_view edge_weight_type) {
    const std::string upper = to_ascii_upper(edge_weight_type);
    return upper == "EUC_2D" || upper == "EXACT_2D";
}

CandidateSetType resolve_kolvane_candidate_type(CandidateSetType requested, bool two_dimensional,
                                                uint64_t n) {
    const bool delaunay =
        requested == CandidateSetType::Delaunay || requested == CandidateSetType::DelaunayPure;
    if (!delaunay || two_dimensional) return requested;
    return n <= SEED_RACE_ALPHA_MAX_DIMENSION ? CandidateSetType::Alpha
                                              : CandidateSetType::Popmusic;
}

uint64_t clamp_seed_race_runs(uint64_t runs) {
    return std::clamp<uint64_t>(runs, 1, MAX_SEED_RACE_RUNS);
}

namespace {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<LkhBackend>, TspError> setup_kolvane_backend(const SolveJob& job,
                                                                    const Metric& metric,
                                                                    CandidateSetType type) {
    LkhOptions options = job.lkh_options;
    options.candidate_set_type = type;
    const uint64_t workers = job.settings.workers.lkh;
    const HeldProblem& problem = *job.problem;
    if (workers == 0) {
        return LkhBackend::initialize_local(problem.file(), metric, options, problem.companion(),
                                            UniqueFd());
    }

    // Every worker runs with the parent's PRECISION, so all of them see the
    // same scaled costs: the one LkhFiles::create chooses from this metric
    // (its error is the set-up's first).
    TRY_ASSIGN(const uint64_t precision, choose_lkh_precision_for(metric, options.precision));
    LkhOptions worker_options = options;
    worker_options.precision = precision;
    // The workers start before the local set-up and, under its claim, wait
    // for the preprocessing it builds: their start-up overlaps it.
    LkhSetupClaim claim(problem.companion());
    SpawnedWorkers early = spawn_lkh_workers(job.executable_path, problem, worker_options, 0,
                                             static_cast<size_t>(workers));
    auto made = LkhBackend::initialize_local(problem.file(), metric, options, problem.companion(),
                                             UniqueFd());
    // Failures come in the order of a set-up before the workers start: the
    // local LKH's, then a spawn's. Workers that will serve nothing end at
    // once, before the claim goes: none of them may see it gone without the
    // preprocessing and start a set-up of its own.
    if (!made.has_value() || early.failure) early.kill();
    claim.release();
    TRY_ASSIGN(std::unique_ptr<LkhBackend> backend, std::move(made));
    // A failure drops the started workers and, with `backend`, the local LKH
    // and its files.
    TRY_ASSIGN(std::vector<LkhWorker> started,
               await_lkh_workers(std::move(early), backend->dimension()));
    backend->attach_pool(std::make_unique<LkhWorkerPool>(std::move(started)));
    return backend;
}

Result<std::unique_ptr<LkhBackend>, TspError> setup_hybrid_backend(const SolveJob& job,
                                                                   const Metric& metric,
                                                                   bool two_dimensional) {
    const uint64_t runs = clamp_seed_race_runs(job.hybrid_seed_runs);
    // The metric is the one read from problem_path, so this is the precision
    // choose_lkh_precision would derive from the file, without reading it again.
    TRY_ASSIGN(const uint64_t precision,
               choose_lkh_precision_for(metric, job.lkh_options.precision));
    const uint64_t n = metric.dimension();
    const std::vector<CandidateSetType> variants =
        seed_race_variants(two_dimensional, n, SEED_RACE_ALPHA_MAX_DIMENSION);
    const size_t pool_size = static_cast<size_t>(std::max<uint64_t>(job.settings.workers.lkh, 1));
    return run_seed_race(variants, runs, precision, n, pool_size, job.lkh_options,
                         job.executable_path, *job.problem, metric);
}

double seconds_since(Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    const auto whole = elapsed.count() / 1'000'000'000;
    const auto nanos = elapsed.count() % 1'000'000'000;
    return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

}  // namespace

SolveDiagnostics make_diagnostics(const DiagnosticsSources& sources) {
    SolveDiagnostics d;
    std::apply([&](const auto&... field) { ((d.*(field.kMember) = field.fill(sources)), ...); },
               diagnostics_table::kFields);
    return d;
}

Result<SolveResult, SolveError> solve_tsp(const SolveJob& job) {
    const Clock::time_point start = Clock::now();
    TRY_ASSIGN_MAP(const TsplibProblem parsed, read_tsplib_held(*job.problem), SolveError::tsp);
    const Metric& metric = parsed.metric;
    const uint64_t n = metric.dimension();
    const bool two_dimensional = is_two_dimensional(parsed.edge_weight_type);

    const bool hybrid = job.solver_mode == SolverMode::HybridKolvane;
    TRY_ASSIGN_MAP(
        std::unique_ptr<LkhBackend> backend,
        hybrid ? setup_hybrid_backend(job, metric, two_dimensional)
               : setup_kolvane_backend(job, metric,
                                       resolve_kolvane_candidate_type(
                                           job.lkh_options.candidate_set_type, two_dimensional, n)),
        SolveError::tsp);
    // Every process that reads the problem holds it open by now: its names
    // go, so that a solve killed from here on leaves no file behind.
    job.problem->remove_names();
    return solve_with_backend(job, metric, std::move(backend), start);
}

Result<SolveResult, SolveError> solve_with_backend(
    const SolveJob& job, const Metric& metric,
    // By value: the last reference ends the backend.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    std::shared_ptr<const LkhBackend> backend, std::chrono::steady_clock::time_point start) {
    const uint64_t n = metric.dimension();
    const bool hybrid = job.solver_mode == SolverMode::HybridKolvane;
    // `backend` is shared with the problem context; the last release (on
    // every return below) shuts the pool down and resets LKH.

    if (backend->dimension() != n) {
        return make_unexpected(
            SolveError::search("LKH dimension " + std::to_string(backend->dimension()) +
                               " differs from parsed metric dimension " + std::to_string(n)));
    }

    TRY_ASSIGN_MAP(CandidateArtifact artifact, backend->candidate_artifact(), SolveError::tsp);
    TRY_ASSIGN_MAP(Instance built,
                   CandidateGraph::build(metric, artifact, job.settings.candidate_graph),
                   SolveError::tsp);
    artifact.rows.clear();
    artifact.rows.shrink_to_fit();
    const ProblemContext context = make_problem_context(std::move(built), backend, job.settings);
    const Instance& instance = *context.instance;

    std::vector<Tour> seeds;
    std::optional<Tour> anchor;
    if (hybrid) {
        TRY_ASSIGN_MAP(anchor, backend->seed_tour(metric, 0), SolveError::tsp);
        seeds = backend->seed_tours();
    }
    const uint64_t walks =
        hybrid ? job.settings.seed_count : std::max<uint64_t>(job.settings.seed_count, 1);
    TRY_ASSIGN_MAP(
        std::vector<Tour> walked,
        candidate_walk_seeds(instance.metric, instance.graph, walks, job.lkh_options.seed),
        SolveError::tsp);
    for (Tour& tour : walked) seeds.push_back(std::move(tour));
    dedup_seed_tours(seeds);
    if (seeds.empty())
        return make_unexpected(SolveError::search("no valid seed tours were produced"));

    auto searched = kolvane::run_search(context, std::move(seeds), job.settings.engine);
    if (!searched.has_value()) {
        return make_unexpected(SolveError::search(
            "Kolvane search failed: " + std::string(kolvane::engine_error_text(searched.error()))));
    }
    const kolvane::EngineResult& engine = searched.value();

    const bool anchor_wins = anchor && anchor->cost() < engine.best_tour.cost();
    const Tour& final_tour = anchor_wins ? *anchor : engine.best_tour;
    TRY_MAP(final_tour.check_caches(metric), SolveError::tsp);

    SolveResult result;
    result.route_indices = final_tour.order();
    result.cost_scaled = final_tour.cost();
    result.scale = metric.scale();
    result.effective_settings = SettingsReport::from_settings(job.settings);
    result.diagnostics = make_diagnostics(
        DiagnosticsSources{job, *backend, instance, engine.stats,
                           anchor ? std::optional<int64_t>(anchor->cost()) : std::nullopt});
    // The workers end inside the time reported: a stuck one takes its grace.
    backend->shut_down_pool();
    result.elapsed_seconds = seconds_since(start);
    return result;
}

}  // namespace quelmar
