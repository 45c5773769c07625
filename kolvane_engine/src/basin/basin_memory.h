// Two bounded first-in first-out memories of 64-bit keys, each a queue and a
// hash set holding the same keys once each:
// - BasinMemory: signature hashes of the tours a run kept (the basins it has
//   visited); trimmed to its capacity on every insertion.
// - RecentStates: tour hashes of the run's recent best tours and beams (the
//   "seen" set); trimmed to the capacity given with each batch, after it.
// Keys leave only by eviction of the oldest; a key met again keeps its age.
// UnseenStates walks a list of states and yields copies of those whose tour
// hash is not in a given set. All belong to one run and its thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>

#include "core/engine_config.h"
#include "core/records.h"

namespace kolvane {

using KeySet = std::unordered_set<std::uint64_t>;

class BasinMemory {
 public:
    explicit BasinMemory(std::uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // True when the key was new (and is now held, the oldest evicted beyond
    // the capacity); false when it was already held (nothing changes).
    bool insert(std::uint64_t key);
    [[nodiscard]] bool contains(std::uint64_t key) const { return members_.count(key) != 0; }
    [[nodiscard]] std::size_t size() const { return queue_.size(); }
    [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
    [[nodiscard]] const std::deque<std::uint64_t>& queue() const { return queue_; }

 private:
    std::deque<std::uint64_t> queue_;  // oldest first
    KeySet members_;
    std::uint64_t capacity_;
};

// Bound of a run's recent-state memory: 4 * beam width * candidates per state
// * clamp(iterations, 8, 2000), at least 64 and at most 131072. `config` must
// be normalised.
[[nodiscard]] std::uint64_t recent_capacity_for(const EngineConfig& config);
// Keys reserved up front: min(the product above, 4096).
[[nodiscard]] std::uint64_t recent_reservation_for(const EngineConfig& config);

class RecentStates {
 public:
    RecentStates() = default;
    // Reserves room for `reserve` keys (not a bound).
    explicit RecentStates(std::uint64_t reserve) { members_.reserve(reserve); }

    // Records the current best's tour hash, then every entry's tour hash (each
    // key once), then trims the oldest keys down to `capacity`.
    void remember(std::uint64_t capacity, std::uint64_t current_hash,
                  std::span<const EliteEntry> entries);
    // Adds a key without trimming (the run start's initial beam); true when new.
    bool add(std::uint64_t key);

    [[nodiscard]] const KeySet& members() const { return members_; }
    [[nodiscard]] bool contains(std::uint64_t key) const { return members_.count(key) != 0; }
    [[nodiscard]] std::size_t size() const { return queue_.size(); }
    [[nodiscard]] const std::deque<std::uint64_t>& queue() const { return queue_; }

 private:
    std::deque<std::uint64_t> queue_;  // oldest first
    KeySet members_;
};

// Copies of the states whose tour hash is not in `seen`, in list order.
class UnseenStates {
 public:
    UnseenStates(std::span<const BeamState> states, const KeySet& seen)
        : states_(states), seen_(&seen) {}

    std::optional<BeamState> next();

 private:
    std::span<const BeamState> states_;
    std::size_t pos_ = 0;
    const KeySet* seen_;
};

}  // namespace kolvane
