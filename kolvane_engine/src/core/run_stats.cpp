/*
 * Merges per-run statistics and lists the shown ones, all driven by the stats_table::kFields
 * tuple. merge walks the table and applies each field's rule through merge_field. The add_into
 * recursion sums integers, records with an add method, maps and fixed arrays. merge_step folds one
 * adapter step's maps in the same way. The two output functions walk the same table, keep the
 * keyed fields of one value type and fill a fixed array sized by shown_count, in table order.
 */
#include "core/run_stats.h"

#include <algorithm>
#include <type_traits>

namespace kolvane {

namespace {

// An absent gain loses to any present one; two absent gains stay absent.
std::optional<std::int64_t> max_gain(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// Wrapping sum of counters, and of maps (absent keys inserted), arrays and
// statistics records entry by entry.
template <class T>
void add_into(T& into, const T& from) {
    // Unsigned counters add directly and wrap on overflow.
    if constexpr (std::is_integral_v<T> || std::is_same_v<T, u128>) {
        into += from;
    } else if constexpr (requires { into.add(from); }) {
        into.add(from);
    } else if constexpr (requires { into[from.begin()->first]; }) {
        for (const auto& [key, value] : from) add_into(into[key], value);
    } else {
        // Both arrays are of one type and so of one size, which makes indexing by into's size
        // cover from too.
        for (std::size_t i = 0; i < into.size(); ++i) add_into(into[i], from[i]);
    }
}

template <class Field>
void merge_field(RunStats& into, const RunStats& from) {
    auto& a = into.*Field::kMember;
    const auto& b = from.*Field::kMember;
    if constexpr (Field::kRule == MergeRule::Sum) {
        add_into(a, b);
    } else if constexpr (Field::kRule == MergeRule::Maximum) {
        a = std::max(a, b);
    } else if constexpr (Field::kRule == MergeRule::SignedMaximum) {
        a = max_gain(a, b);
    } else if constexpr (Field::kRule == MergeRule::FirstNonZero) {
        // Example: into 0 and from 7 gives 7; into 5 and from 7 keeps 5.
        if (a == 0) a = b;
    } else {
        static_assert(Field::kRule == MergeRule::Carried);
        // Only a summary whose beam width is non-zero replaces this one, so an empty side never
        // erases a set one.
        if (b.present()) a = b;
    }
}

// Calls `visit` on every field of the table, in table order.
template <class Visit>
void for_each_field(Visit&& visit) {
    // The comma fold visits the fields left to right, which fixes the output order.
    std::apply([&](const auto&... field) { (visit(field), ...); }, stats_table::kFields);
}

}  // namespace

void RunStats::merge(const RunStats& from) {
    for_each_field(
        [&](const auto& field) { merge_field<std::remove_cvref_t<decltype(field)>>(*this, from); });
}

void RunStats::merge_step(const StepStats& step) {
    largest_gain = max_gain(largest_gain, step.gain);
    add_into(step_counters, step.counters);
    add_into(step_timer_counts, step.timer_counts);
    add_into(step_timer_nanos, step.timer_nanos);
}

std::uint64_t RunStats::step_counter(std::uint16_t id) const {
    auto it = step_counters.find(id);
    // An unreported id reads as 0 without inserting it, which keeps the lookup const.
    return it == step_counters.end() ? 0 : it->second;
}

// Example: 1500000000 ns gives 1.5 seconds.
double nanos_to_seconds(u128 ns) { return static_cast<double>(ns) / 1e9; }

std::array<StatsCounterOutput, kStatsCounterOutputs> stats_counter_outputs(const RunStats& s) {
    std::array<StatsCounterOutput, kStatsCounterOutputs> out{};
    std::size_t next = 0;
    for_each_field([&](const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        // The if constexpr sends only u64 fields here, and kStatsCounterOutputs counts exactly the
        // keyed ones, so next fills the array with no gap and no overrun.
        if constexpr (std::is_same_v<stats_table::ValueOf<Field>, std::uint64_t>) {
            if (!field.key.empty()) out[next++] = {field.key, s.*Field::kMember};
        }
    });
    return out;
}

std::array<StatsTimingOutput, kStatsTimingOutputs> stats_timing_outputs(const RunStats& s) {
    std::array<StatsTimingOutput, kStatsTimingOutputs> out{};
    std::size_t next = 0;
    for_each_field([&](const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        // The same walk for u128 timers, each total converted to seconds.
        if constexpr (std::is_same_v<stats_table::ValueOf<Field>, u128>) {
            if (!field.key.empty()) out[next++] = {field.key, nanos_to_seconds(s.*Field::kMember)};
        }
    });
    return out;
}

}  // namespace kolvane
