// Settings profiles and their resolution: a profile's defaults, then the
// request's overrides, then its runtime values, checked in one fixed order that
// stops at the first failure, into the EffectiveSettings of one request.
//
// EffectiveSettings is built only by resolve_settings; every value in it has
// passed its inclusive range check. The resolution is pure apart from the one
// question for the number of available processors, which the overload taking
// `available_processors` replaces (tests pin it there).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "candidate_graph/candidate_graph.h"
#include "core/engine_config.h"
#include "settings/lkh_options.h"
#include "settings/request.h"
#include "settings/settings_error.h"
#include "util/result.h"

namespace quelmar {

enum class Profile : uint8_t { Fast = 0, Balanced = 1, Heavy = 2 };

// Reported names by index; an alias of the request is never shown.
inline constexpr std::array<std::string_view, 3> kProfileNames = {"fast", "balanced", "heavy"};

constexpr std::string_view profile_name(Profile profile) {
    return kProfileNames[static_cast<size_t>(profile)];
}

// Trims Unicode white space, folds ASCII letters to lower case; "fast",
// "balanced"/"normal", "heavy"/"quality". nullopt for anything else.
std::optional<Profile> parse_profile(std::string_view text);

// One setting's value: none (not given, or no default), a count, a number, a
// flag or a search mode.
using SettingValue = std::variant<std::monostate, uint64_t, double, bool, LkhSearchMode>;

struct WorkerCounts {
    uint64_t run = 1;
    uint64_t batch = 1;
    uint64_t lkh = 0;

    friend bool operator==(const WorkerCounts&, const WorkerCounts&) = default;
};

struct EffectiveSettings {
    kolvane::EngineConfig engine;
    LkhOptions lkh_defaults;            // the default block; only its seed is read
    std::optional<double> max_seconds;  // as the request gave it

    // Adapter values.
    uint64_t guidance_width = 0;
    uint64_t generated_move_limit = 0;
    uint64_t relocate_segment_limit = 0;

    // LKH time limits.
    uint64_t seed_ms = 0;          // ms
    uint64_t scout_ms = 0;         // ms
    uint64_t intensify_ms = 0;     // ms
    uint64_t kick_ms = 0;          // ms
    uint64_t final_polish_ms = 0;  // ms

    // LKH cooperation.
    uint64_t intensify_period = 0;
    uint64_t intensify_candidate_limit = 0;
    uint64_t full_stagnation_period = 0;
    uint32_t seed_search_mode = 0;       // LkhSearchMode wire code: 0, 2 or 3
    uint32_t intensify_search_mode = 0;  // LkhSearchMode wire code: 0, 2 or 3

    CandidateGraphConfig candidate_graph;
    uint64_t seed_count = 0;
    WorkerCounts workers;
    Profile profile = Profile::Balanced;
};

inline constexpr uint64_t kNearestFillMaxDimension = 5000;

// Succeeds when min <= value <= max; else "must be between {min} and {max},
// got {value}" with the given field.
Result<void, SettingsError> check_range(std::string_view field, uint64_t value, uint64_t min,
                                        uint64_t max);

// "auto" (any ASCII case, not trimmed) gives automatic; another text fails with
// "unknown worker value '{t}'; expected 'auto' or an integer"; a count gives
// itself, except 0 when zero is not allowed ("must be positive or 'auto'").
Result<uint64_t, SettingsError> resolve_worker_setting(std::string_view field,
                                                       const WorkerSetting& setting,
                                                       uint64_t automatic, bool allow_zero);

// Resolves with the processors available to this process (at least 1).
Result<EffectiveSettings, SettingsError> resolve_settings(Profile profile,
                                                          const SolverOverrides& overrides,
                                                          const RuntimeSettings& runtime);

// The same with an explicit processor count (0 is taken as 1).
Result<EffectiveSettings, SettingsError> resolve_settings(Profile profile,
                                                          const SolverOverrides& overrides,
                                                          const RuntimeSettings& runtime,
                                                          uint64_t available_processors);

// The processor count the resolution and the catalogue use: the CPUs this
// process may run on, at least 1.
uint64_t settings_available_processors();

}  // namespace quelmar
