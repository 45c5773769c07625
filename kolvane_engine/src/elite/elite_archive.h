// EliteArchive: per run, up to `capacity` good and mutually different tours.
//
// Difference is measured on niches: the adapter describes a tour by a short
// list of integer features; the archive tracks each feature's range over the
// tours offered (bounds only widen) and cuts it into eight cells, so a tour
// falls into the niche named by its cells. A rebuild keeps capacity / 4 (at
// least 1) places for the plain best tours, then one place for the best tour
// of each niche, then fills by quality. An adapter with empty feature lists
// gets a plain mode that keeps one tour per signature hash before filling.
//
// Invariants after every rebuild: entries are in elite order, their tour
// hashes are distinct and there are at most `capacity` of them. Capacity 0
// switches the archive off. Features are asked of the adapter afresh every
// time they are needed; nothing caches them. One run, one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "adapter/search_adapter.h"
#include "core/move_record.h"
#include "core/records.h"
#include "core/run_stats.h"
#include "operator_budget/operator_budget.h"

namespace kolvane {

using NicheKey = std::vector<std::uint64_t>;  // one cell 0..7 per feature

struct FeatureBounds {
    std::uint64_t count = 0;
    std::vector<std::int64_t> min;
    std::vector<std::int64_t> max;
};

inline constexpr std::uint64_t kNicheCells = 8;
inline constexpr std::uint64_t kEliteReserveLimit = 1024;

// Cells of a feature list against bounds; none when the lengths differ.
// Cell = 7 * (f - min) / (max - min), truncated, clamped to 0..7; 0 when the
// range is empty.
[[nodiscard]] std::optional<NicheKey> niche_key_of(const FeatureBounds& bounds,
                                                   std::span<const std::int64_t> features);
// Sum of |a_i - b_i| over the common length.
[[nodiscard]] std::uint64_t niche_key_distance(const NicheKey& a, const NicheKey& b);
// Number of distinct signature hashes (0 for no entries).
[[nodiscard]] std::uint64_t elite_diversity(std::span<const EliteEntry> entries);

class EliteArchive {
 public:
    std::optional<FeatureBounds> bounds;
    std::vector<EliteEntry> entries;  // elite order, distinct tour hashes
    std::uint64_t capacity = 0;
    std::uint64_t niche_count = 0;  // distinct niche keys after the last rebuild

    explicit EliteArchive(std::uint64_t max_entries) : capacity(max_entries) {
        entries.reserve(std::min(max_entries, kEliteReserveLimit));
    }

    [[nodiscard]] bool empty() const { return entries.empty(); }
    [[nodiscard]] std::size_t size() const { return entries.size(); }

    // Widens the bounds with every offered tour, appends copies, rebuilds.
    // Nothing happens with capacity 0.
    template <HasTourFeatures A>
    void offer(const A& adapter, std::span<const EliteEntry> offered);

    // Widens the bounds by a tour's features (a list of another length, or an
    // empty list, changes nothing).
    template <HasTourFeatures A>
    void update_bounds(const A& adapter, const Tour& tour);

    // Recomputes the kept entries (see the header comment).
    template <HasTourFeatures A>
    void rebuild(const A& adapter);

    template <HasTourFeatures A>
    [[nodiscard]] std::optional<NicheKey> niche_key(const A& adapter, const Tour& tour) const;

    // Distance between the niches of two tours; none unless both have a key.
    template <HasTourFeatures A>
    [[nodiscard]] std::optional<std::uint64_t> niche_distance(const A& adapter, const Tour& a,
                                                              const Tour& b) const;

    // Without bounds the entries in order; with bounds first the first entry
    // of each niche, then all others, each in entry order.
    template <HasTourFeatures A>
    [[nodiscard]] std::vector<const EliteEntry*> admission_order(const A& adapter) const;
    // The same with each entry's niche key (none without bounds).
    template <HasTourFeatures A>
    [[nodiscard]] std::vector<std::pair<const EliteEntry*, std::optional<NicheKey>>>
    admission_with_keys(const A& adapter) const;

    // A recombination partner for `current`: preferably an entry with another
    // tour and another signature, else one with another tour; scanning from
    // seed mod |candidates|, the largest niche distance wins, then the largest
    // pair value of the budget; full ties keep the first met. nullptr when
    // there is none. The pointer is valid until the archive changes.
    template <HasTourFeatures A>
    [[nodiscard]] const EliteEntry* pick_partner(const A& adapter, const EliteEntry& current,
                                                 std::uint64_t seed,
                                                 const OperatorBudget& budget) const;

 private:
    template <HasTourFeatures A>
    std::vector<std::int64_t> features_of(const A& adapter, const Tour& tour) const {
        std::vector<std::int64_t> f;
        adapter.tour_features(tour, tour.cost(), f);
        return f;
    }
};

// Moves up to min(beam_width, elite_slots) archive entries into the beam:
// never one whose tour is already in the beam, nor two of one niche or of one
// signature. A full beam gives up its last entry not protected by an
// accepted-worse record in `history` (the last entry when all are); the beam
// is re-sorted by elite order after each pick. Returns the number of entries
// put back, which is also added to stats.reinjected_entries.
template <HasTourFeatures A>
std::uint64_t reinject_elite(const A& adapter, const EliteArchive& archive,
                             std::vector<EliteEntry>& beam, const MoveHistory& history,
                             std::uint64_t beam_width, std::uint64_t elite_slots, RunStats& stats);

// ---------------------------------------------------------------------------

template <HasTourFeatures A>
void EliteArchive::offer(const A& adapter, std::span<const EliteEntry> offered) {
    if (capacity == 0) return;
    for (const EliteEntry& e : offered) {
        update_bounds(adapter, e.tour);
        entries.push_back(e);
    }
    rebuild(adapter);
}

template <HasTourFeatures A>
void EliteArchive::update_bounds(const A& adapter, const Tour& tour) {
    const std::vector<std::int64_t> f = features_of(adapter, tour);
    if (f.empty()) return;
    if (!bounds) {
        bounds = FeatureBounds{f.size(), f, f};
        return;
    }
    if (bounds->count != f.size()) return;
    for (std::size_t i = 0; i < f.size(); ++i) {
        bounds->min[i] = std::min(bounds->min[i], f[i]);
        bounds->max[i] = std::max(bounds->max[i], f[i]);
    }
}

template <HasTourFeatures A>
std::optional<NicheKey> EliteArchive::niche_key(const A& adapter, const Tour& tour) const {
    if (!bounds) return std::nullopt;
    const std::vector<std::int64_t> f = features_of(adapter, tour);
    return niche_key_of(*bounds, f);
}

template <HasTourFeatures A>
std::optional<std::uint64_t> EliteArchive::niche_distance(const A& adapter, const Tour& a,
                                                          const Tour& b) const {
    auto ka = niche_key(adapter, a);
    if (!ka) return std::nullopt;
    auto kb = niche_key(adapter, b);
    if (!kb) return std::nullopt;
    return niche_key_distance(*ka, *kb);
}

template <HasTourFeatures A>
void EliteArchive::rebuild(const A& adapter) {
    std::stable_sort(entries.begin(), entries.end(), RebuildOrder{});
    std::vector<EliteEntry> d;
    d.reserve(entries.size());
    {
        std::unordered_set<std::uint64_t> seen;
        seen.reserve(entries.size());
        for (EliteEntry& e : entries) {
            if (seen.insert(e.tour_hash).second) d.push_back(std::move(e));
        }
    }
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, d.size()));
    std::vector<bool> keep(d.size(), false);
    std::size_t kept = 0;
    auto take = [&](std::size_t i) {
        keep[i] = true;
        ++kept;
    };
    std::vector<std::optional<NicheKey>> keys(d.size());

    if (bounds) {
        const std::size_t r = static_cast<std::size_t>(std::max<std::uint64_t>(capacity / 4, 1));
        for (std::size_t i = 0; i < d.size() && i < r; ++i) take(i);
        // First entry of each niche, in D's order; D's rebuild order refines
        // the elite order, so the representatives are already in elite order.
        std::vector<std::size_t> reps;
        std::vector<const NicheKey*> rep_keys;
        for (std::size_t i = 0; i < d.size(); ++i) {
            keys[i] = niche_key_of(*bounds, features_of(adapter, d[i].tour));
            if (!keys[i]) continue;
            bool met = false;
            for (const NicheKey* k : rep_keys) {
                if (*k == *keys[i]) {
                    met = true;
                    break;
                }
            }
            if (!met) {
                reps.push_back(i);
                rep_keys.push_back(&*keys[i]);
            }
        }
        std::stable_sort(reps.begin(), reps.end(), [&](std::size_t a, std::size_t b) {
            return elite_order_less(d[a], d[b]);
        });
        for (std::size_t i : reps) {
            if (kept >= cap) break;
            if (!keep[i]) take(i);
        }
    } else {
        std::unordered_set<std::uint64_t> signatures;
        for (std::size_t i = 0; i < d.size() && kept < cap; ++i) {
            if (signatures.insert(d[i].signature_hash).second) take(i);
        }
    }
    for (std::size_t i = 0; i < d.size() && kept < cap; ++i) {
        if (!keep[i]) take(i);
    }

    entries.clear();
    std::vector<const NicheKey*> distinct;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (!keep[i]) continue;
        if (bounds && keys[i]) {
            bool met = false;
            for (const NicheKey* k : distinct) {
                if (*k == *keys[i]) {
                    met = true;
                    break;
                }
            }
            if (!met) distinct.push_back(&*keys[i]);
        }
        entries.push_back(std::move(d[i]));
    }
    std::stable_sort(entries.begin(), entries.end(), EliteOrder{});
    niche_count = bounds ? distinct.size() : 0;
}

template <HasTourFeatures A>
std::vector<std::pair<const EliteEntry*, std::optional<NicheKey>>>
EliteArchive::admission_with_keys(const A& adapter) const {
    std::vector<std::pair<const EliteEntry*, std::optional<NicheKey>>> out;
    out.reserve(entries.size());
    if (!bounds) {
        for (const EliteEntry& e : entries) out.emplace_back(&e, std::nullopt);
        return out;
    }
    std::vector<std::optional<NicheKey>> keys;
    keys.reserve(entries.size());
    for (const EliteEntry& e : entries) keys.push_back(niche_key(adapter, e.tour));
    std::vector<bool> first(entries.size(), false);
    std::vector<const NicheKey*> met;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!keys[i]) continue;
        bool seen = false;
        for (const NicheKey* k : met) {
            if (*k == *keys[i]) {
                seen = true;
                break;
            }
        }
        if (!seen) {
            met.push_back(&*keys[i]);
            first[i] = true;
            out.emplace_back(&entries[i], keys[i]);
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!first[i]) out.emplace_back(&entries[i], keys[i]);
    }
    return out;
}

template <HasTourFeatures A>
std::vector<const EliteEntry*> EliteArchive::admission_order(const A& adapter) const {
    std::vector<const EliteEntry*> out;
    for (const auto& [entry, key] : admission_with_keys(adapter)) out.push_back(entry);
    return out;
}

template <HasTourFeatures A>
const EliteEntry* EliteArchive::pick_partner(const A& adapter, const EliteEntry& current,
                                             std::uint64_t seed,
                                             const OperatorBudget& budget) const {
    std::vector<const EliteEntry*> list;
    for (const EliteEntry& e : entries) {
        if (e.tour_hash != current.tour_hash && e.signature_hash != current.signature_hash) {
            list.push_back(&e);
        }
    }
    if (list.empty()) {
        for (const EliteEntry& e : entries) {
            if (e.tour_hash != current.tour_hash) list.push_back(&e);
        }
    }
    if (list.empty()) return nullptr;

    const std::optional<NicheKey> current_key = niche_key(adapter, current.tour);
    auto distance_to = [&](const EliteEntry& e) -> std::uint64_t {
        if (!current_key) return 0;
        auto k = niche_key(adapter, e.tour);
        return k ? niche_key_distance(*current_key, *k) : 0;
    };
    const std::size_t n = list.size();
    const auto start = static_cast<std::size_t>(seed % n);
    const EliteEntry* best = list[start];
    std::uint64_t best_distance = distance_to(*best);
    std::int64_t best_value = budget.pair_value(current.signature_hash, best->signature_hash);
    for (std::size_t i = 1; i < n; ++i) {
        const EliteEntry* c = list[(start + i) % n];
        const std::uint64_t d = distance_to(*c);
        const std::int64_t v = budget.pair_value(current.signature_hash, c->signature_hash);
        if (d > best_distance || (d == best_distance && v > best_value)) {
            best = c;
            best_distance = d;
            best_value = v;
        }
    }
    return best;
}

template <HasTourFeatures A>
std::uint64_t reinject_elite(const A& adapter, const EliteArchive& archive,
                             std::vector<EliteEntry>& beam, const MoveHistory& history,
                             std::uint64_t beam_width, std::uint64_t elite_slots, RunStats& stats) {
    const std::uint64_t n = std::min(beam_width, elite_slots);
    if (n == 0 || archive.empty() || beam.empty()) return 0;
    std::unordered_set<std::uint64_t> in_beam;
    for (const EliteEntry& e : beam) in_beam.insert(e.tour_hash);

    std::vector<EliteEntry> picks;
    std::vector<NicheKey> niches;
    std::unordered_set<std::uint64_t> signatures;
    for (const auto& [entry, key] : archive.admission_with_keys(adapter)) {
        if (picks.size() >= n) break;
        if (in_beam.count(entry->tour_hash) != 0) continue;
        if (key) {
            if (std::find(niches.begin(), niches.end(), *key) != niches.end()) continue;
            niches.push_back(*key);
        }
        if (!signatures.insert(entry->signature_hash).second) continue;
        picks.push_back(*entry);
    }
    stats.reinjected_entries += picks.size();

    auto is_protected = [&](const EliteEntry& e) {
        auto it = history.find(e.tour_hash);
        return it != history.end() && it->second.accepted_worse != 0;
    };
    for (EliteEntry& pick : picks) {
        if (beam.size() < beam_width) {
            beam.push_back(std::move(pick));
        } else {
            std::size_t slot = beam.size() - 1;
            for (std::size_t i = beam.size(); i-- > 0;) {
                if (!is_protected(beam[i])) {
                    slot = i;
                    break;
                }
            }
            beam[slot] = std::move(pick);
        }
        std::stable_sort(beam.begin(), beam.end(), EliteOrder{});
    }
    return picks.size();
}

}  // namespace kolvane
