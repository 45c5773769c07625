/*
 * Checks the catalogue built by settings_catalogue. Its field list must serialize byte for byte to
 * the golden table below. Its three profiles must come out in name order, with worker counts
 * resolved for the processor count passed in. The no-argument call must use
 * settings_available_processors. The helpers count and capabilities_json pull one unsigned value
 * out of a profile report and render the whole catalogue through JsonWriter, so the tests compare
 * real output text rather than in-memory structures.
 */
#include "settings/catalogue.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace quelmar {
namespace {

// The published field table, row by row.
constexpr std::string_view kGoldenFields =
    R"([{"path":"overrides.kolvane.runs","group":"core","value_type":"integer","minimum":1.0,"maximum":64.0,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"overrides.kolvane.iterations","group":"core","value_type":"integer","minimum":1.0,"maximum":200000.0,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"overrides.kolvane.no_improvement_limit","group":"core","value_type":"integer","minimum":1.0,"maximum":200000.0,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"overrides.kolvane.beam_width","group":"core","value_type":"integer","minimum":1.0,"maximum":64.0,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"overrides.kolvane.beam_elite_slots","group":"core","value_type":"integer","minimum":0.0,"maximum":63.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.candidates_per_state","group":"core","value_type":"integer","minimum":1.0,"maximum":128.0,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"overrides.kolvane.moves_per_candidate","group":"core","value_type":"integer","minimum":1.0,"maximum":128.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.reorder_period","group":"core","value_type":"integer","minimum":1.0,"maximum":200000.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.scout_budget","group":"core","value_type":"integer","minimum":1.0,"maximum":1000000.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.intensify_budget","group":"core","value_type":"integer","minimum":1.0,"maximum":1000000.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.kick_strength","group":"core","value_type":"integer","minimum":1.0,"maximum":128.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.acceptance_tolerance","group":"core","value_type":"number","minimum":0.0,"maximum":0.5,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"overrides.kolvane.adaptive_acceptance_enabled","group":"core","value_type":"boolean","minimum":null,"maximum":null,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.learning_enabled","group":"core","value_type":"boolean","minimum":null,"maximum":null,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.kolvane.recombination_candidate_limit","group":"core","value_type":"integer","minimum":0.0,"maximum":128.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.adapter.guidance_width","group":"adapter","value_type":"integer","minimum":1.0,"maximum":512.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.adapter.generated_move_limit","group":"adapter","value_type":"integer","minimum":1.0,"maximum":4096.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.adapter.relocate_segment_limit","group":"adapter","value_type":"integer","minimum":1.0,"maximum":512.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.candidate_graph.narrow_width","group":"candidate_graph","value_type":"integer","minimum":1.0,"maximum":512.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.candidate_graph.wide_width","group":"candidate_graph","value_type":"integer","minimum":1.0,"maximum":512.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.candidate_graph.nearest_fill_width","group":"candidate_graph","value_type":"integer","minimum":0.0,"maximum":512.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.lkh_cooperation.seed_search_mode","group":"lkh_cooperation","value_type":"enum","minimum":null,"maximum":null,"enum_values":["full","two_opt","three_opt"],"unit":null,"basic":false},)"
    R"({"path":"overrides.lkh_cooperation.intensify_search_mode","group":"lkh_cooperation","value_type":"enum","minimum":null,"maximum":null,"enum_values":["full","two_opt","three_opt"],"unit":null,"basic":false},)"
    R"({"path":"overrides.lkh_cooperation.intensify_period","group":"lkh_cooperation","value_type":"integer","minimum":0.0,"maximum":1000000.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.lkh_cooperation.intensify_candidate_limit","group":"lkh_cooperation","value_type":"integer","minimum":0.0,"maximum":128.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.lkh_cooperation.full_stagnation_period","group":"lkh_cooperation","value_type":"integer","minimum":0.0,"maximum":1000000.0,"enum_values":[],"unit":null,"basic":false},)"
    R"({"path":"overrides.lkh_cooperation.limits.seed_ms","group":"lkh_cooperation","value_type":"integer","minimum":1.0,"maximum":600000.0,"enum_values":[],"unit":"milliseconds","basic":false},)"
    R"({"path":"overrides.lkh_cooperation.limits.scout_ms","group":"lkh_cooperation","value_type":"integer","minimum":1.0,"maximum":600000.0,"enum_values":[],"unit":"milliseconds","basic":false},)"
    R"({"path":"overrides.lkh_cooperation.limits.intensify_ms","group":"lkh_cooperation","value_type":"integer","minimum":1.0,"maximum":600000.0,"enum_values":[],"unit":"milliseconds","basic":false},)"
    R"({"path":"overrides.lkh_cooperation.limits.kick_ms","group":"lkh_cooperation","value_type":"integer","minimum":1.0,"maximum":600000.0,"enum_values":[],"unit":"milliseconds","basic":false},)"
    R"({"path":"overrides.lkh_cooperation.limits.final_polish_ms","group":"lkh_cooperation","value_type":"integer","minimum":1.0,"maximum":600000.0,"enum_values":[],"unit":"milliseconds","basic":false},)"
    R"({"path":"runtime.seed","group":"runtime","value_type":"integer","minimum":0.0,"maximum":1.8446744073709552e19,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"runtime.seed_count","group":"runtime","value_type":"integer_or_null","minimum":0.0,"maximum":1024.0,"enum_values":[],"unit":null,"basic":true},)"
    R"({"path":"runtime.max_seconds","group":"runtime","value_type":"number_or_null","minimum":2.2250738585072014e-308,"maximum":86400.0,"enum_values":[],"unit":"seconds","basic":true},)"
    R"({"path":"runtime.workers.run","group":"runtime","value_type":"auto_or_positive_integer","minimum":1.0,"maximum":null,"enum_values":["auto"],"unit":"workers","basic":true},)"
    R"({"path":"runtime.workers.batch","group":"runtime","value_type":"auto_or_positive_integer","minimum":1.0,"maximum":null,"enum_values":["auto"],"unit":"workers","basic":true},)"
    R"({"path":"runtime.workers.lkh","group":"runtime","value_type":"auto_or_non_negative_integer","minimum":0.0,"maximum":null,"enum_values":["auto"],"unit":"workers","basic":true}])";

// Reads one resolved field of a profile report as an unsigned integer. report.value returns a
// variant, and std::get<uint64_t> throws std::bad_variant_access when the path holds another
// alternative. Pointing this helper at a boolean, enum or floating field therefore fails the test
// with an exception rather than a value mismatch.
uint64_t count(const SettingsReport& report, std::string_view path) {
    return std::get<uint64_t>(report.value(path));
}

// Renders the catalogue through its own serialize method, so the tests see exactly the text a
// consumer would receive.
std::string capabilities_json(const SettingsCatalogue& catalogue) {
    JsonWriter w;
    catalogue.serialize(w);
    // finish is called on an rvalue, so the writer is consumed here and must not be reused. If it
    // produces no text, EXPECT_TRUE records a failure without stopping, and the empty fallback
    // makes every later text comparison fail visibly instead of reading an absent value.
    auto text = std::move(w).finish();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// The catalogue's field metadata must stay identical to kGoldenFields: same order, same number
// formatting (for example 64.0 rather than 64), and null for absent bounds and units.
TEST(SettingsCatalogue, FieldsMatchThePublishedTable) {
    auto catalogue = settings_catalogue(8);
    ASSERT_TRUE(catalogue.has_value());
    // 37 is the number of rows in kGoldenFields, so adding or removing a field requires editing
    // both the count and the table.
    EXPECT_EQ(catalogue->fields.size(), 37u);
    const std::string text = capabilities_json(*catalogue);
    // Everything after the first occurrence of this marker is compared. The fields array must
    // therefore be the last key of the top-level object, and the appended "}" is that object's
    // closing brace.
    const std::string marker = R"(,"fields":)";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + marker.size()), std::string(kGoldenFields) + "}");
}

// Profiles are held as name/report pairs sorted by name: balanced, fast, heavy. Each report is
// resolved for the processor count given to settings_catalogue, so the catalogue shows what this
// machine would actually run.
TEST(SettingsCatalogue, ProfilesAreOrderedByNameAndShowThisMachine) {
    auto eight = settings_catalogue(8);
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(eight->available_processors, 8u);
    ASSERT_EQ(eight->profiles.size(), 3u);
    EXPECT_EQ(eight->profiles[0].first, "balanced");
    EXPECT_EQ(eight->profiles[1].first, "fast");
    EXPECT_EQ(eight->profiles[2].first, "heavy");
    const SettingsReport& fast = eight->profiles[1].second;
    EXPECT_EQ(fast.profile, "fast");
    // With 8 processors, fast resolves to run 1, batch 8, lkh 8. This matches the Fast row for 8
    // processors in the resolve_settings worker table.
    EXPECT_EQ(count(fast, "overrides.kolvane.runs"), 1u);
    EXPECT_EQ(count(fast, "runtime.workers.run"), 1u);
    EXPECT_EQ(count(fast, "runtime.workers.batch"), 8u);
    EXPECT_EQ(count(fast, "runtime.workers.lkh"), 8u);

    const std::string text = capabilities_json(*eight);
    // rfind with a start position of 0 can only match at position 0, so this is a starts-with
    // check. It pins schema_version first, then available_processors, then profiles as an object
    // keyed by name. On failure, the first 120 characters are printed.
    EXPECT_EQ(
        text.rfind(
            R"({"schema_version":1,"available_processors":8,"profiles":{"balanced":{"profile":"balanced",)",
            0),
        0u)
        << text.substr(0, 120);

    // On a single processor every profile collapses to run 1, batch 1, lkh 0, whatever its own
    // defaults are.
    auto one = settings_catalogue(1);
    ASSERT_TRUE(one.has_value());
    for (const auto& [name, report] : one->profiles) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(report, "runtime.workers.run"), 1u);
        EXPECT_EQ(count(report, "runtime.workers.batch"), 1u);
        EXPECT_EQ(count(report, "runtime.workers.lkh"), 0u);
    }
    // A processor count of 0 is reported as 1, the same floor that resolve_settings applies to the
    // Heavy-on-0 row.
    EXPECT_EQ(settings_catalogue(0)->available_processors, 1u);
}

// The default overload must report at least one processor and agree with
// settings_available_processors. The test does not depend on how many processors the build machine
// actually has.
TEST(SettingsCatalogue, DefaultProcessorCountIsAtLeastOne) {
    auto catalogue = settings_catalogue();
    ASSERT_TRUE(catalogue.has_value());
    EXPECT_GE(catalogue->available_processors, 1u);
    EXPECT_EQ(catalogue->available_processors, settings_available_processors());
}

}  // namespace
}  // namespace quelmar
