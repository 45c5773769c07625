/*
 * Selects the next beam from a batch of states in four stages. judge_states drops repeated tour
 * hashes and scores each state by basin membership, the seen set, longest edges and learning.
 * pareto_survivors removes candidates dominated within their group of equal signature and longest
 * edge. pick_beam takes at most k survivors by quotas over five rankings, and announce_selection
 * reports the chosen moves and enters their signatures into the basin memory. Basin and learning
 * may be null; the recent set is only read.
 */
#include "core/beam_selection.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "util/checked.h"

namespace kolvane {
namespace {

// Candidates compete for dominance only with others that share both the signature hash and the
// longest-edge key.
struct GroupKey {
    std::uint64_t signature;
    std::uint64_t edge_key;
    bool operator==(const GroupKey&) const = default;
};
// A plain XOR would send every pair of equal signature and edge key to 0; splitmix64 mixes the key
// first.
struct GroupKeyHash {
    std::size_t operator()(const GroupKey& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.signature ^ quelmar::splitmix64(k.edge_key));
    }
};

// Strict Pareto dominance: x is no worse on score (higher), gap (lower), edge score (higher),
// learned score (higher) and longest edge (lower), and strictly better on at least one. Two equal
// candidates dominate neither way, so both survive.
bool dominates(const BeamCandidate& x, const BeamCandidate& y) {
    bool ge = x.entry.score >= y.entry.score && x.gap <= y.gap && x.edge_score >= y.edge_score &&
              x.learned_score >= y.learned_score && x.longest_edge <= y.longest_edge;
    if (!ge) return false;
    return x.entry.score > y.entry.score || x.gap < y.gap || x.edge_score > y.edge_score ||
           x.learned_score > y.learned_score || x.longest_edge < y.longest_edge;
}

using Comparator = bool (*)(const BeamCandidate&, const BeamCandidate&);

// Ties fall back to primary_order. Because judge_states leaves only distinct tour hashes, every
// ranking is a strict order.
bool gap_order(const BeamCandidate& a, const BeamCandidate& b) {
    if (a.gap != b.gap) return a.gap < b.gap;
    return BeamCandidate::primary_order(a, b);
}
bool edge_order(const BeamCandidate& a, const BeamCandidate& b) {
    if (a.edge_score != b.edge_score) return a.edge_score > b.edge_score;
    return BeamCandidate::primary_order(a, b);
}
// Novel candidates come first.
bool novelty_order(const BeamCandidate& a, const BeamCandidate& b) {
    if (a.novel != b.novel) return a.novel;
    return BeamCandidate::primary_order(a, b);
}
bool learned_order(const BeamCandidate& a, const BeamCandidate& b) {
    if (a.learned_score != b.learned_score) return a.learned_score > b.learned_score;
    return BeamCandidate::primary_order(a, b);
}

// Indexed by ranking: 0 primary, 1 gap, 2 edge, 3 novelty, 4 learned. ranking_quotas and
// diverse_picks rely on these positions, and index 3 turns on the novelty filters.
constexpr std::array<Comparator, kRankingCount> kRankingOrders = {
    &BeamCandidate::primary_order, &gap_order, &edge_order, &novelty_order, &learned_order};

// Returns candidate indices in comparator order. stable_sort keeps input order only where the
// comparator cannot separate two candidates.
std::vector<std::size_t> build_ranking(const std::vector<BeamCandidate>& candidates,
                                       Comparator less) {
    std::vector<std::size_t> ranking(candidates.size());
    std::iota(ranking.begin(), ranking.end(), std::size_t{0});
    std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
        return less(candidates[a], candidates[b]);
    });
    return ranking;
}

// The indices picked so far, plus the tour hashes and signatures they hold, for the repeat and
// new-signature checks.
struct Picks {
    std::vector<std::size_t> list;
    std::unordered_set<std::uint64_t> hashes;
    std::unordered_set<std::uint64_t> signatures;
};

// Picks the index unless its tour hash is already picked, it is in the recent set on the first
// pass, or a required filter fails (not novel, or its signature already picked). Every pick
// records its hash and signature, even when the filters are off.
bool next_ranked_pick(const std::vector<BeamCandidate>& candidates, std::size_t index,
                      bool first_pass, bool require_novel, bool require_new_signature,
                      Picks& picks) {
    const BeamCandidate& c = candidates[index];
    if (picks.hashes.contains(c.entry.tour_hash)) return false;
    if (first_pass && c.seen) return false;
    if (require_novel && !c.novel) return false;
    if (require_new_signature && picks.signatures.contains(c.entry.signature_hash)) return false;
    picks.hashes.insert(c.entry.tour_hash);
    picks.signatures.insert(c.entry.signature_hash);
    picks.list.push_back(index);
    return true;
}

// The diversity fill over more than k survivors; returns the picked indices.
std::vector<std::size_t> diverse_picks(const std::vector<BeamCandidate>& survivors,
                                       std::uint64_t k) {
    const auto quotas = ranking_quotas(k);
    std::array<std::vector<std::size_t>, kRankingCount> rankings;
    for (std::size_t r = 0; r < kRankingCount; ++r) {
        rankings[r] = build_ranking(survivors, kRankingOrders[r]);
    }
    Picks picks;
    // Only a reservation size; the loops below never pick more than k.
    const std::size_t room = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::uint64_t>(k, 4)), survivors.size());
    picks.hashes.reserve(room);
    picks.signatures.reserve(room);
    // Pass 1 skips seen candidates. Pass 2 runs the rankings again with seen candidates allowed
    // and each quota counted afresh, and only when pass 1 fell short of k.
    for (int pass = 1; pass <= 2; ++pass) {
        if (pass == 2 && picks.list.size() >= k) break;
        for (std::size_t r = 0; r < kRankingCount; ++r) {
            const bool novelty_ranking = r == 3;
            std::uint64_t made = 0;
            for (std::size_t index : rankings[r]) {
                if (made >= quotas[r] || picks.list.size() >= k) break;
                if (next_ranked_pick(survivors, index, pass == 1, novelty_ranking, novelty_ranking,
                                     picks)) {
                    ++made;
                }
            }
        }
    }
    // If the quotas still leave fewer than k, the primary ranking fills the rest with every filter
    // off. There are more than k survivors and all their hashes differ, so this always reaches k.
    if (picks.list.size() < k) {
        for (std::size_t index : rankings[0]) {
            if (picks.list.size() >= k) break;
            next_ranked_pick(survivors, index, false, false, false, picks);
        }
    }
    return picks.list;
}

// What judging a state reads and updates.
struct Judge {
    const quelmar::Metric& metric;
    std::uint64_t signature_edges;
    // A null basin skips the basin checks; a null learning memory skips visits, recommendations
    // and visit notes.
    BasinMemory* basin;
    const std::unordered_set<std::uint64_t>& recent;
    LearningMemory* learning;
    RunStats& stats;
};

// Visit score and recommendation of a candidate from the learning memory.
void apply_learning(BeamCandidate& c, LearningMemory& learning, RunStats& stats) {
    // The visit score comes from the signature and the recommendation from the tour hash. The
    // counters record a recommendation withheld despite a score difference, a non-zero one with
    // enough samples, and any candidate the memory touched at all.
    c.visits = learning.visit_score(c.entry.signature_hash);
    Recommendation rec = learning.recency_recommendation(c.entry.tour_hash);
    c.recommendation = rec.value;
    if (rec.score_diff != 0 && rec.value == 0) stats.withheld_recommendations += 1;
    if (rec.value != 0 && rec.samples >= rec.min_samples) stats.backed_recommendations += 1;
    if (rec.value != 0 || c.visits != 0) stats.learning_influences += 1;
}

// The candidate of a state at input position `seq` that is not a duplicate.
BeamCandidate judge_state(const Judge& judge, BeamState state, std::uint64_t hash,
                          std::uint64_t seq, bool use_learning,
                          std::unordered_set<std::uint64_t>& basin_hit_signatures) {
    // One scan gives both the signature and the longest edge (the first of
    // the longest edges).
    const std::vector<TourEdge> edges =
        state.tour.longest_edges(judge.metric, judge.signature_edges);
    // Example: with signature_edges 3, the three longest edges form the signature. A signature
    // already in the basin makes the candidate not novel.
    const std::uint64_t signature = signature_hash_of_edges(edges);
    const bool in_basin = judge.basin != nullptr && judge.basin->contains(signature);
    // Each signature counts as one basin hit and one learning visit per batch, however many states
    // share it.
    if (in_basin && basin_hit_signatures.insert(signature).second) {
        judge.stats.basin_hits += 1;
        if (judge.learning != nullptr) judge.learning->note_visit(signature);
    }
    const std::int64_t cost = state.tour.cost();
    // Score is the saturating negation of cost, so a cheaper tour ranks higher. The entry's tour
    // is copied afterwards because the state is moved into c here.
    BeamCandidate c{std::move(state),
                    EliteEntry{Tour{}, quelmar::sat_neg_i64(cost), hash, signature, seq}};
    c.entry.tour = c.state.tour;
    c.novel = !in_basin;
    c.seen = judge.recent.contains(hash);
    if (c.seen) judge.stats.seen_hits += 1;
    // The gap holds the raw cost, and gap_order prefers the lower value.
    c.gap = cost;
    if (!edges.empty()) {
        c.longest_edge = edges.front().cost;
        // Combines the edge's endpoints: low shifted left 32 bits, XORed with high. With no edges,
        // the longest edge and its key keep their defaults.
        c.longest_edge_key = (edges.front().low << 32) ^ edges.front().high;
    }
    c.edge_score = quelmar::sat_neg_i64(c.longest_edge);
    if (use_learning) apply_learning(c, *judge.learning, judge.stats);
    // learned_score = recommendation + (novel ? kNoveltyBonus : 0) - visits, all saturating.
    // Example: recommendation 2, not novel, visits 5 gives -3.
    c.learned_score = quelmar::sat_sub_i64(
        quelmar::sat_add_i64(c.recommendation, c.novel ? kNoveltyBonus : 0), c.visits);
    return c;
}

// Drops exact duplicates (counted) and judges the rest, in input order.
std::vector<BeamCandidate> judge_states(const Judge& judge, std::vector<BeamState> states) {
    // Recommendations and visit scores need the memory to be active for Selection. Basin-hit visit
    // notes in judge_state need only a non-null memory.
    const bool use_learning =
        judge.learning != nullptr && judge.learning->is_active(LearningContext::Selection);
    std::vector<BeamCandidate> candidates;
    candidates.reserve(states.size());
    std::unordered_set<std::uint64_t> met_hashes;
    met_hashes.reserve(states.size());
    std::unordered_set<std::uint64_t> basin_hit_signatures;
    std::uint64_t position = 0;
    for (auto& state : states) {
        const std::uint64_t seq = position++;
        const std::uint64_t hash = state.tour.edge_hash();
        // Only the first state with a given edge hash is judged. Later ones are counted as
        // duplicates but still use up a position, so seq keeps input order with gaps.
        if (!met_hashes.insert(hash).second) {
            judge.stats.add_duplicates(1);
            continue;
        }
        candidates.push_back(
            judge_state(judge, std::move(state), hash, seq, use_learning, basin_hit_signatures));
    }
    return candidates;
}

// Sorts the candidates into primary order and keeps those no sibling of the
// same shape dominates; later candidates may kill earlier live members.
std::vector<BeamCandidate> pareto_survivors(std::vector<BeamCandidate> candidates) {
    // Sorting first means each candidate meets only group members at least as high in primary
    // order. Even so, a later candidate can still dominate an earlier one on the other criteria.
    std::sort(candidates.begin(), candidates.end(), BeamCandidate::primary_order);
    std::unordered_map<GroupKey, std::vector<std::size_t>, GroupKeyHash> groups;
    groups.reserve(candidates.size());
    std::vector<bool> dead(candidates.size(), false);
    std::vector<std::size_t> survivor_indices;
    survivor_indices.reserve(candidates.size());
    for (std::size_t z = 0; z < candidates.size(); ++z) {
        auto& group =
            groups[GroupKey{candidates[z].entry.signature_hash, candidates[z].longest_edge_key}];
        // A candidate dominated by a live member is dropped and never enters the group.
        const bool dominated = std::any_of(group.begin(), group.end(), [&](std::size_t member) {
            return !dead[member] && dominates(candidates[member], candidates[z]);
        });
        if (dominated) continue;
        // Otherwise it kills every live member it dominates. Dead members stay in the group but
        // are ignored, and the loop below filters them out.
        for (std::size_t member : group) {
            if (!dead[member] && dominates(candidates[z], candidates[member])) dead[member] = true;
        }
        group.push_back(z);
        survivor_indices.push_back(z);
    }
    std::vector<BeamCandidate> survivors;
    survivors.reserve(survivor_indices.size());
    // Survivors keep primary order.
    for (std::size_t z : survivor_indices) {
        if (!dead[z]) survivors.push_back(std::move(candidates[z]));
    }
    return survivors;
}

// At most k of the survivors, in primary order.
std::vector<BeamCandidate> pick_beam(std::vector<BeamCandidate> survivors, std::uint64_t k) {
    // When k or fewer survivors remain, all are kept, already in primary order.
    if (survivors.size() <= k) return survivors;
    std::vector<std::size_t> picks = diverse_picks(survivors, k);
    std::vector<BeamCandidate> selected;
    selected.reserve(picks.size());
    for (std::size_t index : picks) selected.push_back(std::move(survivors[index]));
    // Picks arrive in ranking order; re-sorting restores primary order for the returned beam.
    std::sort(selected.begin(), selected.end(), BeamCandidate::primary_order);
    return selected;
}

// Tells the learning memory which moves were selected and enters the
// selected signatures into the basin memory.
void announce_selection(const std::vector<BeamCandidate>& selected, BasinMemory* basin,
                        LearningMemory* learning, RunStats& stats) {
    // Builds one batch of Selected outcomes from the candidates that carry a move record. record
    // is called even when the batch is empty.
    if (learning != nullptr) {
        std::vector<LearningEvent> batch;
        for (const auto& c : selected) {
            if (c.state.move_record) {
                batch.emplace_back(CandidateOutcome{c.state.move_record->move_key,
                                                    c.entry.tour_hash, true, 0,
                                                    OutcomeStage::Selected});
            }
        }
        learning->record(std::move(batch));
    }
    if (basin != nullptr) {
        for (const auto& c : selected) {
            // Only signatures new to the basin are counted, and each insertion may evict the
            // basin's oldest signature.
            if (basin->insert(c.entry.signature_hash)) stats.new_basin_entries += 1;
        }
    }
}

}  // namespace

bool BeamCandidate::primary_order(const BeamCandidate& a, const BeamCandidate& b) {
    if (a.entry.score != b.entry.score) return a.entry.score > b.entry.score;
    if (a.entry.seq != b.entry.seq) return a.entry.seq < b.entry.seq;
    return a.entry.tour_hash < b.entry.tour_hash;
}

// The first five quota slots go to primary, novelty, gap, edge and learned, in that order, as k
// grows from 1 to 5. Each k beyond 5 adds one more to the ranking that kRankingPattern names,
// cycling. Example: k = 3 gives primary, novelty and gap one each.
std::array<std::uint64_t, kRankingCount> ranking_quotas(std::uint64_t k) {
    std::array<std::uint64_t, kRankingCount> q{};
    if (k == 0) return q;
    q[0] = 1;
    if (k >= 2) q[3] = 1;
    if (k >= 3) q[1] = 1;
    if (k >= 4) q[2] = 1;
    if (k >= 5) q[4] = 1;
    for (std::uint64_t j = 0; j + 5 < k; ++j) q[kRankingPattern[j % kRankingPattern.size()]] += 1;
    return q;
}

std::vector<BeamState> select_beam(const quelmar::Metric& metric, std::vector<BeamState> states,
                                   std::uint64_t k, std::uint64_t signature_edges,
                                   BasinMemory* basin,
                                   const std::unordered_set<std::uint64_t>& recent,
                                   LearningMemory* learning, RunStats& stats) {
    // With no room or no states, the beam is empty and no stats or memories change.
    if (k == 0 || states.empty()) return {};
    const Judge judge{metric, signature_edges, basin, recent, learning, stats};
    // States are moved through judging, survivor filtering and picking; only the chosen states
    // come back, in primary order.
    std::vector<BeamCandidate> selected =
        pick_beam(pareto_survivors(judge_states(judge, std::move(states))), k);
    announce_selection(selected, basin, learning, stats);
    std::vector<BeamState> result;
    result.reserve(selected.size());
    for (auto& c : selected) result.push_back(std::move(c.state));
    return result;
}

}  // namespace kolvane
