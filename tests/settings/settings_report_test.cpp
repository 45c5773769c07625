/*
 * Checks the JSON report built from resolved solver settings. The first test compares one whole
 * document, balanced on eight processors, character for character. The next test looks for single
 * fragments covering runtime defaults, values the caller gave, number formatting and search-mode
 * names. The last test shows that a profile alias is reported under its canonical name. The
 * report_of helper runs resolve_settings and then SettingsReport::from_settings, so every test
 * goes through the same resolution path.
 */
#include "settings/settings_report.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace quelmar {
namespace {

SettingsReport report_of(Profile profile, const SolverOverrides& overrides = {},
                         const RuntimeSettings& runtime = {}) {
    // The last argument is fixed at 8, matching the eight processors in the first test's name, so
    // worker counts in the expected text (run 4, batch 2, lkh 8) do not depend on the machine
    // running the test.
    auto settings = resolve_settings(profile, overrides, runtime, 8);
    // This is EXPECT rather than ASSERT because gtest's fatal assertions can only be used in
    // functions returning void.
    EXPECT_TRUE(settings.has_value());
    return SettingsReport::from_settings(*settings);
}

TEST(SettingsReport, BalancedOnEightProcessorsIsWrittenExactly) {
    // The comparison is exact, so key order, nesting and number formatting are all fixed here. An
    // unset max_seconds appears as null, and a fractional value such as 0.025 keeps its digits.
    EXPECT_EQ(
        settings_report_json(report_of(Profile::Balanced)),
        R"({"profile":"balanced","kolvane":{"runs":4,"iterations":128,"no_improvement_limit":24,)"
        R"("beam_width":4,"beam_elite_slots":1,"candidates_per_state":7,"moves_per_candidate":6,)"
        R"("reorder_period":1,"scout_budget":256,"intensify_budget":2000,"kick_strength":2,)"
        R"("acceptance_tolerance":0.025,"adaptive_acceptance_enabled":true,"learning_enabled":true,)"
        R"("recombination_candidate_limit":2},"adapter":{"guidance_width":32,)"
        R"("generated_move_limit":48,"relocate_segment_limit":2},"candidate_graph":)"
        R"({"narrow_width":5,"wide_width":32,"nearest_fill_width":16},"lkh_cooperation":)"
        R"({"seed_search_mode":"three_opt","intensify_search_mode":"three_opt",)"
        R"("intensify_period":16,"intensify_candidate_limit":4,"full_stagnation_period":12,)"
        R"("limits":{"seed_ms":50,"scout_ms":20,"intensify_ms":250,"kick_ms":100,)"
        R"("final_polish_ms":2000}},"runtime":{"seed":1,"seed_count":7,"max_seconds":null,)"
        R"("workers":{"run":4,"batch":2,"lkh":8}}})");
}

TEST(SettingsReport, ShowsResolvedRuntimeValuesAndModeNames) {
    struct Case {
        std::string_view name;
        Profile profile;
        SolverOverrides overrides;
        RuntimeSettings runtime;
        std::string_view fragment;
    };
    // Builds default RuntimeSettings with one field changed by the given lambda, so each case
    // differs from the defaults in exactly one value.
    auto runtime = [](auto change) {
        RuntimeSettings r;
        change(r);
        return r;
    };
    // Only the seed search mode is overridden; the Fast case below expects intensify_search_mode
    // to keep its profile value, two_opt.
    SolverOverrides full_seed;
    full_seed.lkh_cooperation.seed_search_mode = LkhSearchMode::Full;
    // Fast defaults to seed_count 1 and Heavy to 7. max_seconds 10 must print as 10.0, so whole
    // doubles keep their decimal point. A seed of 0 is reported as 0 and is not replaced by the
    // default 1.
    const Case cases[] = {
        {"fast default seed count", Profile::Fast, {}, {}, R"("seed_count":1,)"},
        {"heavy default seed count", Profile::Heavy, {}, {}, R"("seed_count":7,)"},
        {"given seed count",
         Profile::Fast,
         {},
         runtime([](auto& r) { r.seed_count = 3; }),
         R"("seed_count":3,)"},
        {"max_seconds 2.5",
         Profile::Fast,
         {},
         runtime([](auto& r) { r.max_seconds = 2.5; }),
         R"("max_seconds":2.5,)"},
        {"max_seconds 10",
         Profile::Fast,
         {},
         runtime([](auto& r) { r.max_seconds = 10; }),
         R"("max_seconds":10.0,)"},
        {"seed 0",
         Profile::Fast,
         {},
         runtime([](auto& r) { r.seed = 0; }),
         R"("runtime":{"seed":0,)"},
        {"full mode",
         Profile::Fast,
         full_seed,
         {},
         R"({"seed_search_mode":"full","intensify_search_mode":"two_opt",)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Matching is by substring, so each fragment includes its neighbouring punctuation to pin
        // the value's end. For example, "seed_count":1, would not match "seed_count":12.
        const std::string text = settings_report_json(report_of(c.profile, c.overrides, c.runtime));
        EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    }
}

TEST(SettingsReport, AliasIsReportedByItsCanonicalName) {
    // parse_profile is expected to trim the blanks and accept the alias Normal; its result is
    // dereferenced without a check.
    auto settings = resolve_settings(*parse_profile(" Normal "), {}, {}, 8);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(SettingsReport::from_settings(*settings).profile, "balanced");
}

}  // namespace
}  // namespace quelmar
