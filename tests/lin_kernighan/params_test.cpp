// The parameter-file reader: every key the bridge writes, defaults, and the
// strictness that catches a broken writer.
#include "lin_kernighan/params.h"

#include <gtest/gtest.h>

#include <string>

#include "lin_kernighan/error.h"

namespace {

// The problem path holds spaces and runs to the end of its line; GAIN23 = NO and RESTRICTED_SEARCH
// = no show flags are read in either case; 4294967295 is 2^32 - 1.
TEST(Params, ReadsEveryWrittenKey) {
    lk::Parameters p = lk::parse_parameters(
        "PROBLEM_FILE = /tmp/quelmar lkh 1/problem.tsp\n"
        "CANDIDATE_SET_TYPE = DELAUNAY PURE\n"
        "MOVE_TYPE = 4\nPATCHING_C = 2\nPATCHING_A = 3\nMAX_CANDIDATES = 7\n"
        "MAX_TRIALS = 123\nINITIAL_PERIOD = 50\nPOPMUSIC_SOLUTIONS = 9\nMAX_BREADTH = 11\n"
        "GAIN23 = NO\nRESTRICTED_SEARCH = no\nPRECISION = 17\nRUNS = 4\n"
        "SEED = 4294967295\nTRACE_LEVEL = 0\n");
    EXPECT_EQ(p.problem_file, "/tmp/quelmar lkh 1/problem.tsp");
    EXPECT_EQ(p.candidate_set_type, lk::CandidateSetType::DelaunayPure);
    EXPECT_EQ(p.move_type, 4);
    EXPECT_EQ(p.patching_c, 2);
    EXPECT_EQ(p.patching_a, 3);
    EXPECT_EQ(p.max_candidates, 7);
    EXPECT_EQ(p.max_trials, 123);
    EXPECT_EQ(p.initial_period, 50);
    EXPECT_EQ(p.popmusic_solutions, 9);
    EXPECT_EQ(p.max_breadth, 11);
    EXPECT_FALSE(p.gain23);
    EXPECT_FALSE(p.restricted_search);
    EXPECT_EQ(p.precision, 17);
    EXPECT_EQ(p.runs, 4);
    EXPECT_EQ(p.seed, 4294967295u);
}

// MOVE_TYPE 9 is stored as 5; max_trials, initial_period and max_breadth stay empty when absent,
// while max_candidates defaults to 5, gain23 to true and recombination to Ipt.
TEST(Params, AbsentKeysKeepDefaultsAndLargeMoveTypesRunAsFive) {
    lk::Parameters p = lk::parse_parameters("PROBLEM_FILE = p.tsp\nMOVE_TYPE = 9\n");
    EXPECT_EQ(p.move_type, 5);
    EXPECT_EQ(p.candidate_set_type, lk::CandidateSetType::Alpha);
    EXPECT_FALSE(p.max_trials.has_value());
    EXPECT_FALSE(p.initial_period.has_value());
    EXPECT_FALSE(p.max_breadth.has_value());
    EXPECT_EQ(p.max_candidates, 5);
    EXPECT_TRUE(p.gain23);
    EXPECT_EQ(p.recombination, lk::RecombinationType::Ipt);
}

// Lower, mixed and upper case spellings must each give the same value.
TEST(Params, ReadsRecombinationInAnyCase) {
    struct Case {
        const char* value;
        lk::RecombinationType expected;
    };
    const Case cases[] = {{"ipt", lk::RecombinationType::Ipt},
                          {"Gpx2", lk::RecombinationType::Gpx2},
                          {"CLARIST", lk::RecombinationType::Clarist}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const lk::Parameters p = lk::parse_parameters(
            "PROBLEM_FILE = p.tsp\nRECOMBINATION = " + std::string(c.value) + "\n");
        EXPECT_EQ(p.recombination, c.expected);
    }
}

// Each text must throw lk::Error whose message contains the expected fragment; a parse that
// returns counts as a failure, and an exception of another type escapes the test.
TEST(Params, RejectsWhatNoWriterProduces) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string file = "PROBLEM_FILE = p.tsp\n";
    const Case cases[] = {
        {"unknown key", file + "COLOUR = RED\n", "line 2: unknown key COLOUR"},
        {"no equals sign", file + "MOVE_TYPE 5\n", "line 2: expected KEY = value"},
        {"bad number", file + "MAX_CANDIDATES = 5.0\n", "MAX_CANDIDATES must be a non-negative"},
        {"negative number", file + "RUNS = -1\n", "RUNS must be a non-negative"},
        {"move type 1", file + "MOVE_TYPE = 1\n", "MOVE_TYPE must be at least 2"},
        {"zero popmusic solutions", file + "POPMUSIC_SOLUTIONS = 0\n", "must be at least 1"},
        {"zero precision", file + "PRECISION = 0\n", "PRECISION must be in 1..=2147483647"},
        {"huge precision", file + "PRECISION = 2147483648\n", "PRECISION must be in"},
        {"bad flag", file + "GAIN23 = maybe\n", "GAIN23 must be YES or NO"},
        {"bad type", file + "CANDIDATE_SET_TYPE = delaunay_pure\n", "no known candidate-set type"},
        {"bad recombination", file + "RECOMBINATION = OX\n",
         "RECOMBINATION must be IPT, GPX2 or CLARIST, got 'OX'"},
        {"no problem file", "MOVE_TYPE = 5\n", "PROBLEM_FILE is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            lk::parse_parameters(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const lk::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

}  // namespace
