/*
 * Runs the seed race from start to finish. race_inputs builds one input per variant, and race_all
 * runs seed_race_worker for each one on its own pthread. sort_outcomes turns the outcomes into
 * reports and wins sorted by cost. run_seed_race then takes the winner's candidate export, shuts
 * the losing workers down, builds the pool around the winner's worker, and rebuilds every win's
 * tour. The threads share only the variant list and the problem, which they read and never write.
 */
#include "lkh_parallel/seed_race.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "lkh_bridge/bridge_errors.h"
#include "lkh_bridge/candidate_export.h"
#include "lkh_parallel/worker_pool.h"
#include "tour/tour.h"
#include "util/fatal.h"
#include "util/process_edges.h"

namespace quelmar {

namespace {

using WinResult = Result<SeedRaceWin, TspError>;

// Each thread writes only its own `result`, and the joining thread reads it only after
// pthread_join, so no lock is needed.
struct RaceThread {
    const SeedRaceVariant* variant = nullptr;
    std::optional<WinResult> result;
    pthread_t handle{};
};

// Every exception is turned into an error result here so that none escapes the thread function,
// which would terminate the process; `result` is set on every path.
void* race_thread_main(void* arg) {
    auto* thread = static_cast<RaceThread*>(arg);
    try {
        thread->result.emplace(seed_race_worker(*thread->variant));
    } catch (const std::exception& e) {
        // Whatever the worker object held was released by unwinding.
        thread->result.emplace(
            make_unexpected(lkh_bridge_error(std::string("seed-race thread failed: ") + e.what())));
    } catch (...) {
        thread->result.emplace(make_unexpected(lkh_bridge_error("seed-race thread failed")));
    }
    return nullptr;
}

// Starts one thread per variant (kThreadStackBytes stacks), all at once, and joins them in
// list order.
std::vector<WinResult> race_all(const std::vector<SeedRaceVariant>& variants) {
    // Sized once and never resized, so each `&threads[i]` handed to pthread_create stays valid
    // until that thread is joined.
    std::vector<RaceThread> threads(variants.size());
    pthread_attr_t attr;
    // Failing to set up the attributes or to start a thread is fatal rather than an error result,
    // so a returned vector always holds exactly one result per variant.
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kThreadStackBytes) != 0) {
        fatal("unable to configure a seed-race thread");
    }
    for (size_t i = 0; i < variants.size(); ++i) {
        threads[i].variant = &variants[i];
        if (pthread_create(&threads[i].handle, &attr, race_thread_main, &threads[i]) != 0) {
            fatal("unable to start a seed-race thread");
        }
    }
    // Destroying the attributes once every thread has started does not affect the threads already
    // running.
    pthread_attr_destroy(&attr);
    std::vector<WinResult> results;
    results.reserve(threads.size());
    for (RaceThread& t : threads) {
        // Joining in list order keeps results[i] paired with variants[i], which sort_outcomes
        // relies on for its names and indexes.
        if (pthread_join(t.handle, nullptr) != 0 || !t.result) fatal("seed-race thread panicked");
        results.push_back(std::move(*t.result));
    }
    return results;
}

}  // namespace

// For example, a two-dimensional problem with n = 5000 and alpha_max_dimension = 3000 gets
// Delaunay, DelaunayPure, Popmusic.
std::vector<CandidateSetType> seed_race_variants(bool two_dimensional, uint64_t n,
                                                 uint64_t alpha_max_dimension) {
    std::vector<CandidateSetType> variants;
    if (n <= alpha_max_dimension) variants.push_back(CandidateSetType::Alpha);
    if (two_dimensional) {
        variants.push_back(CandidateSetType::Delaunay);
        variants.push_back(CandidateSetType::DelaunayPure);
    }
    variants.push_back(CandidateSetType::Popmusic);
    return variants;
}

Result<SeedRaceWin, TspError> seed_race_worker(const SeedRaceVariant& variant) {
    TRY_ASSIGN(LkhWorker worker, LkhWorker::spawn(variant.executable_path, *variant.problem,
                                                  variant.options, variant.index));
    // Every early return below drops `worker`, which shuts the process down.
    TRY(worker.await_startup(variant.dimension));
    // race_inputs sets time_limit_ms to 0, so the seed request runs without a limit.
    TRY_ASSIGN(WorkerTour tour, worker.seed(variant.time_limit_ms, variant.dimension));
    return SeedRaceWin{variant.options, std::move(worker), std::move(tour.order),
                       tour.cost,       variant.index,     variant.type};
}

std::string all_variants_failed_message(std::span<const SeedRaceReport> reports) {
    std::string message = "all LKH seed-race variants failed: ";
    for (size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) message += " | ";
        message += reports[i].candidate_set_type;
        message += ": ";
        message += reports[i].error.value_or("unknown error");
    }
    return message;
}

namespace {

// Step 1: one race thread's input per variant, in list order.
std::vector<SeedRaceVariant> race_inputs(std::span<const CandidateSetType> variants, uint64_t runs,
                                         uint64_t precision, uint64_t n,
                                         const LkhOptions& job_options,
                                         const std::filesystem::path& executable_path,
                                         const HeldProblem& problem) {
    std::vector<SeedRaceVariant> inputs;
    inputs.reserve(variants.size());
    for (size_t i = 0; i < variants.size(); ++i) {
        LkhOptions options = job_options;
        options.candidate_set_type = variants[i];
        options.precision = precision;
        options.runs = runs;
        // Fields in declaration order: options, path, the problem by address (it must outlive the
        // race), index i, dimension n, time limit 0, and type.
        inputs.push_back(
            SeedRaceVariant{std::move(options), executable_path, &problem, i, n, 0, variants[i]});
    }
    return inputs;
}

// Step 2: a report per outcome in variant order, and the wins sorted by
// cost, ties to the earlier variant; the winner's reports marked selected.
void sort_outcomes(std::span<const CandidateSetType> variants, std::vector<WinResult> outcomes,
                   std::vector<SeedRaceReport>& reports, std::vector<SeedRaceWin>& wins) {
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SeedRaceReport report;
        report.candidate_set_type = std::string(candidate_set_type_name(variants[i]));
        if (outcomes[i].has_value()) {
            report.status = "success";
            report.cost = outcomes[i]->cost;
            // The cost has already been copied into the report before the win is moved out of the
            // outcome.
            wins.push_back(std::move(outcomes[i]).value());
        } else {
            report.status = "error";
            report.error = outcomes[i].error().message();
        }
        reports.push_back(std::move(report));
    }
    // The index decides ties, so for costs 100 (index 2), 100 (index 0) and 90 (index 1) the order
    // becomes index 1, index 0, index 2.
    std::stable_sort(wins.begin(), wins.end(), [](const SeedRaceWin& a, const SeedRaceWin& b) {
        if (a.cost != b.cost) return a.cost < b.cost;
        return a.index < b.index;
    });
    if (wins.empty()) return;
    // Reports are matched to the winner by type name, because they keep no index of their own.
    const std::string winner_name(candidate_set_type_name(wins.front().type));
    for (SeedRaceReport& report : reports)
        report.selected = report.candidate_set_type == winner_name;
}

// Step 3: the pool, slot 0 the winner's worker, the others started with its
// options. On a failure the winner's worker is dropped too.
Result<std::unique_ptr<LkhWorkerPool>, TspError> winner_pool(
    LkhWorker winner, const LkhOptions& options, size_t pool_size, uint64_t n,
    const std::filesystem::path& executable_path, const HeldProblem& problem) {
    std::vector<LkhWorker> slots;
    slots.push_back(std::move(winner));
    // A pool_size of 0 is treated as 1; with pool_size 4, three more workers are started beside
    // the winner's.
    const size_t size = std::max<size_t>(pool_size, 1);
    if (size > 1) {
        TRY_ASSIGN(std::vector<LkhWorker> more,
                   start_lkh_workers(executable_path, problem, options, 1, size - 1, n));
        for (LkhWorker& worker : more) slots.push_back(std::move(worker));
    }
    return std::make_unique<LkhWorkerPool>(std::move(slots));
}

// Step 4: every win's tour, winner first, checked against LKH's cost.
Result<std::vector<Tour>, TspError> win_tours(std::vector<SeedRaceWin>& wins,
                                              const Metric& metric) {
    std::vector<Tour> tours;
    tours.reserve(wins.size());
    for (SeedRaceWin& win : wins) {
        // The order is moved into the Tour, and the cost recomputed with `metric` must equal LKH's
        // exactly.
        TRY_ASSIGN(Tour tour, Tour::from_order(std::move(win.order), metric));
        if (tour.cost() != win.cost) {
            return make_unexpected(
                lkh_cost_disagreement_error("seed-race tour", tour.cost(), win.cost));
        }
        tours.push_back(std::move(tour));
    }
    return tours;
}

}  // namespace

Result<std::unique_ptr<LkhBackend>, TspError> run_seed_race(
    std::span<const CandidateSetType> variants, uint64_t runs, uint64_t precision, uint64_t n,
    size_t pool_size, const LkhOptions& job_options, const std::filesystem::path& executable_path,
    const HeldProblem& problem, const Metric& metric) {
    std::vector<SeedRaceReport> reports;
    std::vector<SeedRaceWin> wins;
    // The inputs are a temporary that lives until the end of this full expression; race_all joins
    // every thread before returning, so the threads' pointers into it stay valid.
    sort_outcomes(
        variants,
        race_all(race_inputs(variants, runs, precision, n, job_options, executable_path, problem)),
        reports, wins);
    if (wins.empty())
        return make_unexpected(lkh_bridge_error(all_variants_failed_message(reports)));

    // From here on a failure returns with `wins` (and every worker in it)
    // dropped, which shuts each process down.
    TRY_ASSIGN(CandidateArtifact artifact, wins.front().worker.candidates(n));
    label_candidate_artifact(artifact, wins.front().type);
    // Losers are shut down before the pool starts its own workers. Their orders and costs stay in
    // `wins` for win_tours.
    for (size_t k = 1; k < wins.size(); ++k) wins[k].worker.shutdown();

    TRY_ASSIGN(std::unique_ptr<LkhWorkerPool> pool,
               winner_pool(std::move(wins.front().worker), wins.front().options, pool_size, n,
                           executable_path, problem));
    // wins.front() has lost its worker by now, but its order and cost are intact, so the winner's
    // tour still comes first.
    auto tours = win_tours(wins, metric);
    if (!tours.has_value()) {
        // Every other worker is already shut down, so the pool holds the only processes left to
        // stop.
        pool->shutdown();
        return make_unexpected(std::move(tours).error());
    }

    RemoteBackendParts parts;
    parts.artifact = std::move(artifact);
    parts.seed_tours = std::move(tours).value();
    parts.reports = std::move(reports);
    parts.pool = std::move(pool);
    parts.dimension = n;
    parts.precision = precision;
    parts.seed_runs = runs;
    // The moved-from front win still holds its type and options, so reading them here is sound.
    parts.candidate_set_type = wins.front().type;
    return LkhBackend::make_remote(std::move(parts));
}

}  // namespace quelmar
