// The engine's entry point: a configured number of independent randomised
// beam-search runs over the seed tours, on the calling thread or spread over
// scoped run threads, merged into one result.
//
// Runs share only the problem context and the start instant that bounds the
// whole search. Outcomes are sorted and merged by run index after every join,
// and ties of the best score go to the lower run index, so without a time limit
// the result is the same for every run and batch thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/search_adapter.h"
#include "core/engine_config.h"
#include "core/run_finish.h"
#include "core/run_loop.h"
#include "core/run_state.h"
#include "core/run_stats.h"
#include "core/scoped_threads.h"
#include "core/timing.h"
#include "tour/tour.h"
#include "util/fatal.h"
#include "util/result.h"

namespace kolvane {

// What run_search returns: the merged statistics of all runs and the best run's
// best tour, final beam (best first) and best score.
struct EngineResult {
    RunStats stats;
    quelmar::Tour best_tour;
    std::vector<EliteEntry> beam;
    std::int64_t best_score = 0;
};

enum class EngineError : std::uint8_t {
    EmptySeeds,  // no seed tours were given
};

// "EmptySeeds".
std::string_view engine_error_text(EngineError error);

// Initial generator state of run `run_index`: ((i + 1) x golden) XOR seed, never 0.
std::uint64_t run_seed(std::uint64_t seed, std::uint64_t run_index);

// Merges the outcomes (in run index order) into one result.
EngineResult merge_outcomes(std::vector<RunOutcome> outcomes);

// One complete run: start, iterations, finish.
template <SearchAdapter A>
RunOutcome run_one(const A& ctx, const std::vector<quelmar::Tour>& seeds,
                   const EngineConfig& config, std::uint64_t run_index,
                   EngineClock::time_point start) {
    RunState state =
        init_run(ctx, seeds, config, run_index, start, run_seed(config.seed, run_index));
    run_iterations(state, ctx, config.iterations);
    return finish_run(std::move(state), ctx);
}

// Body of one run thread: its runs one after the other, outcomes in list order.
template <SearchAdapter A>
std::vector<RunOutcome> run_worker(const std::vector<std::uint64_t>& run_indices,
                                   const EngineConfig& config,
                                   const std::vector<quelmar::Tour>& seeds,
                                   EngineClock::time_point start, const A& ctx) {
    std::vector<RunOutcome> outcomes;
    outcomes.reserve(run_indices.size());
    for (std::uint64_t i : run_indices) outcomes.push_back(run_one(ctx, seeds, config, i, start));
    return outcomes;
}

// Improves `seeds` with `config.runs` independent runs and returns the best tour
// found with the merged statistics; EngineError::EmptySeeds when no seed is
// given. `ctx` is shared by every run and batch thread and must be safe for
// concurrent calls; the call returns only after every thread has been joined.
template <SearchAdapter A>
quelmar::Result<EngineResult, EngineError> run_search(const A& ctx,
                                                      std::vector<quelmar::Tour> seeds,
                                                      EngineConfig configuration) {
    if (seeds.empty()) return quelmar::make_unexpected(EngineError::EmptySeeds);
    const EngineConfig config = configuration.normalized();
    const EngineClock::time_point start = EngineClock::now();

    std::uint64_t threads = 1;
    if (has_run_workers(config.worker_mode)) {
        threads = std::min(config.runs, std::max<std::uint64_t>(config.run_workers, 1));
    }

    std::vector<RunOutcome> outcomes;
    outcomes.reserve(std::min<std::uint64_t>(config.runs, kReserveLimit));
    if (threads < 2 || config.runs < 2) {
        for (std::uint64_t i = 0; i < config.runs; ++i) {
            outcomes.push_back(run_one(ctx, seeds, config, i, start));
        }
    } else {
        std::vector<std::vector<std::uint64_t>> lists(threads);
        for (std::uint64_t i = 0; i < config.runs; ++i) lists[i % threads].push_back(i);
        // Each thread gets its own cheap copy of the seeds and configuration.
        std::vector<std::vector<quelmar::Tour>> seed_copies(threads, seeds);
        std::vector<EngineConfig> configs(threads, config);
        std::vector<std::vector<RunOutcome>> parts(threads);
        auto body = [&](std::size_t k) {
            parts[k] = run_worker(lists[k], configs[k], seed_copies[k], start, ctx);
        };
        run_scoped_threads(threads, "parallel kolvane run panicked", body);
        for (auto& part : parts) {
            for (auto& o : part) outcomes.push_back(std::move(o));
        }
        std::sort(outcomes.begin(), outcomes.end(), [](const RunOutcome& a, const RunOutcome& b) {
            return a.run_index < b.run_index;
        });
    }
    return merge_outcomes(std::move(outcomes));
}

}  // namespace kolvane
