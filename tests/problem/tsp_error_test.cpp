/*
 * Checks that each TspError factory builds the variant its name gives, and that the variant's
 * display text, kind and variant index agree. Only the I/O variant exposes an inner IoError
 * through source(). Equality compares both the variant and its fields. The kind enumeration must
 * follow the order of the variant's alternatives, so casting a kind gives the index of the
 * alternative that holds it.
 */
#include "tsp_error/tsp_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quelmar {
namespace {

TEST(TspError, DisplayTextsOfEveryVariant) {
    // One factory call, with the kind and the full display text it must produce; the text also
    // serves as the trace label.
    struct Case {
        TspError error;
        TspErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {TspError::dimension_too_small(0), TspErrorKind::DimensionTooSmall,
         "TSP dimension must be at least 3, got 0"},
        {TspError::invalid_scale(-7), TspErrorKind::InvalidScale,
         "metric scale must be positive, got -7"},
        {TspError::non_finite_coordinate(4, 1), TspErrorKind::NonFiniteCoordinate,
         "coordinate at node 4, axis 1 is not finite"},
        {TspError::coordinate_out_of_range(2, 0), TspErrorKind::CoordinateOutOfRange,
         "coordinate at node 2, axis 0 exceeds the safe integer-cost range"},
        {TspError::invalid_matrix("expected 9 entries, got 8"), TspErrorKind::InvalidMatrix,
         "invalid symmetric cost matrix: expected 9 entries, got 8"},
        {TspError::invalid_tour("x"), TspErrorKind::InvalidTour, "invalid TSP tour: x"},
        {TspError::invalid_candidate_file(3, "r"), TspErrorKind::InvalidCandidateFile,
         "invalid LKH candidate file at line 3: r"},
        {TspError::invalid_problem_file(12, "expected a KEY: VALUE header"),
         TspErrorKind::InvalidProblemFile,
         "invalid TSPLIB problem at line 12: expected a KEY: VALUE header"},
        {TspError::unsupported_problem("TYPE ATSP is not a symmetric TSP"),
         TspErrorKind::UnsupportedProblem,
         "unsupported TSP input: TYPE ATSP is not a symmetric TSP"},
        {TspError::lkh_bridge("boom"), TspErrorKind::LkhBridge, "LKH bridge error: boom"},
        {TspError::io(IoError::custom("failed to fill whole buffer")), TspErrorKind::Io,
         "I/O error: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        // Ties the kind enumeration to the alternative order of value: reordering or adding an
        // alternative without the matching kind makes this fail for that case.
        EXPECT_EQ(static_cast<size_t>(c.kind), c.error.value.index());
    }
}

TEST(TspError, SourceIsTheInnerIoErrorOnly) {
    // Variants other than Io carry no inner error, so source() gives null.
    EXPECT_EQ(TspError::invalid_tour("x").source(), nullptr);
    const TspError io = TspError::io(IoError::from_os(ENOENT));
    ASSERT_NE(io.source(), nullptr);
    EXPECT_EQ(io.source()->os_code(), ENOENT);
    // The inner message is the OS text with the code in parentheses; the outer message only adds
    // the 'I/O error: ' prefix.
    EXPECT_EQ(io.source()->message(), "No such file or directory (os error 2)");
    EXPECT_EQ(io.message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_TRUE(io.is<TspError::Io>());
}

TEST(TspError, ComparesByVariantAndFields) {
    EXPECT_EQ(TspError::invalid_problem_file(3, "x"), TspError::invalid_problem_file(3, "x"));
    EXPECT_NE(TspError::invalid_problem_file(3, "x"), TspError::invalid_problem_file(4, "x"));
    EXPECT_NE(TspError::invalid_tour("x"), TspError::invalid_matrix("x"));
    // Io errors compare through their inner IoErrors, so an OS error and a custom one differ even
    // inside the same variant.
    EXPECT_EQ(TspError::io(IoError::from_os(2)), TspError::io(IoError::from_os(2)));
    EXPECT_NE(TspError::io(IoError::from_os(2)), TspError::io(IoError::custom("x")));
}

}  // namespace
}  // namespace quelmar
