/*
 * Checks the step that turns LKH request settings, a candidate set type and a seed into either a
 * full options record or an error naming the offending dotted key. It also checks the name and
 * code conversions for candidate set types and LKH search modes. The options cases start from a
 * default LkhRequestSettings and change one or two fields, so each case pins one rule: defaults,
 * seed pass-through, or which range check fires first. The name cases check parsing against a
 * table of spellings and check that every printed name parses back to its value.
 */
#include "settings/lkh_options.h"

#include <gtest/gtest.h>

namespace quelmar {
namespace {

// Of the checked fields, only max_breadth and precision stay unset. The candidate set type and the
// seed come from the extra arguments, not from the request.
TEST(LkhOptions, RequestWithoutLkhValuesGivesTheDefaults) {
    auto options = build_lkh_options(LkhRequestSettings{}, CandidateSetType::Delaunay, 7);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->candidate_set_type, CandidateSetType::Delaunay);
    EXPECT_EQ(options->move_type, 5u);
    EXPECT_EQ(options->patching_c, 1u);
    EXPECT_EQ(options->patching_a, 1u);
    EXPECT_EQ(options->runs, 1u);
    EXPECT_EQ(options->max_trials, std::optional<uint64_t>(1));
    EXPECT_EQ(options->max_candidates, 5u);
    EXPECT_EQ(options->initial_period, std::optional<uint64_t>(100));
    EXPECT_EQ(options->popmusic_solutions, 50u);
    EXPECT_FALSE(options->max_breadth.has_value());
    EXPECT_FALSE(options->precision.has_value());
    EXPECT_TRUE(options->gain23);
    EXPECT_TRUE(options->restricted_search);
    EXPECT_EQ(options->seed, 7u);
}

// Seed 0 is a real seed, not a marker for unset, so it comes back unchanged.
TEST(LkhOptions, SeedZeroIsKept) {
    auto options = build_lkh_options(LkhRequestSettings{}, CandidateSetType::Alpha, 0);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->seed, 0u);
}

// Checks run in a fixed order and stop at the first failure, so a request with two bad keys names
// only the earlier one.
TEST(LkhOptions, RangeChecksReportTheFirstBadKeyInCheckOrder) {
    struct Case {
        std::string_view name;
        LkhRequestSettings request;
        std::string_view field;  // empty: passes
        std::string_view message;
    };
    // Builds a request from the defaults with one lambda applied, so each case differs from the
    // defaults only in the fields it names.
    auto with = [](auto change) {
        LkhRequestSettings r;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"move_type 2", with([](auto& r) { r.move_type = 2; }), "lkh.move_type",
         "must be between 3 and 5"},
        {"move_type 6", with([](auto& r) { r.move_type = 6; }), "lkh.move_type",
         "must be between 3 and 5"},
        {"patching_c 0 passes", with([](auto& r) { r.patching_c = 0; }), "", ""},
        {"patching_a 6", with([](auto& r) { r.patching_a = 6; }), "lkh.patching_a",
         "must be between 0 and 5"},
        {"runs 21", with([](auto& r) { r.runs = 21; }), "lkh.runs", "must be between 1 and 20"},
        {"runs 20 passes", with([](auto& r) { r.runs = 20; }), "", ""},
        {"max_trials before max_candidates", with([](auto& r) {
             // max_candidates 0 is also outside 1..100, yet the error names max_trials, which
             // shows that max_trials is checked before max_candidates.
             r.max_candidates = 0;
             r.max_trials = 1000001;
         }),
         "lkh.max_trials", "must be between 1 and 1000000"},
        {"runs before max_candidates", with([](auto& r) {
             // Here runs 0 wins over max_candidates 101, so runs is also checked before
             // max_candidates.
             r.max_candidates = 101;
             r.runs = 0;
         }),
         "lkh.runs", "must be between 1 and 20"},
        {"max_candidates 101", with([](auto& r) { r.max_candidates = 101; }), "lkh.max_candidates",
         "must be between 1 and 100"},
        {"initial_period 0", with([](auto& r) { r.initial_period = 0; }), "lkh.initial_period",
         "must be between 1 and 1000000"},
        {"popmusic_solutions 101", with([](auto& r) { r.popmusic_solutions = 101; }),
         "lkh.popmusic_solutions", "must be between 1 and 100"},
        {"u64 max", with([](auto& r) { r.popmusic_solutions = UINT64_MAX; }),
         "lkh.popmusic_solutions", "must be between 1 and 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Alpha and seed 1 are held fixed so that only the request varies between cases.
        auto options = build_lkh_options(c.request, CandidateSetType::Alpha, 1);
        if (c.field.empty()) {
            EXPECT_TRUE(options.has_value());
            continue;
        }
        ASSERT_FALSE(options.has_value());
        // The message holds only the range, and the key travels separately in field as its dotted
        // name, such as lkh.runs.
        EXPECT_EQ(options.error().message, c.message);
        EXPECT_EQ(options.error().field, std::optional<std::string>(std::string(c.field)));
    }
}

// Parsing ignores case and surrounding whitespace, including U+3000 and a newline, and takes one
// space or one hyphen between words. An underscore, a double space, blank text or extra
// punctuation gives nullopt.
TEST(CandidateSetTypeNames, ParseAcceptsEverySpellingAndRejectsOthers) {
    struct Case {
        std::string_view text;
        std::optional<CandidateSetType> expected;
    };
    const Case cases[] = {
        {"ALPHA", CandidateSetType::Alpha},
        {"alpha", CandidateSetType::Alpha},
        {"Delaunay", CandidateSetType::Delaunay},
        {" Delaunay Pure ", CandidateSetType::DelaunayPure},
        {"DELAUNAY-PURE", CandidateSetType::DelaunayPure},
        {"\u3000popmusic\n", CandidateSetType::Popmusic},
        {"QuAdRaNt", CandidateSetType::Quadrant},
        {"delaunay_pure", std::nullopt},
        {"delaunay  pure", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"alpha!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_candidate_set_type(c.text), c.expected);
    }
    // Every type must round-trip through both its display name and its command-line name.
    for (CandidateSetType type : kCandidateSetTypes) {
        EXPECT_EQ(parse_candidate_set_type(candidate_set_type_name(type)), type);
        EXPECT_EQ(parse_candidate_set_type(candidate_set_type_cli_name(type)), type);
    }
    // The two names differ in style: upper case with a space for display, lower case with a hyphen
    // for the command line.
    EXPECT_EQ(candidate_set_type_name(CandidateSetType::DelaunayPure), "DELAUNAY PURE");
    EXPECT_EQ(candidate_set_type_cli_name(CandidateSetType::DelaunayPure), "delaunay-pure");
}

// Codes are 0, 2 and 3 with 1 unused, so codes 1 and 4 must map to no mode.
TEST(LkhSearchModes, CodesSkipOne) {
    EXPECT_EQ(search_mode_code(LkhSearchMode::Full), 0u);
    EXPECT_EQ(search_mode_code(LkhSearchMode::TwoOpt), 2u);
    EXPECT_EQ(search_mode_code(LkhSearchMode::ThreeOpt), 3u);
    EXPECT_EQ(search_mode_from_code(1), std::nullopt);
    EXPECT_EQ(search_mode_from_code(4), std::nullopt);
    for (LkhSearchMode mode :
         {LkhSearchMode::Full, LkhSearchMode::TwoOpt, LkhSearchMode::ThreeOpt}) {
        EXPECT_EQ(search_mode_from_code(search_mode_code(mode)), mode);
        EXPECT_EQ(parse_search_mode_name(search_mode_name(mode)), mode);
    }
    EXPECT_EQ(search_mode_name(LkhSearchMode::TwoOpt), "two_opt");
    // Unlike candidate set names, search mode names are matched by case, so the capitalised Full
    // is rejected.
    EXPECT_EQ(parse_search_mode_name("Full"), std::nullopt);
}

}  // namespace
}  // namespace quelmar
