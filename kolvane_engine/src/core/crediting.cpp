#include "core/crediting.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/checked.h"

namespace kolvane {
namespace {

// Counts a chain success for a state that beat its reference score; a
// reference hash counts once.
void count_chain_success(LevelController& levels, const MoveRecord& r) {
    std::uint8_t level = r.accepted != 0 ? r.acceptance_level : levels.level;
    if (r.reference_hash && !levels.note_reference(*r.reference_hash)) return;
    levels.chain_successes += 1;
    levels.record_at(level).successes += 1;
}

// Adaptive acceptance of a state whose score s is below its parent's p.
// Returns false when the state is rejected.
bool judge_loss(MoveRecord& r, std::int64_t loss, const CreditParams& params) {
    LevelController& levels = params.budget.levels;
    const AcceptanceWindow& window = params.budget.acceptance;
    RunStats& stats = params.stats;
    std::uint8_t level = levels.level;
    if (params.kind == LocalSearchKind::Kick) {
        level = std::min<std::uint8_t>(level + 1, LevelController::kMaxLevel);
    }
    std::uint8_t accepted_at = level;
    if (loss > window.threshold(level)) {
        std::uint8_t next = level + 1;
        if (next > LevelController::kMaxLevel || loss > window.threshold(next)) {
            stats.rejected_states += 1;
            return false;
        }
        levels.escalations += 1;
        if (levels.escalations % 8 != 0) {
            stats.rejected_states += 1;
            return false;
        }
        accepted_at = next;
        stats.escalated_acceptances += 1;
    }
    levels.records[accepted_at].add_attempt();
    levels.update(params.threshold_ppm);
    r.accepted = 1;
    r.accepted_worse = 1;
    r.acceptance_level = accepted_at;
    stats.accepted_worse += 1;
    return true;
}

std::uint8_t gain_class(ImprovementWindow* window, std::int64_t gain) {
    return window != nullptr ? window->classify(gain) : 0;
}

}  // namespace

void credit_candidates(const quelmar::Metric& metric, std::vector<BeamState>& states,
                       const CreditParams& params) {
    OperatorBudget& budget = params.budget;
    std::vector<bool> rejected(states.size(), false);
    for (std::size_t idx = 0; idx < states.size(); ++idx) {
        BeamState& state = states[idx];
        const std::int64_t s = state.score();
        const std::uint64_t h = state.tour.edge_hash();
        const std::uint64_t sigma = signature_hash_of(state.tour, metric, params.signature_edges);

        if (state.move_record) {
            MoveRecord& r = *state.move_record;
            const std::int64_t p = r.parent_score;
            const std::int64_t m = r.move_score;
            const bool move_gain = m > p;
            const bool search_gain = s > p;
            // The pair form (credited only when both parents are present) reads
            // the same: the tour moved and its signature left the first parent's.
            const bool changed =
                h != state.parent_tour_hash && !(r.first_parent && *r.first_parent == sigma);
            budget.credit_evaluation(r, move_gain, search_gain, changed, changed);

            if (s > p) {
                if (auto g = quelmar::checked_sub(s, p)) budget.acceptance.push_gain(*g);
            }

            const bool beats_reference = r.reference_score && s > *r.reference_score;
            if (beats_reference) count_chain_success(budget.levels, r);

            if (m > p) {
                std::int64_t g = quelmar::sat_sub_i64(m, p);
                state.events.emplace_back(CandidateOutcome{
                    r.move_key, h, true, gain_class(params.window, g), OutcomeStage::MoveGain});
            }
            if (s > p) {
                std::int64_t g = quelmar::sat_sub_i64(s, p);
                state.events.emplace_back(CandidateOutcome{
                    r.move_key, h, true, gain_class(params.window, g), OutcomeStage::SearchGain});
            }

            if (beats_reference) {
                r.reference_score.reset();
                r.reference_hash.reset();
                r.chain_length = 0;
            }

            if (params.adaptive && p > s && budget.acceptance.ready) {
                if (auto loss = quelmar::checked_sub(p, s); loss && *loss > 0) {
                    if (!judge_loss(r, *loss, params)) {
                        rejected[idx] = true;
                    }
                }
            }
        }

        if (state.trace) {
            PendingTrace trace = std::move(*state.trace);
            state.trace.reset();
            std::uint8_t grade;
            if (h == state.parent_tour_hash ||
                (state.origin_signature && *state.origin_signature == sigma)) {
                grade = 0;
            } else if (state.move_record && s > state.move_record->parent_score) {
                grade = 2;
            } else {
                grade = 1;
            }
            if (!trace.items.empty()) {
                state.events.emplace_back(
                    TraceOutcome{trace.key, trace.second_key, std::move(trace.items), grade});
            }
        }

        if (params.learning != nullptr) {
            params.learning->record(std::move(state.events));
            state.events.clear();
        }
    }

    std::size_t kept = 0;
    for (std::size_t idx = 0; idx < states.size(); ++idx) {
        if (rejected[idx]) continue;
        if (kept != idx) states[kept] = std::move(states[idx]);
        ++kept;
    }
    states.erase(states.begin() + static_cast<std::ptrdiff_t>(kept), states.end());
}

}  // namespace kolvane
