#include "settings/catalogue.h"

#include <algorithm>

#include "util/json.h"

namespace quelmar {
namespace {

constexpr std::string_view kSearchModeWordList[] = {"full", "two_opt", "three_opt"};
constexpr std::string_view kAutoWordList[] = {"auto"};
constexpr std::span<const std::string_view> kSearchModeWords(kSearchModeWordList);
constexpr std::span<const std::string_view> kAutoWord(kAutoWordList);

// The bounds are the outer ones a client shows; the resolution's checks decide
// (see the header).
// clang-format off
const FieldDescriptor kSettingsFields[] = {
    {"overrides.kolvane.runs", "core", "integer", 1.0, 64.0, {}, std::nullopt, true},
    {"overrides.kolvane.iterations", "core", "integer", 1.0, 200000.0, {}, std::nullopt, true},
    {"overrides.kolvane.no_improvement_limit", "core", "integer", 1.0, 200000.0, {}, std::nullopt, true},
    {"overrides.kolvane.beam_width", "core", "integer", 1.0, 64.0, {}, std::nullopt, true},
    {"overrides.kolvane.beam_elite_slots", "core", "integer", 0.0, 63.0, {}, std::nullopt, false},
    {"overrides.kolvane.candidates_per_state", "core", "integer", 1.0, 128.0, {}, std::nullopt, true},
    {"overrides.kolvane.moves_per_candidate", "core", "integer", 1.0, 128.0, {}, std::nullopt, false},
    {"overrides.kolvane.reorder_period", "core", "integer", 1.0, 200000.0, {}, std::nullopt, false},
    {"overrides.kolvane.scout_budget", "core", "integer", 1.0, 1000000.0, {}, std::nullopt, false},
    {"overrides.kolvane.intensify_budget", "core", "integer", 1.0, 1000000.0, {}, std::nullopt, false},
    {"overrides.kolvane.kick_strength", "core", "integer", 1.0, 128.0, {}, std::nullopt, false},
    {"overrides.kolvane.acceptance_tolerance", "core", "number", 0.0, 0.5, {}, std::nullopt, true},
    {"overrides.kolvane.adaptive_acceptance_enabled", "core", "boolean", std::nullopt, std::nullopt, {}, std::nullopt, false},
    {"overrides.kolvane.learning_enabled", "core", "boolean", std::nullopt, std::nullopt, {}, std::nullopt, false},
    {"overrides.kolvane.recombination_candidate_limit", "core", "integer", 0.0, 128.0, {}, std::nullopt, false},
    {"overrides.adapter.guidance_width", "adapter", "integer", 1.0, 512.0, {}, std::nullopt, false},
    {"overrides.adapter.generated_move_limit", "adapter", "integer", 1.0, 4096.0, {}, std::nullopt, false},
    {"overrides.adapter.relocate_segment_limit", "adapter", "integer", 1.0, 512.0, {}, std::nullopt, false},
    {"overrides.candidate_graph.narrow_width", "candidate_graph", "integer", 1.0, 512.0, {}, std::nullopt, false},
    {"overrides.candidate_graph.wide_width", "candidate_graph", "integer", 1.0, 512.0, {}, std::nullopt, false},
    {"overrides.candidate_graph.nearest_fill_width", "candidate_graph", "integer", 0.0, 512.0, {}, std::nullopt, false},
    {"overrides.lkh_cooperation.seed_search_mode", "lkh_cooperation", "enum", std::nullopt, std::nullopt, kSearchModeWords, std::nullopt, false},
    {"overrides.lkh_cooperation.intensify_search_mode", "lkh_cooperation", "enum", std::nullopt, std::nullopt, kSearchModeWords, std::nullopt, false},
    {"overrides.lkh_cooperation.intensify_period", "lkh_cooperation", "integer", 0.0, 1000000.0, {}, std::nullopt, false},
    {"overrides.lkh_cooperation.intensify_candidate_limit", "lkh_cooperation", "integer", 0.0, 128.0, {}, std::nullopt, false},
    {"overrides.lkh_cooperation.full_stagnation_period", "lkh_cooperation", "integer", 0.0, 1000000.0, {}, std::nullopt, false},
    {"overrides.lkh_cooperation.limits.seed_ms", "lkh_cooperation", "integer", 1.0, 600000.0, {}, "milliseconds", false},
    {"overrides.lkh_cooperation.limits.scout_ms", "lkh_cooperation", "integer", 1.0, 600000.0, {}, "milliseconds", false},
    {"overrides.lkh_cooperation.limits.intensify_ms", "lkh_cooperation", "integer", 1.0, 600000.0, {}, "milliseconds", false},
    {"overrides.lkh_cooperation.limits.kick_ms", "lkh_cooperation", "integer", 1.0, 600000.0, {}, "milliseconds", false},
    {"overrides.lkh_cooperation.limits.final_polish_ms", "lkh_cooperation", "integer", 1.0, 600000.0, {}, "milliseconds", false},
    {"runtime.seed", "runtime", "integer", 0.0, 1.8446744073709552e19, {}, std::nullopt, true},
    {"runtime.seed_count", "runtime", "integer_or_null", 0.0, 1024.0, {}, std::nullopt, true},
    {"runtime.max_seconds", "runtime", "number_or_null", 2.2250738585072014e-308, 86400.0, {}, "seconds", true},
    {"runtime.workers.run", "runtime", "auto_or_positive_integer", 1.0, std::nullopt, kAutoWord, "workers", true},
    {"runtime.workers.batch", "runtime", "auto_or_positive_integer", 1.0, std::nullopt, kAutoWord, "workers", true},
    {"runtime.workers.lkh", "runtime", "auto_or_non_negative_integer", 0.0, std::nullopt, kAutoWord, "workers", true},
};
// clang-format on

static_assert(std::size(kSettingsFields) == 37);

}  // namespace

std::span<const FieldDescriptor> settings_fields() { return kSettingsFields; }

void SettingsCatalogue::serialize(JsonWriter& w) const {
    w.begin_object();
    w.field("schema_version", schema_version);
    w.field("available_processors", available_processors);
    w.key("profiles").begin_object();
    for (const auto& [name, report] : profiles) {
        w.key(name);
        report.serialize(w);
    }
    w.end_object();
    w.key("fields").begin_array();
    for (const FieldDescriptor& f : fields) {
        w.begin_object();
        w.field("path", f.path);
        w.field("group", f.group);
        w.field("value_type", f.value_type);
        w.field("minimum", f.minimum);
        w.field("maximum", f.maximum);
        w.key("enum_values").begin_array();
        for (std::string_view word : f.enum_values) w.value(word);
        w.end_array();
        w.field("unit", f.unit);
        w.field("basic", f.basic);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

Result<SettingsCatalogue, SettingsError> settings_catalogue() {
    return settings_catalogue(settings_available_processors());
}

Result<SettingsCatalogue, SettingsError> settings_catalogue(uint64_t available_processors) {
    SettingsCatalogue catalogue;
    catalogue.available_processors = available_processors == 0 ? 1 : available_processors;
    std::vector<std::pair<std::string, SettingsReport>> reports;
    for (Profile profile : {Profile::Fast, Profile::Balanced, Profile::Heavy}) {
        TRY_ASSIGN(const EffectiveSettings settings,
                   resolve_settings(profile, SolverOverrides{}, RuntimeSettings::defaults(),
                                    catalogue.available_processors));
        reports.emplace_back(std::string(profile_name(profile)),
                             SettingsReport::from_settings(settings));
    }
    // Ordered by name.
    std::sort(reports.begin(), reports.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    catalogue.profiles = std::move(reports);
    catalogue.fields = settings_fields();
    return catalogue;
}

}  // namespace quelmar
