// The acceptance records that the operator budget carries beside its
// statistics, and the run's improvement window:
// - AcceptanceWindow: recent positive gains and their 25/50/75/90 % quantiles,
//   the loss thresholds of the five acceptance levels;
// - LevelController: the current acceptance level (0..4, starts at 2) and
//   per-level counts that move it up when accepted chains succeed often
//   enough and down when they rarely do;
// - ImprovementWindow: recent gains that class a new gain as small, middle or
//   large (tercile boundaries).
// All are owned by one run and touched only by its thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

namespace kolvane {

struct AcceptanceWindow {
    static constexpr std::size_t kCapacity = 256;
    static constexpr std::size_t kMinGains = 8;
    static constexpr std::uint64_t kRefreshAfter = 16;

    bool ready = false;
    std::array<std::int64_t, 4> thresholds{};  // t1..t4: 25 %, 50 %, 75 %, 90 %
    std::deque<std::int64_t> gains;            // oldest first, at most kCapacity
    std::uint64_t fresh = 0;                   // gains added since the last refresh

    // Adds a positive gain (dropping the oldest when full) and recomputes the
    // thresholds once at least 8 gains are held and 16 new ones arrived, or
    // the thresholds were never computed.
    void push_gain(std::int64_t gain);
    // Loss threshold of an acceptance level: 0 for level 0, t_level for 1..4.
    [[nodiscard]] std::int64_t threshold(std::uint8_t level) const;
};

struct LevelRecord {
    static constexpr std::uint64_t kHalveAt = 64;

    std::uint64_t attempts = 0;   // acceptances at the level
    std::uint64_t successes = 0;  // chain successes credited to the level
    std::uint64_t survivals = 0;  // accepted states kept by a layer
    std::uint64_t wins = 0;       // new run bests made by accepted states

    void halve();
    // attempts + 1, halving all four counters when attempts reach 64.
    void add_attempt();
    friend bool operator==(const LevelRecord&, const LevelRecord&) = default;
};

struct LevelController {
    static constexpr std::size_t kReferenceCapacity = 1024;
    static constexpr std::uint8_t kMaxLevel = 4;
    static constexpr std::uint8_t kStartLevel = 2;

    std::deque<std::uint64_t> recent_references;  // oldest first
    std::unordered_set<std::uint64_t> recent_reference_set;
    std::uint64_t escalations = 0;
    std::array<LevelRecord, 5> records{};
    std::uint64_t level_changes = 0;
    std::uint64_t chain_successes = 0;
    std::uint8_t level = kStartLevel;

    // The record of `level`, levels above the top counting as the top.
    LevelRecord& record_at(std::uint8_t level) { return records[std::min(level, kMaxLevel)]; }

    // Records a reference hash whose chain success is counted; false when it
    // was counted before (nothing changes then). Keeps at most 1024 hashes.
    bool note_reference(std::uint64_t reference_hash);
    // Moves the level by at most one step (threshold in parts per million):
    // up when the next level's record has >= 8 attempts and a success rate
    // >= threshold; otherwise down when the levels 0..level+1 together have
    // >= 16 attempts and a rate below threshold / 2.
    void update(std::uint32_t threshold_ppm);
};

// Success rate min(attempts, successes) * 1e6 / attempts, saturating; 0 when
// there are no attempts.
[[nodiscard]] std::uint64_t level_rate_ppm(std::uint64_t attempts, std::uint64_t successes);

struct ImprovementWindow {
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kMinValues = 6;

    std::deque<std::int64_t> values;  // oldest first

    // Class of a positive gain against the window as it is (0: below the
    // lower tercile or fewer than 6 values, 1: middle, 2: at or above the
    // upper tercile); then the gain joins the window.
    std::uint8_t classify(std::int64_t gain);
};

}  // namespace kolvane
