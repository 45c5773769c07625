#include "core/layer_step.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/beam_selection.h"
#include "core/timing.h"
#include "util/checked.h"

namespace kolvane {
namespace {

struct LayerEntry {
    EliteEntry entry;
    std::optional<MoveRecord> record;
};

using HashSet = std::unordered_set<std::uint64_t>;

// The beam's states (with their records from the history), then the children.
std::vector<BeamState> layer_pool(const LayerParams& params, std::vector<BeamState> children) {
    std::vector<BeamState> pool;
    pool.reserve(params.beam.size() + children.size());
    for (const auto& e : params.beam) {
        std::optional<MoveRecord> record;
        if (auto it = params.history.find(e.tour_hash); it != params.history.end())
            record = it->second;
        pool.push_back(
            BeamState{e.signature_hash, std::move(record), std::nullopt, {}, e.tour, e.tour_hash});
    }
    for (auto& c : children) pool.push_back(std::move(c));
    return pool;
}

// The hashes and records of the pooled states made by a move that are not
// already in the beam.
std::vector<std::pair<std::uint64_t, MoveRecord>> produced_states(
    const std::vector<BeamState>& pool, const HashSet& parents) {
    std::vector<std::pair<std::uint64_t, MoveRecord>> produced;
    for (const auto& s : pool) {
        if (s.move_record && !parents.contains(s.tour.edge_hash())) {
            produced.emplace_back(s.tour.edge_hash(), *s.move_record);
        }
    }
    return produced;
}

// The selected states as entries, best first (ties by tour hash).
std::vector<LayerEntry> ranked_entries(const quelmar::Metric& metric,
                                       std::vector<BeamState> selected,
                                       std::uint64_t signature_edges) {
    std::vector<LayerEntry> entries;
    entries.reserve(selected.size());
    for (auto& s : selected) {
        entries.push_back(
            LayerEntry{EliteEntry::from_tour(std::move(s.tour), metric, signature_edges, 0),
                       std::move(s.move_record)});
    }
    std::sort(entries.begin(), entries.end(), [](const LayerEntry& a, const LayerEntry& b) {
        if (a.entry.score != b.entry.score) return a.entry.score > b.entry.score;
        return a.entry.tour_hash < b.entry.tour_hash;
    });
    return entries;
}

// Tells the learning memory which produced states the layer did not keep.
void report_rejected(LearningMemory& learning,
                     const std::vector<std::pair<std::uint64_t, MoveRecord>>& produced,
                     const std::vector<LayerEntry>& entries) {
    HashSet kept;
    kept.reserve(entries.size());
    for (const auto& e : entries) kept.insert(e.entry.tour_hash);
    std::vector<LearningEvent> rejected;
    for (const auto& [hash, record] : produced) {
        if (!kept.contains(hash)) {
            rejected.emplace_back(
                CandidateOutcome{record.move_key, hash, false, 0, OutcomeStage::LayerKept});
        }
    }
    learning.record(std::move(rejected));
}

// Credits a kept child's move and operator and counts an accepted worse
// state's survival.
void credit_kept_child(const MoveRecord& r, const LayerParams& params) {
    params.budget.credit_layer_kept(r);
    if (r.accepted != 0 && r.accepted_worse != 0) {
        params.budget.levels.record_at(r.acceptance_level).survivals += 1;
    }
    params.stats.kept_children += 1;
}

// Makes the entries the new beam (seq = position) and history, crediting the
// kept children; returns their learning events.
std::vector<LearningEvent> take_entries(std::vector<LayerEntry> entries, const HashSet& parents,
                                        const LayerParams& params, LayerResult& result) {
    result.beam.reserve(entries.size());
    std::vector<LearningEvent> positives;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        LayerEntry& le = entries[i];
        if (le.record) {
            const MoveRecord& r = *le.record;
            if (!parents.contains(le.entry.tour_hash)) {
                credit_kept_child(r, params);
                if (params.learning != nullptr) {
                    positives.emplace_back(CandidateOutcome{r.move_key, le.entry.tour_hash, true, 0,
                                                            OutcomeStage::LayerKept});
                }
            }
            result.history.insert_or_assign(le.entry.tour_hash, r);
        }
        le.entry.seq = i;
        result.beam.push_back(std::move(le.entry));
    }
    return positives;
}

// Records the kept children and counts the layer when the memory has visited
// one of the new beam's basins.
void report_kept(LearningMemory& learning, std::vector<LearningEvent> positives,
                 const std::vector<EliteEntry>& beam, RunStats& stats) {
    // Whether outcomes count is decided before this layer's events go in.
    const bool outcome_active = learning.is_active(LearningContext::Outcome);
    learning.record(std::move(positives));
    if (!outcome_active) return;
    const bool visited = std::any_of(beam.begin(), beam.end(), [&](const EliteEntry& e) {
        return learning.visit_score(e.signature_hash) != 0;
    });
    if (visited) stats.visit_influenced_layers += 1;
}

}  // namespace

LayerResult layer_step(const quelmar::Metric& metric, std::vector<BeamState> children,
                       const LayerParams& params) {
    LearningMemory* learning = params.learning;
    RunStats& stats = params.stats;
    HashSet parents;
    parents.reserve(params.beam.size());
    for (const auto& e : params.beam) parents.insert(e.tour_hash);
    std::vector<BeamState> pool = layer_pool(params, std::move(children));
    const auto produced = produced_states(pool, parents);

    auto selection_start = EngineClock::now();
    std::vector<BeamState> selected =
        select_beam(metric, std::move(pool), params.k, params.signature_edges, nullptr,
                    params.recent, learning, stats);
    stats.selection_ns += nanos_since(selection_start);

    auto layer_start = EngineClock::now();
    std::vector<LayerEntry> entries =
        ranked_entries(metric, std::move(selected), params.signature_edges);
    if (learning != nullptr) report_rejected(*learning, produced, entries);
    LayerResult result;
    std::vector<LearningEvent> positives =
        take_entries(std::move(entries), parents, params, result);
    if (learning != nullptr) report_kept(*learning, std::move(positives), result.beam, stats);
    stats.layer_calls += 1;
    stats.layer_ns += nanos_since(layer_start);
    return result;
}

}  // namespace kolvane
