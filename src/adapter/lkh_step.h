// The LKH-backed local-search step, written once over any backend with the
// polish interface of LkhBackend, so tests can drive the decision table with
// a backend that records its calls:
//   polish(const Tour&, const Metric&, LkhSearchMode, uint64_t ms)
//       -> Result<X, TspError>, X with `tour` (Tour) and `improved` (bool);
//   record_failure(std::string) const: counts a failed step, keeps its text.
//
// The step first decides (plan_lkh_step) whether LKH polishes the tour, in
// which mode and with which time limit; cheap modes may be followed by a full
// polish when they found a new best for the run. The cache of best costs per
// run drives both decisions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "adapter/problem_context.h"
#include "util/checked.h"

namespace quelmar {

struct LkhStepPlan {
    LkhSearchMode mode = LkhSearchMode::Full;
    uint64_t limit_ms = 0;  // ms, 0 = unlimited
};

// The decision table; nullopt means skip. Offers the tour's cost to the
// context's cache where the table says so (a Seed step with candidate 0
// overwrites the run's entry).
[[nodiscard]] std::optional<LkhStepPlan> plan_lkh_step(const ProblemContext& context,
                                                       const Tour& tour,
                                                       const kolvane::LocalSearchRequest& request);

// The outcome of a skipped step: the input tour, LKH_STEP_SKIPPED = 1.
[[nodiscard]] kolvane::LocalSearchOutcome skipped_lkh_step(const Tour& tour);

template <class Backend>
kolvane::LocalSearchOutcome run_lkh_search_step(const ProblemContext& context,
                                                const Backend& backend, const Tour& tour,
                                                const kolvane::LocalSearchRequest& request) {
    using kolvane::LocalSearchKind;
    const std::optional<LkhStepPlan> plan = plan_lkh_step(context, tour, request);
    if (!plan) return skipped_lkh_step(tour);

    const auto started = std::chrono::steady_clock::now();
    const Metric& metric = context.instance->metric;
    BestCostCache& cache = *context.best_costs;
    // Only Seed steps and the first candidate of a batch speak for the run's best.
    const bool speaks_for_run =
        request.kind == LocalSearchKind::Seed || request.candidate_index == 0;

    kolvane::LocalSearchOutcome out;
    auto& counters = out.stats.counters;
    counters[kLkhStepFull] = plan->mode == LkhSearchMode::Full ? 1 : 0;
    counters[kLkhStepTwoOpt] = plan->mode == LkhSearchMode::TwoOpt ? 1 : 0;
    counters[kLkhStepThreeOpt] = plan->mode == LkhSearchMode::ThreeOpt ? 1 : 0;

    uint64_t calls = 1;
    uint64_t completed = 0;
    uint64_t improving = 0;
    uint64_t failed = 0;
    auto fail = [&](const TspError& error) {
        backend.record_failure(error.message());
        failed = 1;
    };

    auto first = backend.polish(tour, metric, plan->mode, plan->limit_ms);
    if (!first.has_value()) {
        fail(first.error());
        out.tour = tour;
    } else {
        completed = 1;
        improving = first.value().improved ? 1 : 0;
        out.tour = first.value().tour;
        bool follow_up_failed = false;
        if (plan->mode != LkhSearchMode::Full && speaks_for_run &&
            cache.record(request.key, out.tour.cost())) {
            counters[kLkhStepFull] += 1;
            calls = 2;
            auto second = backend.polish(out.tour, metric, LkhSearchMode::Full, plan->limit_ms);
            if (!second.has_value()) {
                fail(second.error());
                follow_up_failed = true;
            } else {
                completed = 2;
                improving += second.value().improved ? 1 : 0;
                out.tour = second.value().tour;
            }
        }
        if (!follow_up_failed && speaks_for_run) (void)cache.record(request.key, out.tour.cost());
    }

    if (out.tour.cost() < tour.cost()) out.stats.gain = sat_sub_i64(tour.cost(), out.tour.cost());
    counters[kLkhStepCalls] = calls;
    counters[kLkhStepImprovements] = improving;
    counters[kLkhStepCompleted] = completed;
    counters[kLkhStepFailed] = failed;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    out.stats.timer_counts[kLkhStepNanos] = calls;
    out.stats.timer_nanos[kLkhStepNanos] =
        static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    out.evaluations = calls;
    out.improved = improving;
    out.failed = failed;
    return out;
}

}  // namespace quelmar
