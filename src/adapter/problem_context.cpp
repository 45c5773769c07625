/*
 * Keeps the mutex-guarded lowest cost for each run key, decides for each local-search request
 * whether an LKH call runs and in which mode, and assembles the solve's context from resolved
 * settings. plan_lkh_step reads and updates the shared cache, and a request whose tour sets a new
 * best for its key is raised to a full search. A nullopt plan means the caller reports
 * skipped_lkh_step instead of calling LKH.
 */
#include "adapter/problem_context.h"

#include <limits>
#include <string>

#include "adapter/lkh_step.h"
#include "settings/effective_settings.h"
#include "util/fatal.h"

namespace quelmar {

using kolvane::LocalSearchKind;
using kolvane::LocalSearchOutcome;
using kolvane::LocalSearchRequest;

bool BestCostCache::record(uint64_t key, int64_t cost) {
    std::lock_guard lock(mutex_);
    // An absent key is first inserted at the i64 maximum, so a cost equal to that maximum leaves
    // the new entry in the map and still returns false.
    auto [it, inserted] = best_.try_emplace(key, std::numeric_limits<int64_t>::max());
    if (cost >= it->second) return false;
    it->second = cost;
    return true;
}

void BestCostCache::reset(uint64_t key, int64_t cost) {
    std::lock_guard lock(mutex_);
    best_[key] = cost;
}

std::optional<int64_t> BestCostCache::get(uint64_t key) const {
    std::lock_guard lock(mutex_);
    const auto it = best_.find(key);
    if (it == best_.end()) return std::nullopt;
    return it->second;
}

std::optional<LkhStepPlan> plan_lkh_step(const ProblemContext& context, const Tour& tour,
                                         const LocalSearchRequest& request) {
    BestCostCache& cache = *context.best_costs;
    const uint64_t c = request.candidate_index;
    const uint64_t s = request.stagnation;
    const uint64_t full_period = context.full_stagnation_period;
    // For example, with F = 5, stagnation 10 is due and 12 is not; a stagnation of 0 or F = 0
    // never forces a full search.
    const bool stagnation_due = s > 0 && full_period > 0 && s % full_period == 0;
    // Calling this stores the tour cost in the cache. It runs only in the branches that reach it,
    // so for Intensify and Kick only candidate 0 records. In each || it is the first operand, so
    // it records even when stagnation is due.
    auto new_best = [&] { return cache.record(request.key, tour.cost()); };

    switch (request.kind) {
        case LocalSearchKind::Seed:
            // A later seed is searched fully only when it beats the run's best; otherwise it uses
            // the configured seed mode.
            if (c != 0) {
                const LkhSearchMode mode =
                    new_best() ? LkhSearchMode::Full : context.seed_search_mode;
                return LkhStepPlan{mode, context.seed_ms};
            }
            // The first seed of a run starts its best afresh, even when higher.
            cache.reset(request.key, tour.cost());
            return LkhStepPlan{LkhSearchMode::Full, context.seed_ms};
        case LocalSearchKind::Scout:
            // Scout steps never call LKH.
            return std::nullopt;
        case LocalSearchKind::Intensify: {
            if (c == 0 && (new_best() || stagnation_due)) {
                return LkhStepPlan{LkhSearchMode::Full, context.intensify_ms};
            }
            const uint64_t period = context.intensify_period;
            const uint64_t limit = context.intensify_candidate_limit;
            // With P = 4 and L = 3, candidate 2 on iteration 8 runs a cheap search, while
            // iteration 9 or candidate 3 is skipped; a zero P or L turns cheap searches off.
            if (period == 0 || limit == 0 || c >= limit || request.iteration % period != 0) {
                return std::nullopt;
            }
            return LkhStepPlan{context.intensify_search_mode, context.intensify_ms};
        }
        case LocalSearchKind::Kick:
            if (c != 0) return std::nullopt;
            if (new_best() || stagnation_due) {
                return LkhStepPlan{LkhSearchMode::Full, context.kick_ms};
            }
            // Candidate 0 with neither a new best nor a due stagnation gets only a 2-opt search.
            return LkhStepPlan{LkhSearchMode::TwoOpt, context.kick_ms};
        case LocalSearchKind::FinalPolish:
            (void)new_best();
            return LkhStepPlan{LkhSearchMode::Full, context.final_polish_ms};
    }
    // Reached only for a kind value outside the enumerators handled above.
    return std::nullopt;
}

LocalSearchOutcome skipped_lkh_step(const Tour& tour) {
    LocalSearchOutcome out;
    out.tour = tour;
    // This counter is the only one set, marking a step in which no LKH call was made.
    out.stats.counters[kLkhStepSkipped] = 1;
    return out;
}

namespace {

LkhSearchMode mode_from_settings(uint32_t code) {
    const std::optional<LkhSearchMode> mode = search_mode_from_code(code);
    // A code with no matching mode ends the process through fatal instead of defaulting to some
    // mode.
    if (!mode) fatal("resolved settings carry LKH search mode code " + std::to_string(code));
    return *mode;
}

}  // namespace

ProblemContext make_problem_context(Instance instance, std::shared_ptr<const LkhBackend> backend,
                                    const EffectiveSettings& settings) {
    ProblemContext context;
    context.instance = std::make_shared<const Instance>(std::move(instance));
    context.backend = std::move(backend);
    // Each context gets its own empty cache, so best costs are never shared between solves.
    context.best_costs = std::make_shared<BestCostCache>();
    context.guidance_width = settings.guidance_width;
    context.generated_move_limit = settings.generated_move_limit;
    context.relocate_segment_limit = settings.relocate_segment_limit;
    context.seed_ms = settings.seed_ms;
    context.intensify_ms = settings.intensify_ms;
    context.kick_ms = settings.kick_ms;
    context.final_polish_ms = settings.final_polish_ms;
    context.intensify_period = settings.intensify_period;
    context.intensify_candidate_limit = settings.intensify_candidate_limit;
    context.full_stagnation_period = settings.full_stagnation_period;
    context.seed_search_mode = mode_from_settings(settings.seed_search_mode);
    context.intensify_search_mode = mode_from_settings(settings.intensify_search_mode);
    return context;
}

}  // namespace quelmar
