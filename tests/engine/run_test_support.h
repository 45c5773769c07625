// Helpers shared by the run tests over the toy adapter.
#pragma once

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

#include "engine/support/toy_adapter.h"
#include "learning/learning_memory.h"

namespace kolvane::testing {

// The local-search requests the adapter saw, sorted: thread timing changes only
// the order in which they arrive.
inline std::vector<LocalSearchRequest> sorted_requests(const ToyAdapter& adapter) {
    std::vector<LocalSearchRequest> out;
    for (const ToyCall& call : adapter.calls()) {
        if (call.hook == ToyHook::LocalSearch) out.push_back(call.request);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.key, a.iteration, a.kind, a.candidate_index, a.random) <
               std::tie(b.key, b.iteration, b.kind, b.candidate_index, b.random);
    });
    return out;
}

inline std::size_t step_calls(const ToyAdapter& adapter) {
    return adapter.count_calls(ToyHook::LocalSearch);
}

// What a learning memory has taken in, in a comparable form: its counters,
// recent lists, scores and tallies (maps sorted by key).
inline std::vector<std::uint64_t> learning_footprint(const LearningMemory& m) {
    std::vector<std::uint64_t> v;
    const auto counters = m.exported_counters();
    v.insert(v.end(), counters.begin(), counters.end());
    const auto tallies = m.tally_summary();
    v.insert(v.end(), tallies.begin(), tallies.end());
    v.push_back(m.counters.decays);
    auto sorted_rows = [&v](std::vector<std::vector<std::uint64_t>> rows) {
        std::sort(rows.begin(), rows.end());
        v.push_back(rows.size());
        for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
    };
    auto as_u64 = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
    std::vector<std::vector<std::uint64_t>> rows;
    for (const auto& list : {m.recent_positive, m.recent_negative}) {
        v.push_back(list.size());
        v.insert(v.end(), list.begin(), list.end());
    }
    for (const auto* scores : {&m.key_reward, &m.key_penalty, &m.visits}) {
        rows.clear();
        for (const auto& [key, w] : *scores) rows.push_back({key, as_u64(w)});
        sorted_rows(rows);
    }
    for (const auto* scores : {&m.move_reward, &m.move_penalty}) {
        rows.clear();
        for (const auto& [key, w] : *scores) rows.push_back({key.kind, key.param, as_u64(w)});
        sorted_rows(rows);
    }
    rows.clear();
    for (const auto& [key, t] : m.key_tally) rows.push_back({key, t.seen, t.positive, t.negative});
    sorted_rows(rows);
    rows.clear();
    for (const auto& [key, t] : m.move_tally) {
        rows.push_back({key.kind, key.param, t.seen, t.positive, t.negative});
    }
    sorted_rows(rows);
    rows.clear();
    for (const auto& [id, t] : m.context_key_tally) {
        rows.push_back({id.context, id.kind, id.key, t.seen, t.positive, t.negative});
    }
    sorted_rows(rows);
    return v;
}

inline ToyOptions never_improving() {
    ToyOptions o;
    o.never_improve = true;
    return o;
}

// The toy adapter with scripted hooks, for tests that need to know every
// candidate in advance:
// - ranked moves: the same two lists for every tour (`two_opt` for selector 2,
//   `relocate` otherwise);
// - kicks: a kick of size s reverses positions 1..=s+1 of the tour (s clamped
//   to 1..n-3) whatever the generator, so kicks of one tour with equal sizes
//   give equal tours; every size asked for is recorded;
// - local search: the toy's; with `tour_per_run`, the seed polish of run r
//   returns its seed with positions 1..=r+2 reversed instead, so on a flat
//   problem every run starts from a tour of its own at the same cost.
class ScriptedAdapter : public ToyAdapter {
 public:
    using ToyAdapter::ToyAdapter;

    std::vector<RankedMove> two_opt;
    std::vector<RankedMove> relocate;
    bool tour_per_run = false;

    LocalSearchOutcome lkh_search_step(const quelmar::Tour& tour,
                                       const LocalSearchRequest& request) const {
        LocalSearchOutcome out = ToyAdapter::lkh_search_step(tour, request);
        if (tour_per_run && request.kind == LocalSearchKind::Seed) {
            out.tour = reversed(tour, request.key + 2);
        }
        return out;
    }
    std::vector<RankedMove> ranked_moves(const quelmar::Tour&, std::uint16_t selector) const {
        return selector == kSelectTwoOpt ? two_opt : relocate;
    }
    KickOutcome kick(const quelmar::Tour& tour, std::uint64_t size, std::uint64_t&, std::uint64_t,
                     LocalSearchKind) const {
        {
            std::lock_guard lock(kick_mutex_);
            kick_sizes_.push_back(size);
        }
        KickOutcome out;
        out.tour = kicked(tour, size);
        out.applied = 1;
        return out;
    }

    // The tour a kick of `size` makes of `tour`.
    quelmar::Tour kicked(const quelmar::Tour& tour, std::uint64_t size) const {
        const std::uint64_t top = dimension() > 3 ? dimension() - 3 : 1;
        return reversed(tour, std::clamp<std::uint64_t>(size, 1, top) + 1);
    }
    // `tour` with positions 1..=last reversed.
    quelmar::Tour reversed(quelmar::Tour tour, std::uint64_t last) const {
        (void)tour.apply_two_opt(0, last, metric());
        return tour;
    }
    std::vector<std::uint64_t> kick_sizes() const {
        std::lock_guard lock(kick_mutex_);
        return kick_sizes_;
    }
    void clear_kick_sizes() const {
        std::lock_guard lock(kick_mutex_);
        kick_sizes_.clear();
    }

 private:
    mutable std::mutex kick_mutex_;
    mutable std::vector<std::uint64_t> kick_sizes_;
};

static_assert(SearchAdapter<ScriptedAdapter>);

}  // namespace kolvane::testing
