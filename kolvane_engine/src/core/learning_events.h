// The events a run sends to its learning memory, in batches, and the trace a
// kick leaves behind for grading. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/engine_keys.h"

namespace kolvane {

enum class OutcomeStage : std::uint8_t {
    Constructed = 0,
    MoveGain = 1,
    SearchGain = 2,
    Selected = 3,
    LayerKept = 4,
    GlobalBest = 5,
};
inline constexpr std::size_t kOutcomeStageCount = 6;

// One move recorded by a kick: base node key, optional first node key and
// optional edge key, and the move.
struct TraceItem {
    std::uint64_t base_key = 0;
    std::optional<std::uint64_t> first_key;
    std::optional<std::uint64_t> second_key;
    MoveKey move_key;
    friend bool operator==(const TraceItem&, const TraceItem&) = default;
};

// A trace waiting to be graded: a TraceOutcome without its grade. The engine
// sets `key` to the parent's tour hash and `second_key` to the parent's
// signature hash where the kick left them absent.
struct PendingTrace {
    std::optional<std::uint64_t> key;
    std::optional<std::uint64_t> second_key;
    std::vector<TraceItem> items;
    friend bool operator==(const PendingTrace&, const PendingTrace&) = default;
};

// A new run best (or the run's first best); grade is always 4.
struct KeyOutcome {
    std::uint64_t key = 0;
    std::uint8_t grade = 4;
    friend bool operator==(const KeyOutcome&, const KeyOutcome&) = default;
};

struct CandidateOutcome {
    std::optional<MoveKey> move_key;  // absent = no move (kind 7 on the wire)
    std::uint64_t key = 0;            // tour hash of the state
    bool positive = true;
    std::uint8_t repeat = 0;
    OutcomeStage stage = OutcomeStage::Constructed;
    friend bool operator==(const CandidateOutcome&, const CandidateOutcome&) = default;
};

// Grade: 0 the state did not change, 1 it changed, 2 it also beat its parent.
struct TraceOutcome {
    std::optional<std::uint64_t> key;
    std::optional<std::uint64_t> second_key;
    std::vector<TraceItem> items;
    std::uint8_t grade = 0;
    friend bool operator==(const TraceOutcome&, const TraceOutcome&) = default;
};

using LearningEvent = std::variant<KeyOutcome, CandidateOutcome, TraceOutcome>;

// The grade-4 event of a new best.
inline void push_key_outcome(std::vector<LearningEvent>& batch, std::uint64_t key) {
    batch.emplace_back(KeyOutcome{key, 4});
}
// A candidate outcome with repeat 0.
inline void push_candidate_outcome(std::vector<LearningEvent>& batch, std::uint64_t key,
                                   OutcomeStage stage, std::optional<MoveKey> move_key,
                                   bool positive) {
    batch.emplace_back(CandidateOutcome{move_key, key, positive, 0, stage});
}

}  // namespace kolvane
