/*
 * Implements the bounded key memories and the walk over unseen states. BasinMemory trims on every
 * insertion. RecentStates adds a whole batch of keys first and trims only afterwards, so between
 * trims it may hold more than its capacity. Both evict the oldest queued key first, and neither
 * reorders a key that is already held.
 */
#include "basin/basin_memory.h"

#include <algorithm>

#include "util/checked.h"

namespace kolvane {

bool BasinMemory::insert(std::uint64_t key) {
    if (!members_.insert(key).second) return false;
    queue_.push_back(key);
    while (queue_.size() > capacity_) {
        members_.erase(queue_.front());
        queue_.pop_front();
    }
    return true;
}

namespace {

std::uint64_t recent_product(const EngineConfig& c) {
    // Iterations are clamped to [8, 2000] and every product saturates, so a huge config reaches
    // the caps instead of wrapping. Example: beam 4, 3 candidates per state and 100 iterations
    // give 4*4*3*100 = 4800.
    const std::uint64_t i = std::min<std::uint64_t>(std::max<std::uint64_t>(c.iterations, 8), 2000);
    using quelmar::sat_mul_u64;
    std::uint64_t p = sat_mul_u64(4, c.beam_width);
    p = sat_mul_u64(p, c.candidates_per_state);
    p = sat_mul_u64(p, i);
    return std::max<std::uint64_t>(p, 64);
}

}  // namespace

std::uint64_t recent_capacity_for(const EngineConfig& config) {
    return std::min<std::uint64_t>(recent_product(config), 131072);
}

std::uint64_t recent_reservation_for(const EngineConfig& config) {
    return std::min<std::uint64_t>(recent_product(config), 4096);
}

bool RecentStates::add(std::uint64_t key) {
    if (!members_.insert(key).second) return false;
    queue_.push_back(key);
    return true;
}

void RecentStates::remember(std::uint64_t capacity, std::uint64_t current_hash,
                            std::span<const EliteEntry> entries) {
    add(current_hash);
    for (const EliteEntry& e : entries) add(e.tour_hash);
    while (members_.size() > capacity && !queue_.empty()) {
        members_.erase(queue_.front());
        queue_.pop_front();
    }
}

std::optional<BeamState> UnseenStates::next() {
    // An empty set skips the hash lookups. Each call leaves pos_ past whatever it returned, so
    // every state is yielded at most once.
    if (seen_->empty()) {
        if (pos_ >= states_.size()) return std::nullopt;
        return states_[pos_++];
    }
    while (pos_ < states_.size()) {
        const BeamState& s = states_[pos_++];
        if (seen_->count(s.tour_hash()) == 0) return s;
    }
    return std::nullopt;
}

}  // namespace kolvane
