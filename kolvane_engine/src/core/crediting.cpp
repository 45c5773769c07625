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

// What crediting reads of one polished state.
struct Polished {
    std::int64_t score;
    std::uint64_t hash;
    std::uint64_t signature;
};

// Queues the move-gain and search-gain events of a state that beat its parent.
void push_gain_events(BeamState& state, const MoveRecord& r, const Polished& ps,
                      ImprovementWindow* window) {
    const std::int64_t p = r.parent_score;
    if (r.move_score > p) {
        std::int64_t g = quelmar::sat_sub_i64(r.move_score, p);
        state.events.emplace_back(CandidateOutcome{r.move_key, ps.hash, true, gain_class(window, g),
                                                   OutcomeStage::MoveGain});
    }
    if (ps.score > p) {
        std::int64_t g = quelmar::sat_sub_i64(ps.score, p);
        state.events.emplace_back(CandidateOutcome{r.move_key, ps.hash, true, gain_class(window, g),
                                                   OutcomeStage::SearchGain});
    }
}

// Credits the move that made `state`; false when adaptive acceptance rejects it.
bool credit_move(BeamState& state, const Polished& ps, const CreditParams& params) {
    OperatorBudget& budget = params.budget;
    MoveRecord& r = *state.move_record;
    const std::int64_t s = ps.score;
    const std::int64_t p = r.parent_score;
    // The pair form (credited only when both parents are present) reads the
    // same: the tour moved and its signature left the first parent's.
    const bool changed =
        ps.hash != state.parent_tour_hash && !(r.first_parent && *r.first_parent == ps.signature);
    budget.credit_evaluation(r, r.move_score > p, s > p, changed, changed);
    if (s > p) {
        if (auto g = quelmar::checked_sub(s, p)) budget.acceptance.push_gain(*g);
    }
    const bool beats_reference = r.reference_score && s > *r.reference_score;
    if (beats_reference) count_chain_success(budget.levels, r);
    push_gain_events(state, r, ps, params.window);
    if (beats_reference) {
        r.reference_score.reset();
        r.reference_hash.reset();
        r.chain_length = 0;
    }
    if (params.adaptive && p > s && budget.acceptance.ready) {
        if (auto loss = quelmar::checked_sub(p, s); loss && *loss > 0) {
            return judge_loss(r, *loss, params);
        }
    }
    return true;
}

// Grades the state's kick trace: 0 when the search went back to where it
// started, 2 when it beat the parent, 1 otherwise.
void grade_trace(BeamState& state, const Polished& ps) {
    PendingTrace trace = std::move(*state.trace);
    state.trace.reset();
    std::uint8_t grade;
    if (ps.hash == state.parent_tour_hash ||
        (state.origin_signature && *state.origin_signature == ps.signature)) {
        grade = 0;
    } else if (state.move_record && ps.score > state.move_record->parent_score) {
        grade = 2;
    } else {
        grade = 1;
    }
    if (!trace.items.empty()) {
        state.events.emplace_back(
            TraceOutcome{trace.key, trace.second_key, std::move(trace.items), grade});
    }
}

// Removes the flagged states; the others keep their order.
void remove_rejected(std::vector<BeamState>& states, const std::vector<bool>& rejected) {
    std::size_t kept = 0;
    for (std::size_t idx = 0; idx < states.size(); ++idx) {
        if (rejected[idx]) continue;
        if (kept != idx) states[kept] = std::move(states[idx]);
        ++kept;
    }
    states.erase(states.begin() + static_cast<std::ptrdiff_t>(kept), states.end());
}

}  // namespace

void credit_candidates(const quelmar::Metric& metric, std::vector<BeamState>& states,
                       const CreditParams& params) {
    std::vector<bool> rejected(states.size(), false);
    for (std::size_t idx = 0; idx < states.size(); ++idx) {
        BeamState& state = states[idx];
        const Polished ps{state.score(), state.tour.edge_hash(),
                          signature_hash_of(state.tour, metric, params.signature_edges)};
        if (state.move_record && !credit_move(state, ps, params)) rejected[idx] = true;
        if (state.trace) grade_trace(state, ps);
        if (params.learning != nullptr) {
            params.learning->record(std::move(state.events));
            state.events.clear();
        }
    }
    remove_rejected(states, rejected);
}

}  // namespace kolvane
