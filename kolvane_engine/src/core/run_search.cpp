/*
 * Error text, per-run generator seeds, and the merge that folds all run outcomes into one result
 * led by the winning run.
 */
#include "core/run_search.h"

namespace kolvane {

std::string_view engine_error_text(EngineError error) {
    switch (error) {
        case EngineError::EmptySeeds:
            return "EmptySeeds";
    }
    return "EmptySeeds";
}

std::uint64_t run_seed(std::uint64_t seed, std::uint64_t run_index) {
    // Using run_index + 1 keeps run 0 from reducing to the bare seed. A zero state is replaced,
    // since a xorshift generator stays at zero forever.
    const std::uint64_t s = ((run_index + 1) * quelmar::kZeroSeedReplacement) ^ seed;
    return s == 0 ? quelmar::kZeroSeedReplacement : s;
}

EngineResult merge_outcomes(std::vector<RunOutcome> outcomes) {
    if (outcomes.empty()) quelmar::fatal("seeds are non-empty and every run produces a best state");
    RunStats merged;
    std::size_t winner = 0;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        merged.merge(outcomes[k].stats);
        // The strict comparison keeps the earlier run on equal scores.
        if (k > 0 && outcomes[k].best.score > outcomes[winner].best.score) winner = k;
    }
    RunOutcome& w = outcomes[winner];
    merged.winner_summary =
        WinnerSummary{w.config.beam_width, w.config.candidates_per_state, w.config.kick_strength,
                      w.config.no_improvement_limit, w.config.learning_enabled};
    // The score is copied before the best entry is moved out.
    const std::int64_t score = w.best.score;
    return EngineResult{std::move(merged), std::move(w.best.tour), std::move(w.beam), score};
}

}  // namespace kolvane
