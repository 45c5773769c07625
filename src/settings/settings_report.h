// The effective settings report: the user's view of what a request resolved
// to, written under "effective_settings" of the solve and resolve responses and
// once per profile in the settings catalogue. It holds resolved values only,
// never the raw overrides, and leaves out the fixed engine constants, the
// signature-edge count, the LKH options and the candidate-graph constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/effective_settings.h"
#include "settings/lkh_options.h"

namespace quelmar {

class JsonWriter;

struct SettingsReport {
    std::string profile;  // canonical name, never the request's alias

    // Engine.
    uint64_t runs = 0;
    uint64_t iterations = 0;
    uint64_t no_improvement_limit = 0;
    uint64_t beam_width = 0;
    uint64_t beam_elite_slots = 0;
    uint64_t candidates_per_state = 0;
    uint64_t moves_per_candidate = 0;
    uint64_t reorder_period = 0;
    uint64_t scout_budget = 0;
    uint64_t intensify_budget = 0;
    uint64_t kick_strength = 0;
    double acceptance_tolerance = 0.0;
    bool adaptive_acceptance_enabled = false;
    bool learning_enabled = false;
    uint64_t recombination_candidate_limit = 0;

    // Adapter.
    uint64_t guidance_width = 0;
    uint64_t generated_move_limit = 0;
    uint64_t relocate_segment_limit = 0;

    // Candidate graph.
    uint64_t narrow_width = 0;
    uint64_t wide_width = 0;
    uint64_t nearest_fill_width = 0;

    // LKH cooperation.
    LkhSearchMode seed_search_mode = LkhSearchMode::Full;
    LkhSearchMode intensify_search_mode = LkhSearchMode::Full;
    uint64_t intensify_period = 0;
    uint64_t intensify_candidate_limit = 0;
    uint64_t full_stagnation_period = 0;
    uint64_t seed_ms = 0;          // ms
    uint64_t scout_ms = 0;         // ms
    uint64_t intensify_ms = 0;     // ms
    uint64_t kick_ms = 0;          // ms
    uint64_t final_polish_ms = 0;  // ms

    // Runtime.
    uint64_t seed = 0;
    uint64_t seed_count = 0;
    std::optional<double> max_seconds;  // as the request gave it; null when not given
    uint64_t run_workers = 0;
    uint64_t batch_workers = 0;
    uint64_t lkh_workers = 0;

    // A field-by-field copy of the resolved values.
    static SettingsReport from_settings(const EffectiveSettings& settings);

    // Writes the report as one JSON object into an open writer (compact, keys
    // in the fixed report order).
    void serialize(JsonWriter& writer) const;

    friend bool operator==(const SettingsReport&, const SettingsReport&) = default;
};

// The report as compact JSON text.
std::string settings_report_json(const SettingsReport& report);

}  // namespace quelmar
