// EngineConfig: the whole configuration of one engine search, a plain value
// record. The settings resolution fills it; run_search replaces it once by
// `normalized()` and every run keeps its own copy of that normalised record.
// Nothing writes to it during a search, and the engine relies on the
// normalised bounds instead of raising a count again where it is used.
#pragma once

#include <cstdint>
#include <optional>

namespace kolvane {

// Fixed engine constants, the same for every request.
inline constexpr std::uint64_t kMaxKickLevel = 4;
inline constexpr std::uint64_t kRestartAfterFailedKicks = 3;
inline constexpr std::uint64_t kBasinCapacity = 4096;
inline constexpr std::uint64_t kEliteCapacity = 64;
inline constexpr std::uint32_t kLevelThresholdPpm = 200'000;
inline constexpr std::uint32_t kSharePpm = 250'000;
inline constexpr std::uint32_t kKickSharePpm = 500'000;
inline constexpr std::uint64_t kSignatureEdgesFast = 12;
inline constexpr std::uint64_t kSignatureEdgesDefault = 32;

// A time limit as whole seconds plus nanoseconds (nanos < 1e9). Held this way,
// not as a count of nanoseconds, so no limit can overflow.
struct MaxDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // < 1'000'000'000

    // Nearest duration to a number of seconds; NaN and values <= 0 give zero,
    // values beyond the u64 range saturate.
    static MaxDuration from_seconds_f64(double seconds);
    friend bool operator==(const MaxDuration&, const MaxDuration&) = default;
};

// Two bits: bit 0 = more than one run worker, bit 1 = more than one batch worker.
enum class WorkerMode : std::uint8_t {
    Sequential = 0,
    RunWorkers = 1,
    BatchWorkers = 2,
    RunAndBatchWorkers = 3,
};

inline bool has_run_workers(WorkerMode m) { return (static_cast<std::uint8_t>(m) & 1U) != 0; }
inline bool has_batch_workers(WorkerMode m) { return (static_cast<std::uint8_t>(m) & 2U) != 0; }

struct EngineConfig {
    std::optional<std::uint64_t> candidate_state_limit;  // always absent from the settings
    std::optional<std::uint64_t> evaluation_budget;      // always absent from the settings
    WorkerMode worker_mode = WorkerMode::Sequential;
    std::uint64_t run_workers = 1;           // run workers when not 1, else the batch workers
    std::uint64_t batch_workers = 1;         // resolved batch workers
    std::optional<MaxDuration> max_seconds;  // limit of the whole search; absent = none
    std::uint64_t runs = 4;
    std::uint64_t iterations = 128;
    std::uint64_t no_improvement_limit = 24;
    std::uint64_t beam_width = 4;
    std::uint64_t beam_elite_slots = 1;
    std::uint64_t candidates_per_state = 7;
    std::uint64_t moves_per_candidate = 6;                   // carried and reported only
    std::uint64_t signature_edges = kSignatureEdgesDefault;  // 12 for "fast", 32 otherwise
    std::uint64_t reorder_period = 1;                        // carried and reported only
    std::uint64_t scout_budget = 256;                        // carried and reported only
    std::uint64_t intensify_budget = 2000;                   // carried and reported only
    std::uint64_t kick_strength = 2;
    std::uint64_t max_kick_level = kMaxKickLevel;
    std::uint64_t restart_after_failed_kicks = kRestartAfterFailedKicks;
    double acceptance_tolerance = 0.025;  // carried and reported only
    std::uint64_t basin_capacity = kBasinCapacity;
    std::uint64_t elite_capacity = kEliteCapacity;  // 0 switches the archive off
    std::uint64_t recombination_candidate_limit = 2;
    std::uint64_t seed = 1;
    std::uint32_t level_threshold_ppm = kLevelThresholdPpm;
    std::uint32_t share_ppm = kSharePpm;  // handed to the scout selection; changes nothing
    std::uint32_t kick_share_ppm = kKickSharePpm;
    bool adaptive_acceptance_enabled = true;
    bool learning_enabled = true;

    // A copy with every count that must be positive raised to 1, the elite
    // slots below the beam width, the tolerance non-negative and the
    // per-million values within 1..1e6. Pure.
    [[nodiscard]] EngineConfig normalized() const;

    // Sets worker_mode, run_workers and batch_workers from the resolved run
    // (R) and batch (B) worker counts: mode = (R != 1) + 2 (B != 1);
    // run_workers = R when R != 1, else B; batch_workers = B.
    void set_worker_counts(std::uint64_t run, std::uint64_t batch);
};

}  // namespace kolvane
