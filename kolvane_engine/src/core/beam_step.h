// Beam step: pushes a list of candidate states through one local-search phase.
//
// Duplicates (by tour hash) are dropped first, then every surviving state
// becomes a CandidateJob whose request carries its own random word, drawn from
// the run's generator in job order before any thread starts. The jobs run on the
// calling thread or, with batch workers, dealt round-robin onto scoped threads;
// their results come back sorted by job index and are merged into the run's
// statistics in that order. So the polished states and every non-timer counter
// are the same however the jobs were dealt, and nothing in the engine is locked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapter/search_adapter.h"
#include "core/engine_config.h"
#include "core/records.h"
#include "core/run_stats.h"
#include "core/scoped_threads.h"
#include "core/stop_guard.h"
#include "core/timing.h"
#include "util/rng.h"

namespace kolvane {

// One unit of evaluation; owns its state.
struct CandidateJob {
    BeamState state;
    LocalSearchRequest request;
    std::uint64_t index = 0;  // position of the state after duplicate removal
};

// The outcome of one job: the polished state and a statistics block holding
// only this job's counts and times.
struct JobResult {
    BeamState state;
    RunStats stats;
    std::uint64_t index = 0;
};

// Worker count of a phase with `jobs` jobs: batch workers only when bit 1 of the
// worker mode is set (mode 2 carries the count in run_workers), never more than
// the jobs.
inline std::uint64_t batch_worker_count(const EngineConfig& config, std::uint64_t jobs) {
    std::uint64_t w = 1;
    if (has_batch_workers(config.worker_mode)) {
        w = config.worker_mode == WorkerMode::BatchWorkers ? config.run_workers
                                                           : config.batch_workers;
        w = std::max<std::uint64_t>(w, 1);
    }
    return std::min(w, std::max<std::uint64_t>(jobs, 1));
}

// Polishes one job's tour with the adapter's local-search step and accounts for
// it in a fresh statistics block. Only the tour is replaced and the step's events
// appended: the move record (and its pre-search move score) stays as it was.
template <SearchAdapter A>
JobResult evaluate_job(const A& ctx, CandidateJob job) {
    auto start = EngineClock::now();
    LocalSearchOutcome outcome = ctx.lkh_search_step(job.state.tour, job.request);
    quelmar::u128 t = nanos_since(start);

    JobResult result{std::move(job.state), RunStats{}, job.index};
    RunStats& s = result.stats;
    s.candidate_states = 1;
    s.local_search_calls = 1;
    s.accepted_moves = outcome.improved;
    s.failed_moves = outcome.failed;
    s.merge_step(outcome.stats);
    switch (job.request.kind) {
        case LocalSearchKind::Seed:
        case LocalSearchKind::Scout:
            s.scout_evaluations += outcome.evaluations;
            s.scout_local_search_ns += t;
            break;
        case LocalSearchKind::Intensify:
        case LocalSearchKind::Kick:
            s.intensify_evaluations += outcome.evaluations;
            s.intensify_local_search_ns += t;
            break;
        case LocalSearchKind::FinalPolish:
            s.final_polish_evaluations += outcome.evaluations;
            s.final_polish_ns += t;
            break;
    }
    result.state.tour = std::move(outcome.tour);
    for (auto& e : outcome.events) result.state.events.push_back(std::move(e));
    return result;
}

// Body of one batch thread: its bucket in order, and the time it was busy.
template <SearchAdapter A>
std::pair<std::vector<JobResult>, quelmar::u128> batch_worker(const A& ctx,
                                                              std::vector<CandidateJob> bucket) {
    auto start = EngineClock::now();
    std::vector<JobResult> results;
    results.reserve(bucket.size());
    for (auto& job : bucket) results.push_back(evaluate_job(ctx, std::move(job)));
    return {std::move(results), nanos_since(start)};
}

// Evaluates at least two jobs on `workers` (>= 2, <= jobs) scoped threads. Job i
// goes to bucket i mod workers. Returns the results in job order and the
// overhead: wall time up to the joins minus the busiest thread's time.
template <SearchAdapter A>
std::pair<std::vector<JobResult>, quelmar::u128> evaluate_jobs_parallel(
    const A& ctx, std::vector<CandidateJob> jobs, std::uint64_t workers) {
    auto wall_start = EngineClock::now();
    std::vector<std::vector<CandidateJob>> buckets(workers);
    for (auto& b : buckets) b.reserve(jobs.size() / workers + 1);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        buckets[i % workers].push_back(std::move(jobs[i]));
    }
    std::vector<std::pair<std::vector<JobResult>, quelmar::u128>> outputs(workers);
    auto body = [&](std::size_t k) { outputs[k] = batch_worker(ctx, std::move(buckets[k])); };
    run_scoped_threads(workers, "parallel candidate batch panicked", body);

    std::vector<JobResult> results;
    results.reserve(jobs.size());
    quelmar::u128 busiest = 0;
    for (auto& [part, busy] : outputs) {
        for (auto& r : part) results.push_back(std::move(r));
        busiest = std::max(busiest, busy);
    }
    quelmar::u128 wall = nanos_since(wall_start);
    std::sort(results.begin(), results.end(),
              [](const JobResult& a, const JobResult& b) { return a.index < b.index; });
    return {std::move(results), wall > busiest ? wall - busiest : 0};
}

// What beam_step reads and updates besides the states: the run's configuration
// and stop guard, the values copied into every request, and the run's
// generator and statistics (both updated in place).
struct BeamStepParams {
    const EngineConfig& config;
    StopGuard& guard;
    std::uint64_t run_index;
    std::uint64_t iteration;
    std::uint64_t stagnation;  // iterations since the run's last new best
    LocalSearchKind kind;      // Scout, Intensify or Kick
    std::uint64_t& rng;        // xorshift64* state, advanced once per job
    RunStats& stats;           // duplicates, parallel-batch counters, every job's statistics
};

// One local-search phase over `states` (consumed). Returns one polished state per
// job, in job order; an empty list when the input is empty or the stop guard
// fires at entry.
template <SearchAdapter A>
std::vector<BeamState> beam_step(const A& ctx, std::vector<BeamState> states,
                                 const BeamStepParams& p) {
    if (states.empty()) return {};
    if (p.guard.check(p.config, p.stats)) return {};

    std::unordered_set<std::uint64_t> seen;
    seen.reserve(states.size());
    std::vector<CandidateJob> jobs;
    jobs.reserve(states.size());
    std::uint64_t dropped = 0;
    for (auto& state : states) {
        if (!seen.insert(state.tour.edge_hash()).second) {
            ++dropped;
            continue;
        }
        std::uint64_t index = jobs.size();
        std::uint64_t draw = quelmar::xorshift_next(p.rng);
        LocalSearchRequest request{p.run_index, p.iteration, index, p.stagnation, draw, p.kind};
        jobs.push_back(CandidateJob{std::move(state), request, index});
    }
    p.stats.duplicate_states += dropped;
    p.stats.duplicate_hashes += dropped;

    std::vector<JobResult> results;
    std::uint64_t workers = batch_worker_count(p.config, jobs.size());
    if (workers >= 2) {
        p.stats.parallel_candidate_batches += 1;
        p.stats.parallel_candidate_jobs += jobs.size();
        auto [parallel_results, overhead] = evaluate_jobs_parallel(ctx, std::move(jobs), workers);
        results = std::move(parallel_results);
        p.stats.parallel_overhead_ns += overhead;
    } else {
        results.reserve(jobs.size());
        for (auto& job : jobs) results.push_back(evaluate_job(ctx, std::move(job)));
    }

    std::vector<BeamState> out;
    out.reserve(results.size());
    for (auto& r : results) {
        p.stats.merge(r.stats);
        out.push_back(std::move(r.state));
    }
    return out;
}

}  // namespace kolvane
