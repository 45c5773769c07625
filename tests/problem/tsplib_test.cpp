/*
 * Exercises the TSPLIB reader: parse_tsplib on in-memory text, explicit_entry_count, and
 * read_tsplib_file on real files. Table-driven cases pin each rejection to its exact message. Line
 * numbers in messages are 1-based and count blank lines, and they are 1 for faults not tied to one
 * line, such as a missing header, section or row. Accepted cases check the name, weight type,
 * scale and one distance. Every explicit format must yield the same row-major matrix, and SCALE is
 * applied before rounding. File tests walk a README table of instances and expected outcomes,
 * optionally over a whole directory named by QUELMAR_TSPLIB_DIR, and write temporary files to
 * check I/O failures and UTF-8 checking across read pieces.
 */
#include "tsplib/tsplib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "util/text.h"

namespace quelmar {
namespace {

std::string points_text(std::string_view headers, std::string_view rows) {
    std::string t(headers);
    t += "NODE_COORD_SECTION\n";
    t += rows;
    t += "EOF\n";
    return t;
}

constexpr std::string_view kHead3 = "NAME: t\nTYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EUC_2D\n";
// Nodes at (0,0), (3,4) and (6,8), so nodes 0 and 1 are 5 apart: EUC_2D gives 5, a scale of 1000
// gives 5000 and SCALE 10 gives 50.
constexpr std::string_view kRows3 = "1 0 0\n2 3 4\n3 6 8\n";

TEST(Tsplib, RejectsEachRuleWithItsExactMessage) {
    struct Case {
        const char* name;
        std::string text;
        // Finiteness errors name zero-based nodes, so the nan in the row for node 2 is reported at
        // node 1, axis 1, while row errors use the file's own ids.
        std::string message;
    };
    const std::string explicit_head =
        "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: UPPER_ROW\n";
    // The cases fix the order of checks. A repeated key keeps the last line's value, and a TYPE
    // with anything after TSP is unsupported. A section keyword with more on its line is a header,
    // and header-looking lines inside a section are read as rows. The weight count is compared
    // before any weight is parsed, so the 'x' in the count cases is never reported. For 4000000000
    // nodes a full matrix needs 1.6e19 entries, still below 2^64, so only the count fails.
    const Case cases[] = {
        // Headers, in the order they are checked.
        {"no TYPE", points_text("DIMENSION: 3\nEDGE_WEIGHT_TYPE: EUC_2D\n", kRows3),
         "invalid TSPLIB problem at line 1: required header TYPE is missing"},
        {"ATSP", points_text("TYPE: ATSP\nDIMENSION: 2\n", kRows3),
         "unsupported TSP input: TYPE ATSP is not a symmetric TSP"},
        {"decorated TYPE", points_text("TYPE: TSP (M.~Hofmeister)\n", kRows3),
         "unsupported TSP input: TYPE TSP (M.~Hofmeister) is not a symmetric TSP"},
        {"no DIMENSION", points_text("TYPE: TSP\nEDGE_WEIGHT_TYPE: EUC_2D\n", kRows3),
         "invalid TSPLIB problem at line 1: required header DIMENSION is missing"},
        {"DIMENSION 2", points_text("TYPE: TSP\nDIMENSION: 2\n", kRows3),
         "TSP dimension must be at least 3, got 2"},
        {"DIMENSION -5", points_text("TYPE: TSP\nCOMMENT: x\nDIMENSION: -5\n", kRows3),
         "invalid TSPLIB problem at line 3: DIMENSION must be a non-negative integer"},
        {"DIMENSION 5.0", points_text("TYPE: TSP\nDIMENSION: 5.0\n", kRows3),
         "invalid TSPLIB problem at line 2: DIMENSION must be a non-negative integer"},
        {"DIMENSION overflow",
         points_text("TYPE: TSP\n\nDIMENSION: 18446744073709551616\n", kRows3),
         "invalid TSPLIB problem at line 3: DIMENSION must be a non-negative integer"},
        {"repeated DIMENSION keeps the last line",
         points_text("TYPE: TSP\nDIMENSION: 3\nDIMENSION: x\n", kRows3),
         "invalid TSPLIB problem at line 3: DIMENSION must be a non-negative integer"},
        {"no EDGE_WEIGHT_TYPE", points_text("TYPE: TSP\nDIMENSION: 3\n", kRows3),
         "invalid TSPLIB problem at line 1: required header EDGE_WEIGHT_TYPE is missing"},
        {"ATT", points_text("TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: att\n", kRows3),
         "unsupported TSP input: EDGE_WEIGHT_TYPE ATT is not implemented; supported types are "
         "EUC_2D, EXACT_2D, EUC_3D, EXACT_3D, and symmetric EXPLICIT"},
        {"SCALE 0", points_text(std::string(kHead3) + "SCALE: 0\n", kRows3),
         "invalid TSPLIB problem at line 5: SCALE must be positive"},
        {"SCALE -3", points_text(std::string(kHead3) + "SCALE: -3\n", kRows3),
         "invalid TSPLIB problem at line 5: SCALE must be positive"},
        {"SCALE 2.5", points_text(std::string(kHead3) + "SCALE: 2.5\n", kRows3),
         "invalid TSPLIB problem at line 5: SCALE must be a positive integer"},
        {"SCALE letters", points_text(std::string(kHead3) + "SCALE = ten\n", kRows3),
         "invalid TSPLIB problem at line 5: SCALE must be a positive integer"},
        {"SCALE lone sign", points_text(std::string(kHead3) + "SCALE: +\n", kRows3),
         "invalid TSPLIB problem at line 5: SCALE must be a positive integer"},
        // Header lines.
        {"no separator", points_text("TYPE: TSP\nFIXED_EDGES_SECTION\n", kRows3),
         "invalid TSPLIB problem at line 2: expected a KEY: VALUE header"},
        {"empty value", points_text("TYPE: TSP\nNAME:   \n", kRows3),
         "invalid TSPLIB problem at line 2: expected a KEY: VALUE header"},
        {"empty key", points_text("TYPE: TSP\n : x\n", kRows3),
         "invalid TSPLIB problem at line 2: expected a KEY: VALUE header"},
        {"section keyword with a colon",
         std::string(kHead3) + "NODE_COORD_SECTION:\n1 0 0\n2 3 4\n3 6 8\n",
         "invalid TSPLIB problem at line 5: expected a KEY: VALUE header"},
        // Coordinates.
        {"no rows", std::string(kHead3) + "NODE_COORD_SECTION\nEOF\n",
         "invalid TSPLIB problem at line 1: NODE_COORD_SECTION is missing or empty"},
        {"keyword with more on its line is a header",
         std::string(kHead3) + "NODE_COORD_SECTION 3\n1 0 0\n",
         "invalid TSPLIB problem at line 1: NODE_COORD_SECTION is missing or empty"},
        {"short row", points_text(kHead3, "1 0 0\n2 3\n3 6 8\n"),
         "invalid TSPLIB problem at line 7: expected node id followed by 2 coordinates"},
        {"id above n", points_text(kHead3, "1 0 0\n7 3 4\n3 6 8\n"),
         "invalid TSPLIB problem at line 7: node id must be in 1..=3"},
        {"id zero", points_text(kHead3, "0 0 0\n"),
         "invalid TSPLIB problem at line 6: node id must be in 1..=3"},
        {"id not a number", points_text(kHead3, "1.0 0 0\n"),
         "invalid TSPLIB problem at line 6: node id must be in 1..=3"},
        {"repeated id", points_text(kHead3, "1 0 0\n+1 3 4\n3 6 8\n"),
         "invalid TSPLIB problem at line 7: node 1 appears more than once"},
        {"bad coordinate", points_text(kHead3, "1 0 0\n2 3 4x\n3 6 8\n"),
         "invalid TSPLIB problem at line 7: coordinate 4x is not a number"},
        {"missing row", points_text(kHead3, "1 0 0\n3 6 8\n"),
         "invalid TSPLIB problem at line 1: coordinate row for node 2 is missing"},
        {"rows after EOF are not read",
         std::string(kHead3) + "NODE_COORD_SECTION\n1 0 0\nEOF\n2 3 4\n3 6 8\n",
         "invalid TSPLIB problem at line 1: coordinate row for node 2 is missing"},
        {"huge DIMENSION with three rows",
         points_text("TYPE: TSP\nDIMENSION: 10000000000000\nEDGE_WEIGHT_TYPE: EUC_2D\n", kRows3),
         "invalid TSPLIB problem at line 1: coordinate row for node 4 is missing"},
        {"headers after a section are data", points_text(kHead3, "1 0 0\nDIMENSION: 4\n"),
         "invalid TSPLIB problem at line 7: expected node id followed by 2 coordinates"},
        {"NaN coordinate", points_text(kHead3, "1 0 0\n2 3 nan\n3 6 8\n"),
         "coordinate at node 1, axis 1 is not finite"},
        {"3-D short row",
         points_text("TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EUC_3D\n", "1 0 0 0\n2 1 1\n"),
         "invalid TSPLIB problem at line 6: expected node id followed by 3 coordinates"},
        // Explicit weights.
        {"no format", "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\n",
         "invalid TSPLIB problem at line 1: required header EDGE_WEIGHT_FORMAT is missing"},
        {"unknown format",
         "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: function\n",
         "unsupported TSP input: EDGE_WEIGHT_FORMAT FUNCTION is not implemented"},
        {"count mismatch at the last token",
         explicit_head + "EDGE_WEIGHT_SECTION\n1 2\n3\nx 5\n\nEOF\n",
         "invalid TSPLIB problem at line 8: EDGE_WEIGHT_FORMAT UPPER_ROW requires 3 weights, got "
         "5"},
        {"no weights", explicit_head,
         "invalid TSPLIB problem at line 1: EDGE_WEIGHT_FORMAT UPPER_ROW requires 3 weights, got "
         "0"},
        {"weight not a number", explicit_head + "EDGE_WEIGHT_SECTION\n1\n2 x\n",
         "invalid TSPLIB problem at line 7: edge weight 'x' is not a number"},
        {"negative weight", explicit_head + "EDGE_WEIGHT_SECTION\n1 -1 2\n",
         "invalid TSPLIB problem at line 6: edge weight '-1' is outside the safe range"},
        {"NaN weight", explicit_head + "EDGE_WEIGHT_SECTION\nNaN 1 2\n",
         "invalid TSPLIB problem at line 6: edge weight 'NaN' is outside the safe range"},
        {"weight above 2^60", explicit_head + "EDGE_WEIGHT_SECTION\n1 2 1.2e18\n",
         "invalid TSPLIB problem at line 6: edge weight '1.2e18' is outside the safe range"},
        {"scaled weight above 2^60", explicit_head + "SCALE: 1000\nEDGE_WEIGHT_SECTION\n1 2 2e15\n",
         "invalid TSPLIB problem at line 7: edge weight '2e15' is outside the safe range"},
        {"asymmetric full matrix",
         "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: FULL_MATRIX\n"
         "EDGE_WEIGHT_SECTION\n0 1 2\n2 0 3\n2 3 0\n",
         "invalid symmetric cost matrix: matrix is asymmetric at (0,1): 1 != 2"},
        {"DIAG format with a diagonal entry",
         "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: "
         "LOWER_DIAG_ROW\nEDGE_WEIGHT_SECTION\n0 1 0 2 3 4\n",
         "invalid symmetric cost matrix: diagonal entry (2,2) must be zero"},
        {"DIMENSION squared overflows",
         "TYPE: TSP\nDIMENSION: 4294967296\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: "
         "UPPER_ROW\nEDGE_WEIGHT_SECTION\n1 2 3\n",
         "invalid TSPLIB problem at line 1: DIMENSION 4294967296 squared overflows the unsigned "
         "machine word"},
        {"huge explicit DIMENSION allocates nothing",
         "TYPE: TSP\nDIMENSION: 4000000000\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: "
         "FULL_MATRIX\nEDGE_WEIGHT_SECTION\n0 1 2\n",
         "invalid TSPLIB problem at line 6: EDGE_WEIGHT_FORMAT FULL_MATRIX requires "
         "16000000000000000000 weights, got 3"},
    };
    // Every case must fail, and the whole message, line number included, must match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse_tsplib(c.text);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message(), c.message);
    }
}

// Accepted coordinate problems. Key and value may be split by a colon, '=' or a blank, and the
// plus sign in +3 is allowed. TYPE and EDGE_WEIGHT_TYPE match without case and are stored
// upper-cased, and a missing NAME reads as unnamed. Unknown headers, extra row fields, CR LF, tabs
// and a no-break space are tolerated. Rows may come in any order, in several NODE_COORD_SECTION
// runs around skipped sections.
TEST(Tsplib, ReadsHeadersScalesAndPoints) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected_name;
        std::string type;
        int64_t d01;  // distance between nodes 0 and 1
        // Expected metric scale: the value of SCALE if given, otherwise 1000 for the EXACT types
        // and 1 for the others; distances come out multiplied by it, so 5 becomes 5000 or 50.
        int64_t scale;
    };
    const std::string pts = "1 0 0\n2 3 4\n3 6 8\n";
    // In the EXACT_3D case node 2 sits at (1,2,2), three units from the origin, so the distance is
    // 3000. The CRLF case ends without EOF or a final newline and must still read.
    const Case cases[] = {
        {"EUC_2D", points_text(kHead3, pts), "t", "EUC_2D", 5, 1},
        {"EXACT_2D default scale",
         points_text("TYPE: tsp\nDIMENSION: +3\nEDGE_WEIGHT_TYPE: exact_2d\n", pts), "unnamed",
         "EXACT_2D", 5000, 1000},
        {"EUC_2D with SCALE", points_text(std::string(kHead3) + "SCALE: 10\n", pts), "t", "EUC_2D",
         50, 10},
        {"EXACT_2D with SCALE",
         points_text("TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXACT_2D\nSCALE: +10\n", pts),
         "unnamed", "EXACT_2D", 50, 10},
        {"NAME with =",
         points_text("NAME = my name\nTYPE: TSP\nDIMENSION: 3\n"
                     "EDGE_WEIGHT_TYPE: EUC_2D\n",
                     pts),
         "my name", "EUC_2D", 5, 1},
        {"NAME split at a blank",
         points_text("NAME xy\nTYPE TSP\nDIMENSION 3\nEDGE_WEIGHT_TYPE EUC_2D\n", pts), "xy",
         "EUC_2D", 5, 1},
        {"CRLF, tabs, comments, NBSP and unknown keys",
         "COMMENT without colon\r\nNAME:\tcrlf \r\nTYPE: TSP\r\nFOO: bar\r\nDIMENSION: 3\r\n"
         "EDGE_WEIGHT_TYPE: EUC_2D\r\n\r\nNODE_COORD_SECTION\r\n1\t0 0 extra\r\n"
         "\xC2\xA0 2 3 4\r\n3 6 8",
         "crlf", "EUC_2D", 5, 1},
        {"rows in any order, skipped sections",
         points_text(kHead3, "3 6 8\n1 0 0\nTOUR_SECTION\n1 2 3\n-1\nNODE_COORD_SECTION\n2 3 4\n"),
         "t", "EUC_2D", 5, 1},
        {"EXACT_3D",
         points_text("TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EXACT_3D\n",
                     "1 0 0 0\n2 1 2 2\n3 0 0 1\n"),
         "unnamed", "EXACT_3D", 3000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse_tsplib(c.text);
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_EQ(p->name, c.expected_name);
        EXPECT_EQ(p->edge_weight_type, c.type);
        // Coordinate problems carry no EDGE_WEIGHT_FORMAT.
        EXPECT_FALSE(p->edge_weight_format.has_value());
        EXPECT_EQ(p->metric.dimension(), 3u);
        EXPECT_EQ(p->metric.distance(0, 1), c.d01);
        EXPECT_EQ(p->metric.scale(), c.scale);
    }
}

std::string explicit_text(std::string_view format, std::string_view weights,
                          std::string_view extra = "", int n = 4) {
    std::ostringstream t;
    t << "TYPE: TSP\nDIMENSION: " << n
      << "\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: " << format << "\n"
      << extra << "EDGE_WEIGHT_SECTION\n"
      << weights << "\nEOF\n";
    return t.str();
}

// Every format lists the same 4-node matrix. The expected vector is row-major, so entry (i, j) is
// at i*4+j; for example, 23 sits at indices 6 and 9. Row and column orders mirror each other, so
// UPPER_ROW and LOWER_COL share one text, as do LOWER_ROW and UPPER_COL and the diagonal pairs. A
// lower-case format is accepted and stored upper-cased.
TEST(Tsplib, AllNineFormatsReadTheSameMatrix) {
    // Weight of {i, j} is written as the digits i+1, j+1 (12 = nodes 0 and 1).
    struct Case {
        const char* format;
        const char* weights;
    };
    const Case cases[] = {
        {"FULL_MATRIX", "0 12 13 14\n12 0 23 24\n13 23 0 34\n14 24 34 0"},
        {"UPPER_ROW", "12 13 14\n23 24\n34"},
        {"LOWER_ROW", "12\n13 23\n14 24 34"},
        {"UPPER_COL", "12\n13 23\n14 24 34"},
        {"LOWER_COL", "12 13 14\n23 24\n34"},
        {"UPPER_DIAG_ROW", "0 12 13 14\n0 23 24\n0 34\n0"},
        {"LOWER_DIAG_ROW", "0\n12 0\n13 23 0\n14 24 34 0"},
        {"upper_diag_col", "0\n12 0\n13 23 0\n14 24 34 0"},
        {"LOWER_DIAG_COL", "0 12 13 14\n0 23 24\n0 34\n0"},
    };
    const std::vector<int64_t> expected{0, 12, 13, 14, 12, 0, 23, 24, 13, 23, 0, 34, 14, 24, 34, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto p = parse_tsplib(explicit_text(c.format, c.weights));
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_EQ(p->metric.weights(), expected);
        EXPECT_EQ(p->edge_weight_type, "EXPLICIT");
        EXPECT_EQ(p->edge_weight_format, to_ascii_upper(c.format));
    }
}

// The weight section split across lines, runs and white space of every kind
// (tabs, CR LF, empty lines, no-break and ideographic spaces), interrupted by
// a skipped section: the same matrix, and failures at the token's own line.
TEST(Tsplib, WeightTokensAcrossLinesRunsAndWhiteSpace) {
    const std::string head =
        "TYPE: TSP\nDIMENSION: 4\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: UPPER_ROW\n";
    const std::vector<int64_t> expected{0, 12, 13, 14, 12, 0, 23, 24, 13, 23, 0, 34, 14, 24, 34, 0};
    struct Case {
        std::string_view name;
        std::string section;
        std::string_view message;  // empty: reads `expected`
    };
    const Case cases[] = {
        {"one line", "EDGE_WEIGHT_SECTION\n12 13 14 23 24 34\nEOF\n", ""},
        {"tabs, CR LF and empty lines",
         "EDGE_WEIGHT_SECTION\r\n\t12\t13\r\n\r\n   \r\n14 23\r\n24\t\t34 \r\n", ""},
        {"Unicode spaces",
         "EDGE_WEIGHT_SECTION\n12\xC2\xA0"
         "13\xE3\x80\x80"
         "14 23 24 34",
         ""},
        {"two runs around a skipped section",
         "EDGE_WEIGHT_SECTION\n12 13\n14\nDISPLAY_DATA_SECTION\n1 5 5\nEDGE_WEIGHT_SECTION\n23 24 "
         "34\n",
         ""},
        {"bad token after empty lines", "EDGE_WEIGHT_SECTION\n12 13\n\n\n14 23 2x4 34\n",
         "invalid TSPLIB problem at line 9: edge weight '2x4' is not a number"},
        {"bad token in the second run",
         "EDGE_WEIGHT_SECTION\n12 13 14\nTOUR_SECTION\n1\nEDGE_WEIGHT_SECTION\n23\n24 -34\n",
         "invalid TSPLIB problem at line 11: edge weight '-34' is outside the safe range"},
        {"count before a bad token", "EDGE_WEIGHT_SECTION\nx 13 14 23 24 34\n\n35\n\nEOF\n7\n",
         "invalid TSPLIB problem at line 8: EDGE_WEIGHT_FORMAT UPPER_ROW requires 6 weights, got "
         "7"},
        {"non-space byte inside a token", "EDGE_WEIGHT_SECTION\n12 13 14 23 24 3\xC3\xA9\n",
         "invalid TSPLIB problem at line 6: edge weight '3\xC3\xA9' is not a number"},
    };
    // An empty message means the text must read as expected; otherwise it must fail with exactly
    // that message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse_tsplib(head + c.section);
        if (c.message.empty()) {
            ASSERT_TRUE(p.has_value()) << p.error().message();
            EXPECT_EQ(p->metric.weights(), expected);
        } else {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().message(), c.message);
        }
    }
}

TEST(Tsplib, ExplicitWeightsScaleAndRound) {
    // The 3-node LOWER_DIAG_ROW example.
    auto p = parse_tsplib(explicit_text("LOWER_DIAG_ROW", "0 1 0 2 3 0", "", 3));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The lower triangle with diagonal, as rows 0 / 1 0 / 2 3 0, gives the symmetric matrix with
    // d(0,1)=1, d(0,2)=2 and d(1,2)=3.
    EXPECT_EQ(p->metric.weights(), (std::vector<int64_t>{0, 1, 2, 1, 0, 3, 2, 3, 0}));
    // The same six tokens fail as FULL_MATRIX, which needs 3*3 = 9.
    auto full = parse_tsplib(explicit_text("FULL_MATRIX", "0 1 0 2 3 0", "", 3));
    EXPECT_EQ(full.error().message(),
              "invalid TSPLIB problem at line 6: EDGE_WEIGHT_FORMAT FULL_MATRIX requires 9 "
              "weights, got 6");
    // Halves round away from zero; -0 is accepted; SCALE multiplies first.
    auto scaled = parse_tsplib(explicit_text("UPPER_ROW", "-0 0.25 1.25", "SCALE: 2\n", 3));
    ASSERT_TRUE(scaled.has_value()) << scaled.error().message();
    // Doubled, the weights are -0, 0.5 and 2.5, which round to 0, 1 and 3 for d(0,1), d(0,2) and
    // d(1,2).
    EXPECT_EQ(scaled->metric.weights(), (std::vector<int64_t>{0, 0, 1, 0, 0, 3, 1, 3, 0}));
    EXPECT_EQ(scaled->metric.scale(), 2);
    // Exactly 2^60 is accepted.
    auto limit = parse_tsplib(explicit_text("UPPER_ROW", "1152921504606846976 1 1", "", 3));
    ASSERT_TRUE(limit.has_value()) << limit.error().message();
    // The written weight equals MAX_SAFE_COST and is kept unchanged, so the bound is inclusive.
    EXPECT_EQ(limit->metric.distance(0, 1), MAX_SAFE_COST);
}

// Entry counts for n = 5: n*n = 25 for FULL_MATRIX, n(n-1)/2 = 10 without the diagonal and
// n(n+1)/2 = 15 with it. A count that overflows is an invalid problem, and an unknown format is
// unsupported.
TEST(Tsplib, EntryCounts) {
    EXPECT_EQ(explicit_entry_count("FULL_MATRIX", 5).value(), 25u);
    EXPECT_EQ(explicit_entry_count("UPPER_COL", 5).value(), 10u);
    EXPECT_EQ(explicit_entry_count("LOWER_DIAG_COL", 5).value(), 15u);
    EXPECT_EQ(explicit_entry_count("UPPER_DIAG_ROW", ~uint64_t{0}).error().kind(),
              TspErrorKind::InvalidProblemFile);
    EXPECT_EQ(explicit_entry_count("FUNCTION", 5).error().kind(), TspErrorKind::UnsupportedProblem);
}

// --- The TSPLIB files themselves --------------------------------------------

std::optional<std::string> read_file(const std::filesystem::path& path) {
    // Reads the whole file as raw bytes, with no decoding; nullopt when it cannot be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits a Markdown table row at each '|' and trims spaces from every cell. A leading '|' gives an
// empty first cell, and nothing is added after the last '|', so '| a | b |' yields '', 'a' and
// 'b'.
std::vector<std::string> split_cells(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(row);
    while (std::getline(in, cell, '|')) {
        const auto b = cell.find_first_not_of(' ');
        const auto e = cell.find_last_not_of(' ');
        cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
    }
    return cells;
}

// How many listed files had to read (yes) and how many had to be rejected (no).
struct ListedCounts {
    int yes = 0;
    int no = 0;
};

// Checks every file that the directory's README table lists
// (| file | n | EDGE_WEIGHT_TYPE | format | TYPE | reads | optimum |): a file
// listed as read gives that dimension, weight type and format; any other is
// rejected with the error its row names.
ListedCounts check_listed_files(const std::filesystem::path& dir) {
    ListedCounts counts;
    const auto readme = read_file(dir / "README.md");
    EXPECT_TRUE(readme.has_value()) << "no README.md in " << dir;
    // A missing README fails the test and checks no file.
    if (!readme) return counts;
    std::istringstream lines(*readme);
    std::string row;
    while (std::getline(lines, row)) {
        const auto cells = split_cells(row);
        // Because of the empty first cell, a seven-column row gives eight cells: file at 1, n at
        // 2, weight type at 3, format at 4, TYPE at 5 and reads at 6. Rows with no '.tsp' in the
        // file cell, such as the heading and separator, are skipped.
        if (cells.size() < 8 || cells[1].find(".tsp") == std::string::npos) continue;
        SCOPED_TRACE(cells[1]);
        const auto text = read_file(dir / cells[1]);
        EXPECT_TRUE(text.has_value());
        if (!text) continue;
        auto p = parse_tsplib(*text);
        // Only the exact text yes marks a file that must read; any other value expects a
        // rejection.
        if (cells[6] == "yes") {
            ++counts.yes;
            EXPECT_TRUE(p.has_value()) << p.error().message();
            if (!p) continue;
            EXPECT_EQ(p->metric.dimension(), std::stoull(cells[2]));
            EXPECT_EQ(p->edge_weight_type, cells[3]);
            // Coordinate files have no format, so their table cell must be empty.
            EXPECT_EQ(p->edge_weight_format.value_or(""), cells[4]);
        } else {
            ++counts.no;
            EXPECT_FALSE(p.has_value());
            if (p) continue;
            // A reads cell mentioning invalid-problem expects InvalidProblemFile; any other text
            // expects UnsupportedProblem.
            const bool listed_invalid = cells[6].find("invalid-problem") != std::string::npos;
            EXPECT_EQ(p.error().kind(), listed_invalid ? TspErrorKind::InvalidProblemFile
                                                       : TspErrorKind::UnsupportedProblem)
                << p.error().message();
        }
    }
    return counts;
}

TEST(TsplibFiles, EveryTestInstanceReadsAsListed) {
    // Every shipped instance must read: at least 19 readable and none rejected.
    const ListedCounts counts = check_listed_files(QUELMAR_TEST_DATA_DIR);
    EXPECT_GE(counts.yes, 19);
    EXPECT_EQ(counts.no, 0);
}

// ctest runs a test from its build folder, so a relative path is taken from
// where the caller stood: PWD, which ctest passes on unchanged.
std::filesystem::path from_caller_directory(const std::filesystem::path& path) {
    const char* pwd = std::getenv("PWD");
    // An absolute path, or a missing or empty PWD, leaves the path unchanged.
    if (path.is_absolute() || pwd == nullptr || *pwd == '\0') return path;
    return std::filesystem::path(pwd) / path;
}

// The whole TSPLIB directory, all of whose files a test may not ship, is
// checked when the environment variable QUELMAR_TSPLIB_DIR names it.
TEST(TsplibFiles, EveryFileOfAGivenTsplibDirectoryReadsOrIsRejectedAsListed) {
    const char* given = std::getenv("QUELMAR_TSPLIB_DIR");
    // Unset or empty skips the test rather than failing it.
    if (given == nullptr || *given == '\0') {
        GTEST_SKIP() << "QUELMAR_TSPLIB_DIR is not set: no whole TSPLIB directory checked";
    }
    const std::filesystem::path dir = from_caller_directory(given);
    std::cout << "checking the TSPLIB directory " << dir.string() << "\n";
    const ListedCounts counts = check_listed_files(dir);
    // Lower bounds on both counts, so a directory whose README lists few files cannot pass
    // unnoticed.
    EXPECT_GT(counts.yes, 90);
    EXPECT_GT(counts.no, 15);
}

TEST(TsplibFiles, ReadsFilesAndReportsIoFailures) {
    // The process id keeps concurrent runs from sharing the directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("quelmar_tsplib_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Writes the text and returns its path; the temporary stream is closed at the end of the
    // statement, so the file is complete before it is read.
    const auto write = [&](const char* name, std::string_view text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    auto good = read_tsplib_file(write("good.tsp", points_text(kHead3, kRows3)));
    ASSERT_TRUE(good.has_value()) << good.error().message();
    EXPECT_EQ(good->metric.distance(0, 1), 5);
    // The file contains a byte sequence that is not valid UTF-8, and this is reported as an I/O
    // error rather than a parse error.
    auto latin1 = read_tsplib_file(write("latin1.tsp", "NAME: caf\xE9\n"));
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().message(), "I/O error: stream did not contain valid UTF-8");
    auto missing = read_tsplib_file(dir / "missing.tsp");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(read_tsplib_file(dir).error().kind(), TspErrorKind::Io);  // a directory
    std::filesystem::remove_all(dir);
}

// The file reader checks UTF-8 in pieces and drops the pages its passes are
// done with: a matrix text of several pieces and report steps reads as the
// same text in memory, and a character across a piece boundary is checked whole.
TEST(TsplibFiles, LargeFilesReadAsTheirTextParses) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("quelmar_tsplib_large_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const int n = 640;  // about 9 MB of weights written as a solve writes them
    std::string text = "NAME: large\nTYPE: TSP\nDIMENSION: " + std::to_string(n) +
                       "\nEDGE_WEIGHT_TYPE: EXPLICIT\nEDGE_WEIGHT_FORMAT: FULL_MATRIX\n"
                       "EDGE_WEIGHT_SECTION\n";
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // Weights are symmetric in i and j, zero on the diagonal and between 1 and 100003
            // elsewhere.
            text += std::to_string(i == j ? 0 : (i * 7919 + j * 7919) % 100003 + 1);
            // The long zero fraction pads every weight so the text passes 9 MiB and spans several
            // read pieces.
            text += j + 1 < n ? ".00000000000000000 " : ".00000000000000000\n";
        }
    }
    text += "EOF\n";
    // size_t{9} << 20 is 9 MiB, nine one-mebibyte pieces.
    ASSERT_GT(text.size(), size_t{9} << 20);
    const auto path = dir / "large.tsp";
    std::ofstream(path, std::ios::binary) << text;
    const auto from_text = parse_tsplib(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
    const auto from_file = read_tsplib_file(path);
    ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
    // All 640*640 distances must match between the file read and the in-memory parse.
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
        for (uint64_t j = 0; j < static_cast<uint64_t>(n); ++j) {
            ASSERT_EQ(from_file->metric.distance(i, j), from_text->metric.distance(i, j));
        }
    }

    // A comment line puts a two-byte character across the first piece's end
    // (one mebibyte); the same line with a lone lead byte there is not UTF-8.
    const size_t piece = size_t{1} << 20;
    // head is 17 bytes, so piece - 17 - 1 = 1048558 filler bytes put the lead byte at offset
    // 1048575, the last byte of the first piece, and its continuation byte at 1048576, the first
    // byte of the second.
    std::string head = "NAME: x\nCOMMENT: ";
    // The rest of the large text, from TYPE: onward, follows and drops its own NAME line, so the
    // file stays a valid problem with one NAME.
    std::string valid = head + std::string(piece - head.size() - 1, 'a') + "\xC3\xA9\n" +
                        text.substr(text.find("TYPE:"));
    std::string invalid = valid;
    invalid[piece] = 'a';  // the continuation byte of the pair
    std::ofstream(dir / "valid.tsp", std::ios::binary) << valid;
    std::ofstream(dir / "invalid.tsp", std::ios::binary) << invalid;
    EXPECT_TRUE(read_tsplib_file(dir / "valid.tsp").has_value());
    const auto bad = read_tsplib_file(dir / "invalid.tsp");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "I/O error: stream did not contain valid UTF-8");
    std::filesystem::remove_all(dir);
}

// gr120.tsp read directly is the reference. Each file under derived holds the same instance in one
// of the nine explicit formats, and each must give the identical weight vector.
TEST(TsplibFiles, NineEncodingsOfGr120GiveOneMatrix) {
    const std::filesystem::path dir = QUELMAR_TEST_DATA_DIR;
    const auto original = read_file(dir / "gr120.tsp");
    ASSERT_TRUE(original.has_value());
    const auto reference = parse_tsplib(*original);
    ASSERT_TRUE(reference.has_value());
    const char* formats[] = {"full_matrix",    "upper_row",      "lower_row",
                             "upper_col",      "lower_col",      "upper_diag_row",
                             "lower_diag_row", "upper_diag_col", "lower_diag_col"};
    for (const char* f : formats) {
        SCOPED_TRACE(f);
        const auto text = read_file(dir / "derived" / (std::string("gr120_") + f + ".tsp"));
        ASSERT_TRUE(text.has_value());
        auto p = parse_tsplib(*text);
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_EQ(p->metric.weights(), reference->metric.weights());
    }
}

}  // namespace
}  // namespace quelmar
