#include "settings/settings_report.h"

#include "util/fatal.h"
#include "util/json.h"

namespace quelmar {

SettingsReport SettingsReport::from_settings(const EffectiveSettings& s) {
    const kolvane::EngineConfig& e = s.engine;
    SettingsReport r;
    r.profile = std::string(profile_name(s.profile));
    r.runs = e.runs;
    r.iterations = e.iterations;
    r.no_improvement_limit = e.no_improvement_limit;
    r.beam_width = e.beam_width;
    r.beam_elite_slots = e.beam_elite_slots;
    r.candidates_per_state = e.candidates_per_state;
    r.moves_per_candidate = e.moves_per_candidate;
    r.reorder_period = e.reorder_period;
    r.scout_budget = e.scout_budget;
    r.intensify_budget = e.intensify_budget;
    r.kick_strength = e.kick_strength;
    r.acceptance_tolerance = e.acceptance_tolerance;
    r.adaptive_acceptance_enabled = e.adaptive_acceptance_enabled;
    r.learning_enabled = e.learning_enabled;
    r.recombination_candidate_limit = e.recombination_candidate_limit;
    r.guidance_width = s.guidance_width;
    r.generated_move_limit = s.generated_move_limit;
    r.relocate_segment_limit = s.relocate_segment_limit;
    r.narrow_width = s.candidate_graph.narrow_width;
    r.wide_width = s.candidate_graph.wide_width;
    r.nearest_fill_width = s.candidate_graph.nearest_fill_width;
    // Codes that are not a mode cannot come out of the resolution; full is
    // the harmless reading.
    r.seed_search_mode = search_mode_from_code(s.seed_search_mode).value_or(LkhSearchMode::Full);
    r.intensify_search_mode =
        search_mode_from_code(s.intensify_search_mode).value_or(LkhSearchMode::Full);
    r.intensify_period = s.intensify_period;
    r.intensify_candidate_limit = s.intensify_candidate_limit;
    r.full_stagnation_period = s.full_stagnation_period;
    r.seed_ms = s.seed_ms;
    r.scout_ms = s.scout_ms;
    r.intensify_ms = s.intensify_ms;
    r.kick_ms = s.kick_ms;
    r.final_polish_ms = s.final_polish_ms;
    r.seed = s.lkh_defaults.seed;
    r.seed_count = s.seed_count;
    r.max_seconds = s.max_seconds;
    r.run_workers = s.workers.run;
    r.batch_workers = s.workers.batch;
    r.lkh_workers = s.workers.lkh;
    return r;
}

void SettingsReport::serialize(JsonWriter& w) const {
    w.begin_object();
    w.field("profile", profile);

    w.key("kolvane").begin_object();
    w.field("runs", runs);
    w.field("iterations", iterations);
    w.field("no_improvement_limit", no_improvement_limit);
    w.field("beam_width", beam_width);
    w.field("beam_elite_slots", beam_elite_slots);
    w.field("candidates_per_state", candidates_per_state);
    w.field("moves_per_candidate", moves_per_candidate);
    w.field("reorder_period", reorder_period);
    w.field("scout_budget", scout_budget);
    w.field("intensify_budget", intensify_budget);
    w.field("kick_strength", kick_strength);
    w.field("acceptance_tolerance", acceptance_tolerance);
    w.field("adaptive_acceptance_enabled", adaptive_acceptance_enabled);
    w.field("learning_enabled", learning_enabled);
    w.field("recombination_candidate_limit", recombination_candidate_limit);
    w.end_object();

    w.key("adapter").begin_object();
    w.field("guidance_width", guidance_width);
    w.field("generated_move_limit", generated_move_limit);
    w.field("relocate_segment_limit", relocate_segment_limit);
    w.end_object();

    w.key("candidate_graph").begin_object();
    w.field("narrow_width", narrow_width);
    w.field("wide_width", wide_width);
    w.field("nearest_fill_width", nearest_fill_width);
    w.end_object();

    w.key("lkh_cooperation").begin_object();
    write_search_mode_entry(w, "seed_search_mode", seed_search_mode);
    write_search_mode_entry(w, "intensify_search_mode", intensify_search_mode);
    w.field("intensify_period", intensify_period);
    w.field("intensify_candidate_limit", intensify_candidate_limit);
    w.field("full_stagnation_period", full_stagnation_period);
    w.key("limits").begin_object();
    w.field("seed_ms", seed_ms);
    w.field("scout_ms", scout_ms);
    w.field("intensify_ms", intensify_ms);
    w.field("kick_ms", kick_ms);
    w.field("final_polish_ms", final_polish_ms);
    w.end_object();
    w.end_object();

    w.key("runtime").begin_object();
    w.field("seed", seed);
    w.field("seed_count", seed_count);
    w.field("max_seconds", max_seconds);
    w.key("workers").begin_object();
    w.field("run", run_workers);
    w.field("batch", batch_workers);
    w.field("lkh", lkh_workers);
    w.end_object();
    w.end_object();

    w.end_object();
}

std::string settings_report_json(const SettingsReport& report) {
    JsonWriter w;
    report.serialize(w);
    auto text = std::move(w).finish();
    // The report holds only numbers and fixed ASCII names.
    if (!text.has_value()) fatal("settings report did not serialise: " + text.error());
    return std::move(text).value();
}

}  // namespace quelmar
