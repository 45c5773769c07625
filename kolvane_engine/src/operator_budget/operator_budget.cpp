/*
 * Keeps kick and move statistics in two layers. The *_totals maps only ever add; op_stats and
 * bucket_stats are halved by halve_if_due after record and credit_evaluation. record counts uses,
 * credit_evaluation and the count_* methods credit outcomes, and record_distance fills per-bucket
 * windows. weight, bucket_value, pair_value and distance_median read only the decaying maps and
 * the windows. Unknown keys get a default or neutral value instead of an entry.
 */
#include "operator_budget/operator_budget.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kolvane {

namespace {

constexpr std::array<std::int64_t, kOperatorKindCount> kBaseWeight = {76, 88, 72, 68, 70, 64};
constexpr std::int64_t kDefaultBonus = 48;

std::size_t kind_index(OperatorKind kind) {
    auto i = static_cast<std::size_t>(kind);
    // A kind outside the table falls back to the last entry.
    return i < kOperatorKindCount ? i : kOperatorKindCount - 1;
}

// Halving rule of the decaying maps, applied after an update.
void halve_if_due(OpStats& s) {
    // Either counter reaching the limit halves the whole entry.
    if (s.attempts >= kHalveAtUses || s.evaluated >= kHalveAtUses) s.halve();
}

}  // namespace

std::int64_t base_weight(OperatorKind kind) { return kBaseWeight[kind_index(kind)]; }
std::int64_t default_weight(OperatorKind kind) { return base_weight(kind) + kDefaultBonus; }

std::optional<std::uint64_t> window_median(const std::deque<std::uint64_t>& window) {
    if (window.empty()) return std::nullopt;
    std::vector<std::uint64_t> sorted(window.begin(), window.end());
    std::sort(sorted.begin(), sorted.end());
    // For an even count this takes the upper middle: 4 values give sorted[2].
    return sorted[sorted.size() / 2];
}

void OperatorBudget::record(OperatorKey key, std::uint64_t produced, bool flagged,
                            u128 elapsed_ns) {
    auto apply = [&](OpStats& s) {
        s.attempts += 1;
        s.produced += produced;
        s.elapsed_ns += elapsed_ns;
        if (flagged) s.flagged += 1;
    };
    // Totals get the same update but never the halving.
    apply(op_totals[key]);
    OpStats& decayed = op_stats[key];
    apply(decayed);
    halve_if_due(decayed);
}

void OperatorBudget::record_distance(OperatorKey key, std::uint64_t size, std::uint64_t distance) {
    // The window is per operator and size bucket. operator[] creates it on first use.
    auto& window = distance_windows[{key, size_bucket(size)}];
    if (window.size() >= kDistanceWindow) window.pop_front();
    window.push_back(distance);
}

void OperatorBudget::record_pair(std::uint64_t first, std::uint64_t partner, std::uint64_t produced,
                                 u128 elapsed_ns) {
    OpStats& s = pair_stats[{first, partner}];
    s.attempts += 1;
    s.produced += produced;
    s.elapsed_ns += elapsed_ns;
    // Every recorded pair use counts as flagged.
    s.flagged += 1;
}

std::optional<PairKey> OperatorBudget::pair_of(const MoveRecord& r) {
    // Only Recombine records with both parents have a pair.
    if (!r.operator_key || r.operator_key->kind != OperatorKind::Recombine) return std::nullopt;
    if (!r.first_parent || !r.second_parent) return std::nullopt;
    return PairKey{*r.first_parent, *r.second_parent};
}

void OperatorBudget::credit_evaluation(const MoveRecord& r, bool move_gain, bool search_gain,
                                       bool changed, bool pair_changed) {
    MoveStats& m = move_totals[r.move_key];
    m.evaluated += 1;
    if (move_gain) m.move_gains += 1;
    if (search_gain) m.search_gains += 1;
    // Move totals are credited even when no operator is attached.
    if (!r.operator_key) return;

    auto apply = [&](OpStats& s, bool ch) {
        s.evaluated += 1;
        if (move_gain) s.move_gains += 1;
        if (search_gain) s.search_gains += 1;
        if (ch) s.changed += 1;
    };
    const OperatorKey key = *r.operator_key;
    // The bucket comes from kick_level: a kick level of 5 falls in bucket 2.
    const BucketKey bucket{key, size_bucket(r.kick_level)};
    apply(op_totals[key], changed);
    apply(bucket_totals[bucket], changed);
    OpStats& op = op_stats[key];
    apply(op, changed);
    halve_if_due(op);
    OpStats& bs = bucket_stats[bucket];
    apply(bs, changed);
    halve_if_due(bs);
    // Pair entries count pair_changed rather than changed, and are not halved here.
    if (auto pk = pair_of(r)) apply(pair_stats[*pk], pair_changed);
}

// The member pointer picks which counter to bump in all five maps. Unlike credit_evaluation, no
// halving check follows.
void OperatorBudget::count_for_operator(const MoveRecord& r, std::uint64_t OpStats::*counter) {
    if (!r.operator_key) return;
    const OperatorKey key = *r.operator_key;
    const BucketKey bucket{key, size_bucket(r.kick_level)};
    op_totals[key].*counter += 1;
    op_stats[key].*counter += 1;
    bucket_totals[bucket].*counter += 1;
    bucket_stats[bucket].*counter += 1;
    if (auto pk = pair_of(r)) pair_stats[*pk].*counter += 1;
}

void OperatorBudget::credit_layer_kept(const MoveRecord& r) {
    move_totals[r.move_key].layer_kept += 1;
    count_for_operator(r, &OpStats::layer_kept);
}

void OperatorBudget::count_operator_use(const MoveRecord& r) {
    count_for_operator(r, &OpStats::global_bests);
}

void OperatorBudget::count_move_kind(MoveKey key) { move_totals[key].global_bests += 1; }

std::int64_t OperatorBudget::weight(OperatorKey key) const {
    auto it = op_stats.find(key);
    if (it == op_stats.end()) return default_weight(key.kind);
    const OpStats& s = it->second;
    // m is the largest of the three use counts. No products at m >= 3 costs 72; otherwise, nothing
    // evaluated at m >= 4 costs 36. Any m < 4 adds 36. Example: attempts 3, produced 0, evaluated
    // 0 gives -72 + 36. Since value() is 0 here, the weight is base - 36, floored at 4. Two
    // attempts give base + 36.
    const std::uint64_t m = std::max({s.attempts, s.produced, s.evaluated});
    std::int64_t adjustment = 0;
    if (s.produced == 0 && m >= 3) {
        adjustment = -72;
    } else if (s.evaluated == 0 && m >= 4) {
        adjustment = -36;
    }
    if (m < 4) adjustment += 36;
    const std::int64_t w =
        quelmar::sat_add_i64(quelmar::sat_add_i64(s.value(), adjustment), base_weight(key.kind));
    return w > 4 ? w : 4;
}

std::int64_t OperatorBudget::bucket_value(OperatorKey key, std::uint8_t bucket) const {
    auto it = bucket_stats.find({key, bucket});
    // An entry whose use and gain counters are all zero also counts as neutral, even if changed or
    // flagged are set.
    if (it == bucket_stats.end()) return kNeutralValue;
    const OpStats& s = it->second;
    if (s.attempts == 0 && s.produced == 0 && s.evaluated == 0 && s.layer_kept == 0 &&
        s.global_bests == 0) {
        return kNeutralValue;
    }
    return s.value();
}

std::int64_t OperatorBudget::pair_value(std::uint64_t first, std::uint64_t second) const {
    auto it = pair_stats.find({first, second});
    return it == pair_stats.end() ? kNeutralValue : it->second.value();
}

std::optional<std::uint64_t> OperatorBudget::distance_median(OperatorKey key,
                                                             std::uint8_t bucket) const {
    auto it = distance_windows.find({key, bucket});
    // An absent window gives nullopt, like an empty one.
    if (it == distance_windows.end()) return std::nullopt;
    return window_median(it->second);
}

}  // namespace kolvane
