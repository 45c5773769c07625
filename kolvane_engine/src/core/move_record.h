// MoveRecord: the account of how a candidate state was made, kept on the
// state and, keyed by tour hash, in the run's history of the current beam.
// RecombineContext: what the kick phase tells the recombination hook.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/engine_keys.h"

namespace kolvane {

struct MoveRecord {
    std::optional<std::uint64_t> first_parent;    // signature hash of the parent entry
    std::optional<std::uint64_t> second_parent;   // signature hash of the recombination partner
    std::optional<std::int64_t> reference_score;  // score an accepted-worse chain must beat
    std::optional<std::uint64_t> reference_hash;  // tour hash belonging to reference_score
    std::int64_t parent_score = 0;
    std::int64_t move_score = 0;        // score right after the move, before local search
    std::uint64_t kick_level = 0;       // kick size; 0 for a ranked move
    std::uint64_t candidate_index = 0;  // position among the parent's candidates
    MoveKey move_key;
    std::optional<OperatorKey> operator_key;  // absent for ranked moves
    std::uint8_t accepted = 0;          // this state or an ancestor was accepted although worse
    std::uint8_t acceptance_level = 0;  // 1..4, level of that acceptance
    std::uint8_t accepted_worse = 0;    // this very state was accepted although worse
    std::uint8_t chain_length = 0;      // generations in the acceptance chain, saturating at 255
    friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

// How each state of the current beam was made, keyed by tour hash.
using MoveHistory = std::unordered_map<std::uint64_t, MoveRecord>;

struct RecombineContext {
    std::int64_t current_score = 0;
    std::uint64_t current_tour_hash = 0;
    std::uint64_t current_signature_hash = 0;
    std::int64_t partner_score = 0;
    std::uint64_t partner_tour_hash = 0;
    std::uint64_t partner_signature_hash = 0;
    std::int64_t best_score = 0;
    std::uint64_t best_tour_hash = 0;
    std::uint64_t best_signature_hash = 0;
    std::uint64_t candidate_limit = 0;  // children allowed
    std::uint64_t kick_size = 0;        // the kick plan's size
    std::uint64_t stagnation = 0;
    std::uint64_t iteration = 0;
    std::uint64_t archive_length = 0;
    std::uint64_t archive_diversity = 0;
    friend bool operator==(const RecombineContext&, const RecombineContext&) = default;
};

}  // namespace kolvane
