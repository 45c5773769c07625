// Per-operator and per-move statistics of a run's kicks and moves, and the
// kick size buckets they are kept in. Plain counters; summing two entries is
// field by field (the run statistics merge them that way).
#pragma once

#include <cstdint>

#include "util/checked.h"

namespace kolvane {

using quelmar::i128;
using quelmar::u128;

struct OpStats {
    u128 elapsed_ns = 0;          // ns spent in the operator
    std::uint64_t attempts = 0;   // uses recorded
    std::uint64_t produced = 0;   // candidates produced, over all uses
    std::uint64_t evaluated = 0;  // candidates evaluated by a local-search phase
    std::uint64_t move_gains = 0;
    std::uint64_t search_gains = 0;
    std::uint64_t layer_kept = 0;
    std::uint64_t global_bests = 0;
    std::uint64_t changed = 0;
    std::uint64_t flagged = 0;  // uses recorded with the flag set

    // The operator's merit: gain rates per evaluation, minus a penalty for
    // flagged uses and for evaluating without any effect. May be negative.
    [[nodiscard]] std::int64_t value() const;
    // Halves every field (remainders dropped): recent uses weigh more.
    void halve();
    // Field-by-field wrapping sum.
    void add(const OpStats& other);
    friend bool operator==(const OpStats&, const OpStats&) = default;
};

struct MoveStats {
    std::uint64_t evaluated = 0;
    std::uint64_t move_gains = 0;
    std::uint64_t search_gains = 0;
    std::uint64_t layer_kept = 0;
    std::uint64_t global_bests = 0;

    void add(const MoveStats& other);
    friend bool operator==(const MoveStats&, const MoveStats&) = default;
};

// 0 for n <= 1, 1 for 2..3, 2 for 4..7, 3 for n >= 8.
[[nodiscard]] constexpr std::uint8_t size_bucket(std::uint64_t n) {
    if (n <= 1) return 0;
    if (n <= 3) return 1;
    if (n <= 7) return 2;
    return 3;
}
inline constexpr std::uint8_t kSizeBucketCount = 4;

}  // namespace kolvane
