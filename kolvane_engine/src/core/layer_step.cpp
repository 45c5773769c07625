#include "core/layer_step.h"

#include <algorithm>
#include <optional>

#include "core/beam_selection.h"
#include "core/timing.h"
#include "util/checked.h"

namespace kolvane {
namespace {

struct LayerEntry {
    EliteEntry entry;
    std::optional<MoveRecord> record;
};

}  // namespace

LayerResult layer_step(const quelmar::Metric& metric, std::vector<BeamState> children,
                       const LayerParams& params) {
    const std::vector<EliteEntry>& beam = params.beam;
    LearningMemory* learning = params.learning;
    RunStats& stats = params.stats;
    std::unordered_set<std::uint64_t> parents;
    parents.reserve(beam.size());
    for (const auto& e : beam) parents.insert(e.tour_hash);

    std::vector<BeamState> pool;
    pool.reserve(beam.size() + children.size());
    for (const auto& e : beam) {
        std::optional<MoveRecord> record;
        if (auto it = params.history.find(e.tour_hash); it != params.history.end())
            record = it->second;
        pool.push_back(
            BeamState{e.signature_hash, std::move(record), std::nullopt, {}, e.tour, e.tour_hash});
    }
    for (auto& c : children) pool.push_back(std::move(c));
    children.clear();

    std::vector<std::pair<std::uint64_t, MoveRecord>> produced;
    for (const auto& s : pool) {
        if (s.move_record && !parents.contains(s.tour.edge_hash())) {
            produced.emplace_back(s.tour.edge_hash(), *s.move_record);
        }
    }

    auto selection_start = EngineClock::now();
    std::vector<BeamState> selected =
        select_beam(metric, std::move(pool), params.k, params.signature_edges, nullptr,
                    params.recent, learning, stats);
    stats.selection_ns += nanos_since(selection_start);

    auto layer_start = EngineClock::now();
    std::vector<LayerEntry> entries;
    entries.reserve(selected.size());
    for (auto& s : selected) {
        entries.push_back(
            LayerEntry{EliteEntry::from_tour(std::move(s.tour), metric, params.signature_edges, 0),
                       std::move(s.move_record)});
    }
    selected.clear();
    std::sort(entries.begin(), entries.end(), [](const LayerEntry& a, const LayerEntry& b) {
        if (a.entry.score != b.entry.score) return a.entry.score > b.entry.score;
        return a.entry.tour_hash < b.entry.tour_hash;
    });

    std::unordered_set<std::uint64_t> kept;
    kept.reserve(entries.size());
    for (const auto& e : entries) kept.insert(e.entry.tour_hash);

    if (learning != nullptr) {
        std::vector<LearningEvent> rejected;
        for (const auto& [hash, record] : produced) {
            if (!kept.contains(hash)) {
                rejected.emplace_back(
                    CandidateOutcome{record.move_key, hash, false, 0, OutcomeStage::LayerKept});
            }
        }
        learning->record(std::move(rejected));
    }

    LayerResult result;
    result.beam.reserve(entries.size());
    std::vector<LearningEvent> positives;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        LayerEntry& le = entries[i];
        if (le.record) {
            const MoveRecord& r = *le.record;
            if (!parents.contains(le.entry.tour_hash)) {
                params.budget.credit_layer_kept(r);
                if (r.accepted != 0 && r.accepted_worse != 0) {
                    params.budget.levels.record_at(r.acceptance_level).survivals += 1;
                }
                stats.kept_children += 1;
                if (learning != nullptr) {
                    positives.emplace_back(CandidateOutcome{r.move_key, le.entry.tour_hash, true, 0,
                                                            OutcomeStage::LayerKept});
                }
            }
            result.history.insert_or_assign(le.entry.tour_hash, r);
        }
        le.entry.seq = i;
        result.beam.push_back(std::move(le.entry));
    }

    if (learning != nullptr) {
        const bool outcome_active = learning->is_active(LearningContext::Outcome);
        learning->record(std::move(positives));
        if (outcome_active) {
            bool visited = std::any_of(
                result.beam.begin(), result.beam.end(),
                [&](const EliteEntry& e) { return learning->visit_score(e.signature_hash) != 0; });
            if (visited) stats.visit_influenced_layers += 1;
        }
    }

    stats.layer_calls += 1;
    stats.layer_ns += nanos_since(layer_start);
    return result;
}

}  // namespace kolvane
