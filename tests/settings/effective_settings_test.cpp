/*
 * Tests resolve_settings. It merges a profile's defaults with SolverOverrides and RuntimeSettings
 * for a given processor count into EffectiveSettings, or returns the first SettingsError it finds,
 * carrying the dotted field path and a message. The file also covers parse_profile's text matching
 * and check_range's inclusive bounds. Table-driven tests run each row under SCOPED_TRACE so a
 * failing row names itself, and several rows exist only to pin which of two simultaneous errors
 * gets reported.
 */
#include "settings/effective_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelmar {
namespace {

// Wraps resolve_settings with empty overrides, default runtime settings and 8 processors, so each
// test states only what differs.
Result<EffectiveSettings, SettingsError> resolve(Profile profile, const SolverOverrides& o = {},
                                                 const RuntimeSettings& r = {},
                                                 uint64_t avail = 8) {
    return resolve_settings(profile, o, r, avail);
}

TEST(ParseProfile, TrimsFoldsAndKnowsTheAliases) {
    struct Case {
        std::string_view text;
        std::optional<Profile> expected;
    };
    // Leading and trailing whitespace is trimmed, including the ideographic space U+3000 and tab,
    // and ASCII case is folded. "normal" is an alias for Balanced and "quality" for Heavy. An
    // inner space, trailing punctuation, an accented letter or an empty string all give nullopt.
    const Case cases[] = {
        {"fast", Profile::Fast},         {"FAST", Profile::Fast},
        {"balanced", Profile::Balanced}, {"normal", Profile::Balanced},
        {" Quality ", Profile::Heavy},   {"\u3000heavy\t", Profile::Heavy},
        {"fast!", std::nullopt},         {"", std::nullopt},
        {"fa st", std::nullopt},         {"b\u00e1lanced", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_profile(c.text), c.expected);
    }
}

TEST(ResolveSettings, WorkerCountsFollowTheProcessorsAndTheProfile) {
    struct Case {
        Profile profile;
        uint64_t avail;
        WorkerCounts expected;
    };
    // Each row lists the expected workers as {run, batch, lkh}. For example, Balanced on 8 gives
    // run 4 and batch 8 / 4 = 2, while Heavy on 8 gives run 6 and batch 8 / 6 = 1 by integer
    // division. Every profile on 1 processor gets lkh 0, and 0 processors behaves like 1.
    const Case cases[] = {
        {Profile::Fast, 8, {1, 8, 8}},     {Profile::Balanced, 8, {4, 2, 8}},
        {Profile::Heavy, 8, {6, 1, 6}},    {Profile::Fast, 1, {1, 1, 0}},
        {Profile::Balanced, 1, {1, 1, 0}}, {Profile::Heavy, 1, {1, 1, 0}},
        {Profile::Fast, 2, {1, 2, 2}},     {Profile::Balanced, 2, {2, 1, 2}},
        {Profile::Heavy, 2, {2, 1, 2}},    {Profile::Heavy, 0, {1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(profile_name(c.profile)) + " on " + std::to_string(c.avail));
        auto s = resolve(c.profile, {}, {}, c.avail);
        ASSERT_TRUE(s.has_value()) << s.error().field << ": " << s.error().message;
        EXPECT_EQ(s->workers, c.expected);
        const WorkerCounts& w = c.expected;
        // worker_mode is a bit set: 1 when run exceeds 1 and 2 when batch exceeds 1. So {4, 2, 8}
        // gives 3, {1, 8, 8} gives 2 and {1, 1, 0} gives 0.
        EXPECT_EQ(static_cast<int>(s->engine.worker_mode),
                  (w.run > 1 ? 1 : 0) | (w.batch > 1 ? 2 : 0));
        // When run is exactly 1, engine.run_workers takes the batch count instead. Fast on 8
        // therefore shows 8 run workers in the engine, while workers.run stays 1.
        EXPECT_EQ(s->engine.run_workers, w.run != 1 ? w.run : w.batch);
        EXPECT_EQ(s->engine.batch_workers, w.batch);
    }
}

// Pins per-profile defaults that land in the engine and in the other settings groups, such as seed
// counts, search modes, polish time and candidate graph widths.
TEST(ResolveSettings, ProfileDefaultsReachTheEngineAndTheRest) {
    auto fast = resolve(Profile::Fast);
    auto balanced = resolve(Profile::Balanced);
    auto heavy = resolve(Profile::Heavy);
    ASSERT_TRUE(fast && balanced && heavy);

    EXPECT_EQ(fast->engine.runs, 1u);
    EXPECT_EQ(fast->engine.iterations, 24u);
    EXPECT_EQ(fast->engine.signature_edges, 12u);
    EXPECT_FALSE(fast->engine.learning_enabled);
    EXPECT_EQ(fast->seed_count, 1u);
    EXPECT_EQ(fast->seed_search_mode, 2u);
    EXPECT_EQ(fast->final_polish_ms, 500u);
    EXPECT_EQ(fast->candidate_graph.wide_width, 12u);

    EXPECT_EQ(balanced->engine.runs, 4u);
    EXPECT_EQ(balanced->engine.iterations, 128u);
    EXPECT_EQ(balanced->engine.signature_edges, 32u);
    EXPECT_EQ(balanced->engine.intensify_budget, 2000u);
    EXPECT_DOUBLE_EQ(balanced->engine.acceptance_tolerance, 0.025);
    EXPECT_EQ(balanced->seed_count, 7u);
    EXPECT_EQ(balanced->intensify_search_mode, 3u);
    EXPECT_EQ(balanced->generated_move_limit, 48u);
    EXPECT_EQ(balanced->candidate_graph.nearest_fill_width, 16u);
    EXPECT_EQ(balanced->candidate_graph.nearest_fill_max_dimension, 5000u);
    EXPECT_TRUE(balanced->candidate_graph.include_dad_edges);

    EXPECT_EQ(heavy->engine.runs, 6u);
    EXPECT_EQ(heavy->engine.iterations, 160u);
    EXPECT_EQ(heavy->engine.beam_width, 6u);
    EXPECT_EQ(heavy->engine.candidates_per_state, 8u);
    EXPECT_EQ(heavy->profile, Profile::Heavy);

    // All three profiles share seed 1, no time limit in either place, and a default-constructed
    // LkhOptions.
    for (const auto* s : {&*fast, &*balanced, &*heavy}) {
        EXPECT_EQ(s->engine.seed, 1u);
        EXPECT_FALSE(s->engine.max_seconds.has_value());
        EXPECT_FALSE(s->max_seconds.has_value());
        EXPECT_EQ(s->lkh_defaults, LkhOptions{});
    }
}

// Explicit overrides and runtime values replace profile defaults, including values at the low edge
// of their ranges.
TEST(ResolveSettings, OverridesAndRuntimeValuesReplaceDefaults) {
    SolverOverrides o;
    o.kolvane.runs = 2;
    // -0.0 compares equal to 0.0, so it passes the inclusive lower bound of 0, unlike -1e-300,
    // which the failure table rejects.
    o.kolvane.acceptance_tolerance = -0.0;
    o.kolvane.learning_enabled = false;
    o.lkh_cooperation.seed_search_mode = LkhSearchMode::Full;
    o.lkh_cooperation.limits.kick_ms = 600000;
    o.candidate_graph.nearest_fill_width = 0;
    RuntimeSettings r;
    // A seed of 0 is accepted and must reach both engine.seed and lkh_defaults.seed.
    r.seed = 0;
    r.seed_count = 0;
    r.max_seconds = 2.5;
    auto s = resolve(Profile::Balanced, o, r);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->engine.runs, 2u);
    EXPECT_FALSE(s->engine.learning_enabled);
    // LkhSearchMode::Full maps to 0. The intensify mode is not overridden, so it keeps Balanced's
    // default of 3.
    EXPECT_EQ(s->seed_search_mode, 0u);
    EXPECT_EQ(s->intensify_search_mode, 3u);
    EXPECT_EQ(s->kick_ms, 600000u);
    EXPECT_EQ(s->candidate_graph.nearest_fill_width, 0u);
    EXPECT_EQ(s->seed_count, 0u);
    EXPECT_EQ(s->engine.seed, 0u);
    EXPECT_EQ(s->lkh_defaults.seed, 0u);
    EXPECT_EQ(s->max_seconds, std::optional<double>(2.5));
    ASSERT_TRUE(s->engine.max_seconds.has_value());
    // 2.5 seconds splits into 2 whole seconds and 500000000 in the second member of MaxDuration.
    EXPECT_EQ(*s->engine.max_seconds, (kolvane::MaxDuration{2, 500000000}));
    // Workers: run auto = min(8, 2), batch auto = 8 / 2.
    EXPECT_EQ(s->workers, (WorkerCounts{2, 4, 8}));
}

// Only the first failure is reported, and several rows pin the order of checks.
// runtime.max_seconds is checked before any override; kolvane fields before workers and the
// candidate graph; lkh_cooperation periods before its limits; and a graph width's own range before
// its relation to the other widths.
TEST(ResolveSettings, FailuresCarryTheirFieldAndMessage) {
    struct Case {
        std::string_view name;
        Profile profile;
        SolverOverrides overrides;
        RuntimeSettings runtime;
        std::string_view field;  // empty: passes
        std::string_view message;
    };
    // Each builder default-constructs a struct and applies one mutation, so every row can be
    // written as a single expression inside the aggregate initializer.
    auto o = [](auto change) {
        SolverOverrides x;
        change(x);
        return x;
    };
    auto r = [](auto change) {
        RuntimeSettings x;
        change(x);
        return x;
    };
    auto workers = [](WorkerSetting run, WorkerSetting batch, WorkerSetting lkh) {
        RuntimeSettings x;
        x.workers = {std::move(run), std::move(batch), std::move(lkh)};
        return x;
    };
    const auto aut = WorkerSetting::keyword("auto");
    // Some rows depend on profile defaults. Balanced's no_improvement_limit of 24 is checked
    // against the overridden iterations of 10 as its upper bound. Fast's narrow width is 5 and its
    // wide width is 12. The "auto" keyword matches case-insensitively but is not trimmed. 2^32 *
    // 2^32 wraps to 0 in 64-bit arithmetic, yet it must still be rejected.
    const Case cases[] = {
        {"iterations below no_improvement_limit",
         Profile::Balanced,
         o([](auto& x) { x.kolvane.iterations = 10; }),
         {},
         "overrides.kolvane.no_improvement_limit",
         "must be between 1 and 10, got 24"},
        {"runs 65",
         Profile::Fast,
         o([](auto& x) { x.kolvane.runs = 65; }),
         {},
         "overrides.kolvane.runs",
         "must be between 1 and 64, got 65"},
        {"elite slots 0 pass",
         Profile::Fast,
         o([](auto& x) { x.kolvane.beam_elite_slots = 0; }),
         {},
         "",
         ""},
        {"elite slots equal to the width",
         Profile::Balanced,
         o([](auto& x) { x.kolvane.beam_elite_slots = 4; }),
         {},
         "overrides.kolvane.beam_elite_slots",
         "must be smaller than beam_width"},
        {"tolerance 0.5 passes",
         Profile::Fast,
         o([](auto& x) { x.kolvane.acceptance_tolerance = 0.5; }),
         {},
         "",
         ""},
        {"tolerance 0.5000001",
         Profile::Fast,
         o([](auto& x) { x.kolvane.acceptance_tolerance = 0.5000001; }),
         {},
         "overrides.kolvane.acceptance_tolerance",
         "must be a finite number between 0.0 and 0.5"},
        {"tolerance NaN",
         Profile::Fast,
         o([](auto& x) { x.kolvane.acceptance_tolerance = std::nan(""); }),
         {},
         "overrides.kolvane.acceptance_tolerance",
         "must be a finite number between 0.0 and 0.5"},
        {"tolerance -1e-300",
         Profile::Fast,
         o([](auto& x) { x.kolvane.acceptance_tolerance = -1e-300; }),
         {},
         "overrides.kolvane.acceptance_tolerance",
         "must be a finite number between 0.0 and 0.5"},
        {"recombination 129",
         Profile::Fast,
         o([](auto& x) { x.kolvane.recombination_candidate_limit = 129; }),
         {},
         "overrides.kolvane.recombination_candidate_limit",
         "must be between 0 and 128, got 129"},
        {"generated moves 4097",
         Profile::Fast,
         o([](auto& x) { x.adapter.generated_move_limit = 4097; }),
         {},
         "overrides.adapter.generated_move_limit",
         "must be between 1 and 4096, got 4097"},
        {"intensify period 0 passes",
         Profile::Fast,
         o([](auto& x) { x.lkh_cooperation.intensify_period = 0; }),
         {},
         "",
         ""},
        {"seed_ms 0",
         Profile::Fast,
         o([](auto& x) { x.lkh_cooperation.limits.seed_ms = 0; }),
         {},
         "overrides.lkh_cooperation.limits.seed_ms",
         "must be between 1 and 600000, got 0"},
        {"cooperation before limits",
         Profile::Fast,
         o([](auto& x) {
             // seed_ms 0 is also out of range, but full_stagnation_period is the one reported,
             // because cooperation periods are checked before limits.
             x.lkh_cooperation.limits.seed_ms = 0;
             x.lkh_cooperation.full_stagnation_period = 1000001;
         }),
         {},
         "overrides.lkh_cooperation.full_stagnation_period",
         "must be between 0 and 1000000, got 1000001"},
        {"wide 4 below narrow 5",
         Profile::Fast,
         o([](auto& x) { x.candidate_graph.wide_width = 4; }),
         {},
         "overrides.candidate_graph.wide_width",
         "must be greater than or equal to narrow_width"},
        {"fill above wide",
         Profile::Fast,
         o([](auto& x) { x.candidate_graph.nearest_fill_width = 13; }),
         {},
         "overrides.candidate_graph.nearest_fill_width",
         "must not exceed wide_width"},
        {"narrow range before wide relation",
         Profile::Fast,
         o([](auto& x) { x.candidate_graph.narrow_width = 513; }),
         {},
         "overrides.candidate_graph.narrow_width",
         "must be between 1 and 512, got 513"},
        {"seed_count 0 passes", Profile::Fast, {}, r([](auto& x) { x.seed_count = 0; }), "", ""},
        {"seed_count 1025",
         Profile::Fast,
         {},
         r([](auto& x) { x.seed_count = 1025; }),
         "runtime.seed_count",
         "must be between 0 and 1024, got 1025"},
        {"max_seconds 86400 passes",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = 86400; }),
         "",
         ""},
        {"max_seconds subnormal passes",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = std::numeric_limits<double>::denorm_min(); }),
         "",
         ""},
        {"max_seconds 0",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = 0.0; }),
         "runtime.max_seconds",
         "must be a finite number in (0, 86400]"},
        {"max_seconds -0",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = -0.0; }),
         "runtime.max_seconds",
         "must be a finite number in (0, 86400]"},
        {"max_seconds 86400.5",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = 86400.5; }),
         "runtime.max_seconds",
         "must be a finite number in (0, 86400]"},
        {"max_seconds infinite",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = std::numeric_limits<double>::infinity(); }),
         "runtime.max_seconds",
         "must be a finite number in (0, 86400]"},
        {"max_seconds NaN",
         Profile::Fast,
         {},
         r([](auto& x) { x.max_seconds = std::nan(""); }),
         "runtime.max_seconds",
         "must be a finite number in (0, 86400]"},
        {"Auto is automatic",
         Profile::Fast,
         {},
         workers(WorkerSetting::keyword("Auto"), aut, aut),
         "",
         ""},
        {"auto is not trimmed",
         Profile::Fast,
         {},
         workers(WorkerSetting::keyword(" auto"), aut, aut),
         "runtime.workers.run",
         "unknown worker value ' auto'; expected 'auto' or an integer"},
        {"run 0",
         Profile::Fast,
         {},
         workers(WorkerSetting::count(0), aut, aut),
         "runtime.workers.run",
         "must be positive or 'auto'"},
        {"batch 0",
         Profile::Fast,
         {},
         workers(aut, WorkerSetting::count(0), aut),
         "runtime.workers.batch",
         "must be positive or 'auto'"},
        {"lkh 0 passes", Profile::Fast, {}, workers(aut, aut, WorkerSetting::count(0)), "", ""},
        {"lkh 9",
         Profile::Fast,
         {},
         workers(aut, aut, WorkerSetting::count(9)),
         "runtime.workers.lkh",
         "must not exceed 8 available processors"},
        {"3 x 3 on 8",
         Profile::Fast,
         {},
         workers(WorkerSetting::count(3), WorkerSetting::count(3), aut),
         "runtime.workers",
         "run_workers * batch_workers must not exceed 8 available processors"},
        {"run 9 on 8",
         Profile::Fast,
         {},
         workers(WorkerSetting::count(9), aut, aut),
         "runtime.workers",
         "run_workers * batch_workers must not exceed 8 available processors"},
        {"product overflows",
         Profile::Fast,
         {},
         workers(WorkerSetting::count(uint64_t{1} << 32), WorkerSetting::count(uint64_t{1} << 32),
                 aut),
         "runtime.workers",
         "run_workers * batch_workers must not exceed 8 available processors"},
        {"max_seconds before overrides", Profile::Fast, o([](auto& x) { x.kolvane.runs = 0; }),
         r([](auto& x) { x.max_seconds = 0.0; }), "runtime.max_seconds",
         "must be a finite number in (0, 86400]"},
        {"kolvane before workers and graph", Profile::Fast, o([](auto& x) {
             // kick_strength 0 is reported even though wide_width 1 is below narrow_width and a
             // run count of 0 would each fail on their own.
             x.kolvane.kick_strength = 0;
             x.candidate_graph.wide_width = 1;
         }),
         workers(WorkerSetting::count(0), aut, aut), "overrides.kolvane.kick_strength",
         "must be between 1 and 128, got 0"},
    };
    // A row with an empty field must resolve; any other row must fail with exactly that field and
    // message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = resolve(c.profile, c.overrides, c.runtime);
        if (c.field.empty()) {
            // The streamed message is only evaluated when the expectation fails, so error() is
            // read only when there is an error.
            EXPECT_TRUE(s.has_value()) << s.error().field << ": " << s.error().message;
            continue;
        }
        // ASSERT_FALSE returns from the whole test, so a row that unexpectedly succeeds stops the
        // remaining rows from running.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().field, c.field);
        EXPECT_EQ(s.error().message, c.message);
    }
}

// Fast with run 3 on 2 processors: batch "auto" becomes 2 / 3 = 0 by integer division. This is not
// rejected as a non-positive batch; instead the run-times-batch product check fails, naming the
// whole runtime.workers group.
TEST(ResolveSettings, AutoBatchMayBeZeroAndThenFails) {
    RuntimeSettings r;
    r.workers.run = WorkerSetting::count(3);
    auto s = resolve(Profile::Fast, {}, r, 2);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().field, "runtime.workers");
    EXPECT_EQ(s.error().message,
              "run_workers * batch_workers must not exceed 2 available processors");
}

// check_range accepts both ends of its range, from 0..0 up to UINT64_MAX. On failure it returns
// the field name unchanged and the message "must be between lo and hi, got v".
TEST(CheckRange, BoundsAreInclusive) {
    EXPECT_TRUE(check_range("f", 0, 0, 0).has_value());
    EXPECT_TRUE(check_range("f", UINT64_MAX, 1, UINT64_MAX).has_value());
    auto bad = check_range("a.b", 0, 1, 2);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), (SettingsError{"a.b", "must be between 1 and 2, got 0"}));
}

}  // namespace
}  // namespace quelmar
