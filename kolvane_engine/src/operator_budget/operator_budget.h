// OperatorBudget: one run's statistics of its kick operators and moves.
//
// Three kinds of maps:
// - totals (move_totals, op_totals, bucket_totals): never halved; handed to
//   the run statistics when the run finishes;
// - decaying statistics (op_stats, bucket_stats): halved when an entry
//   reaches 256 uses or evaluations, so the weights follow recent results;
// - distance windows (last 64 realised kick distances per operator and size
//   bucket) and pair statistics per pair of recombination parents.
// Entries are created on first update and never removed. All maps are
// ordered; no behaviour depends on iteration order. The budget also carries
// the run's acceptance window and level controller. One run, one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "core/engine_keys.h"
#include "core/move_record.h"
#include "operator_budget/acceptance.h"
#include "operator_budget/op_stats.h"

namespace kolvane {

using BucketKey = std::pair<OperatorKey, std::uint8_t>;   // (operator, size bucket)
using PairKey = std::pair<std::uint64_t, std::uint64_t>;  // (first, partner) signature hash

inline constexpr std::size_t kDistanceWindow = 64;
inline constexpr std::uint64_t kHalveAtUses = 256;
inline constexpr std::int64_t kNeutralValue = 16;  // bucket and pair value without statistics

// Share weights of an operator kind without statistics, and the base that
// the measured value is added to (default = base + 48).
[[nodiscard]] std::int64_t default_weight(OperatorKind kind);
[[nodiscard]] std::int64_t base_weight(OperatorKind kind);

// Median of a window: the value at index len / 2 of the sorted copy (the
// upper middle for even lengths); none for an empty window.
[[nodiscard]] std::optional<std::uint64_t> window_median(const std::deque<std::uint64_t>& window);

class OperatorBudget {
 public:
    std::map<MoveKey, MoveStats> move_totals;
    std::map<OperatorKey, OpStats> op_totals;
    std::map<BucketKey, OpStats> bucket_totals;
    std::map<OperatorKey, OpStats> op_stats;    // halved
    std::map<BucketKey, OpStats> bucket_stats;  // halved
    std::map<BucketKey, std::deque<std::uint64_t>> distance_windows;
    std::map<PairKey, OpStats> pair_stats;
    AcceptanceWindow acceptance;
    LevelController levels;

    // One use of an operator by the kick phase.
    void record(OperatorKey key, std::uint64_t produced, bool flagged, u128 elapsed_ns);
    // A realised kick distance of an operator at a kick size.
    void record_distance(OperatorKey key, std::uint64_t size, std::uint64_t distance);
    // One recombination that found a partner (always counted as flagged).
    void record_pair(std::uint64_t first, std::uint64_t partner, std::uint64_t produced,
                     u128 elapsed_ns);

    // Evaluation credit of one polished candidate made by `r`. `move_gain`:
    // its score after the move beat the parent; `search_gain`: its score after
    // the search beat the parent; `changed` / `pair_changed`: the operator and
    // pair forms of "the state differs from where it came from".
    void credit_evaluation(const MoveRecord& r, bool move_gain, bool search_gain, bool changed,
                           bool pair_changed);
    // A candidate made by `r` survived a layer. Never halves.
    void credit_layer_kept(const MoveRecord& r);
    // A new run best made by the operator of `r` (move totals untouched). Never halves.
    void count_operator_use(const MoveRecord& r);
    // A new run best made by a move of this kind.
    void count_move_kind(MoveKey key);

    // Share weight of an operator for the kick phase, at least 4.
    [[nodiscard]] std::int64_t weight(OperatorKey key) const;
    // Value of a size bucket of an operator; 16 without meaningful statistics.
    [[nodiscard]] std::int64_t bucket_value(OperatorKey key, std::uint8_t bucket) const;
    // Value of a pair of recombination parents; 16 without statistics.
    [[nodiscard]] std::int64_t pair_value(std::uint64_t first, std::uint64_t second) const;
    // window_median of the (operator, bucket) window; none when absent or empty.
    [[nodiscard]] std::optional<std::uint64_t> distance_median(OperatorKey key,
                                                               std::uint8_t bucket) const;

 private:
    // The pair key of a recombination record with both parents, if any.
    static std::optional<PairKey> pair_of(const MoveRecord& r);
    // Adds 1 to `counter` in every record of the operator of `r`: totals and
    // decaying statistics of the operator and of its size bucket, and the
    // pair's for a recombination with both parents. Never halves.
    void count_for_operator(const MoveRecord& r, std::uint64_t OpStats::*counter);
};

}  // namespace kolvane
