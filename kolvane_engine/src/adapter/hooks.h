// The records that cross the engine's problem hooks: what the engine asks of
// the local-search step (LocalSearchRequest), what the step and a kick return
// (LocalSearchOutcome, KickOutcome) and the ranked moves the engine builds
// candidates from (RankedMove over TourMove).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "adapter/step_stats.h"
#include "core/learning_events.h"
#include "tour/tour.h"

namespace kolvane {

enum class LocalSearchKind : std::uint8_t {
    Seed = 0,         // run start, once per seed tour
    Scout = 1,        // scout phase; also the phase of construction kicks
    Intensify = 2,    // intensify phase
    Kick = 3,         // kick layer; also the phase of kick-phase and restart kicks
    FinalPolish = 4,  // run finish, once
};

struct LocalSearchRequest {
    std::uint64_t key = 0;              // run index; the adapter keys per-run state by it
    std::uint64_t iteration = 0;        // the run's iteration as the caller gives it
    std::uint64_t candidate_index = 0;  // position of the tour in its batch
    std::uint64_t stagnation = 0;       // iterations since the run's last new best
    std::uint64_t random = 0;           // one output word of the run's generator
    LocalSearchKind kind = LocalSearchKind::Seed;
    friend bool operator==(const LocalSearchRequest&, const LocalSearchRequest&) = default;
};

struct LocalSearchOutcome {
    StepStats stats;                    // merged with RunStats::merge_step
    std::vector<LearningEvent> events;  // appended to the state's pending events
    quelmar::Tour tour;                 // replaces the offered tour, costs unchecked
    std::uint64_t evaluations = 0;      // evaluations made
    std::uint64_t improved = 0;         // evaluations that returned a cheaper tour
    std::uint64_t failed = 0;           // evaluations that failed
};

struct KickOutcome {
    // Absent when no item was recorded; otherwise both keys absent and the
    // recorded items in order.
    std::optional<PendingTrace> trace;
    quelmar::Tour tour;               // the kicked tour
    std::uint64_t applied = 0;        // moves applied (one pass may apply two)
    std::uint64_t failed_passes = 0;  // passes that changed nothing
};

// clang-tidy 14 reads the 0 that a defaulted <=> compares against as a null pointer.
// NOLINTBEGIN(modernize-use-nullptr)

// Moves, in tour positions. TwoOpt: i < j, Tour::apply_two_opt.
struct TwoOptMove {
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    friend auto operator<=>(const TwoOptMove&, const TwoOptMove&) = default;
};
// Tour::relocate_segment(start, len, target).
struct RelocateMove {
    std::uint64_t start = 0;
    std::uint64_t len = 0;
    std::uint64_t target = 0;
    friend auto operator<=>(const RelocateMove&, const RelocateMove&) = default;
};
// Tour::exchange_segments({p0, p1, p2, p3}).
struct ExchangeMove {
    std::uint64_t p0 = 0;
    std::uint64_t p1 = 0;
    std::uint64_t p2 = 0;
    std::uint64_t p3 = 0;
    friend auto operator<=>(const ExchangeMove&, const ExchangeMove&) = default;
};
// NOLINTEND(modernize-use-nullptr)

// Tags in this order: TwoOpt 0, Relocate 1, Exchange 2 (variant index).
using TourMove = std::variant<TwoOptMove, RelocateMove, ExchangeMove>;

// One entry of a ranked list, best first; the engine relies on the order,
// never on the score.
struct RankedMove {
    std::int64_t score = 0;
    TourMove move;
    friend bool operator==(const RankedMove&, const RankedMove&) = default;
};

// Move families of TspAdapter::ranked_moves.
inline constexpr std::uint16_t kSelectTwoOpt = 2;
inline constexpr std::uint16_t kSelectRelocate = 1;

}  // namespace kolvane
