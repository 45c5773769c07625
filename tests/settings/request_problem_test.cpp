/*
 * Tests turning a problem request into TSPLIB text, writing that text to a private temporary file,
 * and checking a route and cost against a request. The text tests call request_problem_text and
 * append_fixed17 directly. The file tests write into a ScratchDir so that counting entries shows
 * what each write leaves behind, and they read the next name from peek_request_file_counter just
 * before writing. The route tests compare check_route_against_request with the cost the TSPLIB
 * reader computes from the request's own text.
 */
#include "protocol/request_problem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "tour/tour.h"
#include "tsplib/tsplib.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/process_cleanup.h"
#include "util/rng.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// Point requests carry no scale; the writer puts SCALE: 1000 in their header, as the first text
// test expects.
ProblemRequest points2d(std::vector<std::array<double, 2>> points) {
    return ProblemRequest{ProblemRequest::Exact2d{std::move(points)}};
}

// The scale comes before the rows in Explicit; most check cases keep the default scale of 1, so an
// entry's scaled cost is the entry rounded.
ProblemRequest matrix(const std::vector<std::vector<double>>& costs, int64_t scale = 1) {
    return ProblemRequest{ProblemRequest::Explicit{scale, costs}};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private directory under the temporary directory, removed at the end.
class ScratchDir {
 public:
    // mkdtemp fills in the XXXXXX inside pattern's own buffer, so path_ is taken from pattern
    // after the call. On failure the test is marked failed, but construction goes on with the
    // unfilled pattern.
    ScratchDir() {
        std::string pattern = (temp_directory() / "quelmar_settings_test_XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    // The error_code overload keeps the destructor from throwing while the directory is removed.
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Counts only direct entries, not recursively, so a companion directory counts as one.
    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_)) ++n;
        return n;
    }
    // Builds the name the writer gives counter value k, e.g. pid 1234 and k 5 give
    // quelmar_tsp_request_1234_5.tsp.
    fs::path name_for(uint64_t k) const {
        return path_ / ("quelmar_tsp_request_" + std::to_string(::getpid()) + "_" +
                        std::to_string(k) + ".tsp");
    }

 private:
    fs::path path_;
};

TEST(RequestProblemText, PointsAreWrittenWithSeventeenDecimals) {
    // Node ids start at 1, and each coordinate gets exactly 17 digits after the point.
    auto text = request_problem_text(points2d({{0, 0}, {3, 0}, {0, 4}}));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "NAME: quelmar_json_request\n"
              "TYPE: TSP\n"
              "DIMENSION: 3\n"
              "EDGE_WEIGHT_TYPE: EXACT_2D\n"
              "SCALE: 1000\n"
              "NODE_COORD_SECTION\n"
              "1 0.00000000000000000 0.00000000000000000\n"
              "2 3.00000000000000000 0.00000000000000000\n"
              "3 0.00000000000000000 4.00000000000000000\n"
              "EOF\n");

    // 0.1 prints as ...01 because its exact binary value is written; -0.0 keeps its sign; 1e20 is
    // written in full, with no exponent.
    ProblemRequest p3{ProblemRequest::Exact3d{{{0.1, -0.0, 1e20}, {1, 2, 3}, {-1.5, 0, 0}}}};
    auto text3 = request_problem_text(p3);
    ASSERT_TRUE(text3.has_value());
    EXPECT_NE(text3->find("EDGE_WEIGHT_TYPE: EXACT_3D\n"), std::string::npos);
    EXPECT_NE(text3->find("\n1 0.10000000000000001 -0.00000000000000000 "
                          "100000000000000000000.00000000000000000\n"),
              std::string::npos);
    EXPECT_NE(text3->find("\n3 -1.50000000000000000 0.00000000000000000 0.00000000000000000\n"),
              std::string::npos);
}

TEST(RequestProblemText, ExplicitRowsAreWrittenUnscaled) {
    // The header carries SCALE: 2, but the rows keep the request's own values; the reader applies
    // the scale later, as the round-trip test shows.
    auto text = request_problem_text(matrix({{0, 1.5, 2}, {1.5, 0, 1}, {2, 1, 0}}, 2));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "NAME: quelmar_json_request\n"
              "TYPE: TSP\n"
              "DIMENSION: 3\n"
              "EDGE_WEIGHT_TYPE: EXPLICIT\n"
              "SCALE: 2\n"
              "EDGE_WEIGHT_FORMAT: FULL_MATRIX\n"
              "EDGE_WEIGHT_SECTION\n"
              "0.00000000000000000 1.50000000000000000 2.00000000000000000\n"
              "1.50000000000000000 0.00000000000000000 1.00000000000000000\n"
              "2.00000000000000000 1.00000000000000000 0.00000000000000000\n"
              "EOF\n");
}

TEST(RequestProblemText, ChecksReportFieldAndMessage) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view name;
        ProblemRequest problem;
        std::string_view field;  // empty: passes
        std::string_view message;
    };
    // Each case's order of faults shows which check comes first: dimension before scale, row
    // length before entry sign. Symmetry and diagonal are judged on scaled, rounded costs: 0.4 and
    // 0.6 become 0 and 1 at scale 1, and 4 and 6 at scale 10, so both fail. A diagonal of 0.4
    // rounds to 0 and passes, while 0.5 rounds away from zero to 1 and fails. 2147483647.5 rounds
    // to 2^31, and 1073741824 times 2 is 2^31; both exceed the limit.
    const Case cases[] = {
        {"two points", points2d({{0, 0}, {1, 1}}), "problem",
         "TSP dimension must be at least 3, got 2"},
        {"no points", points2d({}), "problem", "TSP dimension must be at least 3, got 0"},
        {"infinite y", points2d({{0, 0}, {1, inf}, {nan, 0}}), "problem.points[1][1]",
         "must be finite"},
        {"3-D NaN z", ProblemRequest{ProblemRequest::Exact3d{{{0, 0, 0}, {1, 1, 1}, {2, 2, nan}}}},
         "problem.points[2][2]", "must be finite"},
        {"out-of-range points pass here", points2d({{0, 0}, {1e300, 0}, {0, 1}}), "", ""},
        {"two rows before bad scale", matrix({{0, 1}, {1, 0}}, 0), "problem",
         "TSP dimension must be at least 3, got 2"},
        {"scale 0", matrix({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}, 0), "problem.scale",
         "must be between 1 and 2147483647"},
        {"scale 2^31", matrix({{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}, 2147483648), "problem.scale",
         "must be between 1 and 2147483647"},
        {"ragged row before negative entry", matrix({{0, -1, 1}, {1, 0, 1}, {1, 1}}),
         "problem.costs[2]", "expected 3 entries, got 2"},
        {"negative entry", matrix({{0, -1, 1}, {-1, 0, 1}, {1, 1, 0}}), "problem.costs[0][1]",
         "must be a finite non-negative number"},
        {"negative zero passes", matrix({{-0.0, 1, 1}, {1, 0, 1}, {1, 1, 0}}), "", ""},
        {"NaN entry", matrix({{0, 1, 1}, {1, nan, 1}, {1, 1, 0}}), "problem.costs[1][1]",
         "must be a finite non-negative number"},
        {"0.4 vs 0.6 at scale 1", matrix({{0, 0.4, 1}, {0.6, 0, 1}, {1, 1, 0}}),
         "problem.costs[0][1]", "matrix must be symmetric after scaling; reverse entry is 0.6"},
        {"0.4 vs 0.6 at scale 10", matrix({{0, 0.4, 1}, {0.6, 0, 1}, {1, 1, 0}}, 10),
         "problem.costs[0][1]", "matrix must be symmetric after scaling; reverse entry is 0.6"},
        {"0.5 vs 0.5 passes", matrix({{0, 0.5, 1}, {0.5, 0, 1}, {1, 1, 0}}), "", ""},
        {"negative reverse is an asymmetry", matrix({{0, 5, 1}, {-5, 0, 1}, {1, 1, 0}}),
         "problem.costs[0][1]", "matrix must be symmetric after scaling; reverse entry is -5"},
        {"huge reverse written plainly", matrix({{0, 1, 1}, {1e23, 0, 1}, {1, 1, 0}}),
         "problem.costs[0][1]",
         "matrix must be symmetric after scaling; reverse entry is 100000000000000000000000"},
        {"diagonal 0.4 passes", matrix({{0.4, 1, 1}, {1, 0, 1}, {1, 1, 0}}), "", ""},
        {"diagonal 0.5", matrix({{0.5, 1, 1}, {1, 0, 1}, {1, 1, 0}}), "problem.costs[0][0]",
         "diagonal entries must round to zero at the requested scale"},
        {"2147483647 at scale 1 passes",
         matrix({{0, 2147483647, 1}, {2147483647, 0, 1}, {1, 1, 0}}), "", ""},
        {"2147483647.5 at scale 1", matrix({{0, 2147483647.5, 1}, {1, 0, 1}, {1, 1, 0}}),
         "problem.costs[0][1]", "scaled edge cost must not exceed 2147483647"},
        {"1073741824 at scale 2", matrix({{0, 1073741824, 1}, {1, 0, 1}, {1, 1, 0}}, 2),
         "problem.costs[0][1]", "scaled edge cost must not exceed 2147483647"},
        {"largest scale passes", matrix({{0, 1, 0}, {1, 0, 0}, {0, 0, 0}}, 2147483647), "", ""},
    };
    // An empty field marks a case that must pass. Every failure must carry InvalidInput, exit code
    // 2, the named field and the exact message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = request_problem_text(c.problem);
        if (c.field.empty()) {
            // gtest evaluates the streamed message only when the expectation fails, so error() is
            // read only when there is no value.
            EXPECT_TRUE(text.has_value()) << text.error().message;
            continue;
        }
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().field, std::optional<std::string>(std::string(c.field)));
        EXPECT_EQ(text.error().message, c.message);
        EXPECT_EQ(text.error().code, ErrorCode::InvalidInput);
        EXPECT_EQ(text.error().exit_code, 2);
    }
}

// Each value is rounded from its exact binary value to 17 decimals; 1e-18 lies below half a unit
// and becomes zero.
TEST(Fixed17, RoundsTheExactBinaryValue) {
    struct Case {
        double value;
        std::string_view text;
    };
    // 2^-18 is exactly 0.000003814697265625, a tie at the 18th decimal, so the 17th digit stays an
    // even 2. 3 * 2^-18 is 0.000011444091796875, whose odd 7 goes up to 8.
    const Case cases[] = {
        {1.0, "1.00000000000000000"},
        {0.1, "0.10000000000000001"},
        {1e20, "100000000000000000000.00000000000000000"},
        {-0.0, "-0.00000000000000000"},
        {-2.5, "-2.50000000000000000"},
        {1e-18, "0.00000000000000000"},
        {0.123456789012345678, "0.12345678901234568"},
        // Exact ties at the 18th decimal go to even.
        {std::ldexp(1.0, -18), "0.00000381469726562"},
        {3 * std::ldexp(1.0, -18), "0.00001144409179688"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_fixed17(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    std::string big;
    append_fixed17(big, std::numeric_limits<double>::max());
    // The largest double has 309 integer digits; the point and 17 decimals add 18 characters, 327
    // in all.
    EXPECT_EQ(big.size(), 309u + 18u);
}

TEST(RequestProblemFile, IsPrivateHoldsTheTextAndIsDeletedOnDrop) {
    ScratchDir dir;
    // The peek must come right before the write, because the write takes this counter value when
    // its name is free.
    const uint64_t k = peek_request_file_counter();
    auto file = write_temp_problem_file("hello\n", dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->path(), dir.name_for(k));
    EXPECT_EQ(read_file(file->path()), "hello\n");
    struct stat st {};
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    // The problem file is readable only by its owner, and its companion directory is open only to
    // its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file->companion()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path path = file->path();
    // Moving hands over ownership, so dropping the moved-from guard removes nothing. Dropping the
    // new owner twice is harmless, and the second drop finds nothing left, not even the companion.
    TempProblemFile moved = std::move(*file);
    file->drop();  // the moved-from guard owns nothing
    EXPECT_TRUE(fs::exists(path));
    moved.drop();
    EXPECT_FALSE(fs::exists(path));
    moved.drop();
    EXPECT_EQ(dir.entries(), 0u);
}

// The solve removes the file once it has read it; the drop at the end of the
// request must not remove the name again: a file that another user has made
// there since stays.
TEST(RequestProblemFile, ANameMadeAgainAfterTheSolvesRemovalStays) {
    ScratchDir dir;
    auto file = write_temp_problem_file("x", dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    const fs::path path = file->path();
    {
        // The hold is kept only around the removal. remove_temp_path takes the companion as well,
        // as the check below it shows.
        CleanupHold hold;
        ASSERT_TRUE(remove_temp_path(hold, path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(*file->companion()));
    std::ofstream(path) << "someone else's";
    // Drop must not remove the path again, or it would delete the file written above at that name.
    file->drop();
    EXPECT_EQ(read_file(path), "someone else's");
}

// The companion is a private directory made with the file; dropping the file
// takes it and everything in it along, a link in it removed, not followed.
TEST(RequestProblemFile, DropDeletesTheCompanionAndNothingElse) {
    ScratchDir dir;
    auto file = write_temp_problem_file("x", dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->companion().has_value());
    const fs::path companion = *file->companion();
    // The companion's name is the problem file's path with .lkc in place of .tsp.
    EXPECT_EQ(companion, fs::path(file->path()).replace_extension(".lkc"));
    EXPECT_TRUE(open_private_directory(companion).has_value());
    const std::string stem = file->path().stem().string();
    // Files inside the companion must go with it when the file is dropped.
    std::ofstream(companion / "0123456789abcdef") << "c";
    std::ofstream(companion / "0123456789abcdef.tmp-7-0") << "c";
    // Another request's file and companion, whose counter starts with ours,
    // and a file a link in the companion leads to.
    const fs::path others[] = {dir.path() / (stem + "0.tsp"), dir.path() / (stem + "0.lkc"),
                               dir.path() / "target"};
    for (const auto& p : others) std::ofstream(p) << "o";
    // The link points out of the companion; drop removes the link itself and leaves dir/target in
    // place.
    fs::create_symlink(dir.path() / "target", companion / "link");
    file->drop();
    EXPECT_FALSE(fs::exists(companion));
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    // Only the three planted outside entries remain, so drop left nothing of its own.
    EXPECT_EQ(dir.entries(), std::size(others));
}

// Whatever stands under the companion's name (another user's directory, a
// link, a FIFO) makes the name taken, like a file under the problem's name:
// another name is tried, and the planted thing is left alone.
TEST(RequestProblemFile, ANamePlantedAtTheCompanionIsSkippedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a directory",
         [](const fs::path& p) { fs::create_directory_symlink(p.parent_path(), p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const uint64_t k = peek_request_file_counter();
        // Only the companion's name for counter k is planted; the .tsp name for k stays free, yet
        // the writer must still move on to another counter value.
        const fs::path planted = fs::path(dir.name_for(k)).replace_extension(".lkc");
        c.plant(planted);
        {
            auto file = write_temp_problem_file("x", dir.path());
            ASSERT_TRUE(file.has_value()) << file.error().message;
            EXPECT_NE(file->path(), dir.name_for(k));
            EXPECT_TRUE(file->companion().has_value());
            // The free .tsp name for k is not left behind either, once its companion name was
            // found taken.
            EXPECT_FALSE(fs::exists(dir.name_for(k)));
        }
        // symlink_status looks at the planted entry itself, so a link counts as present whatever
        // it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
        // After the guard's scope the dropped file and companion are gone, and only the planted
        // entry remains.
        EXPECT_EQ(dir.entries(), 1u);
    }
}

// A taken name is skipped, and the counter then jumps: the names after it
// cannot be planted ahead, so even every one of the next 32 names taken does
// not stop the writing. Names keep their form.
TEST(RequestProblemFile, TakenNamesAreSkippedAndTheNextOnesCannotBeForeseen) {
    ScratchDir dir;
    const uint64_t k = peek_request_file_counter();
    // Fills kMaxTempFileAttempts names in a row, starting from the counter value the next write
    // would take.
    for (uint64_t i = 0; i < kMaxTempFileAttempts; ++i)
        std::ofstream(dir.name_for(k + i)) << "taken";
    {
        auto file = write_temp_problem_file("x", dir.path());
        ASSERT_TRUE(file.has_value()) << file.error().message;
        EXPECT_EQ(read_file(dir.name_for(k)), "taken");
        const std::string name = file->path().filename().string();
        const std::string prefix = "quelmar_tsp_request_" + std::to_string(::getpid()) + "_";
        ASSERT_EQ(name.rfind(prefix, 0), 0u);
        // stoull stops at the first non-digit, so the .tsp extension is ignored.
        const uint64_t used = std::stoull(name.substr(prefix.size()));
        EXPECT_TRUE(used < k || used >= k + kMaxTempFileAttempts) << used;
        EXPECT_EQ(file->path(), dir.name_for(used));
        EXPECT_TRUE(file->companion().has_value());
    }
    // The file and companion are dropped at scope end, so only the planted files remain.
    EXPECT_EQ(dir.entries(), kMaxTempFileAttempts);
}

TEST(RequestProblemFile, CreationFailureNamesTheSystemError) {
    ScratchDir dir;
    // The parent directory does not exist, so creating the file fails with ENOENT.
    auto file = write_temp_problem_file("x", dir.path() / "missing");
    ASSERT_FALSE(file.has_value());
    const std::string& m = file.error().message;
    EXPECT_EQ(m.rfind("unable to create temporary problem: ", 0), 0u) << m;
    EXPECT_NE(m.find(" (os error " + std::to_string(ENOENT) + ")"), std::string::npos) << m;
    EXPECT_EQ(file.error().code, ErrorCode::InitializationFailure);
}

// A write that fails part-way (here: the file-size limit) deletes the file.
TEST(RequestProblemFile, FailedWriteDeletesTheFile) {
    ScratchDir dir;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // A 100-byte limit, or the hard maximum if that is lower, makes the 5000-byte write stop
    // part-way.
    small.rlim_cur = std::min<rlim_t>(100, old.rlim_max);
    // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG instead of ending the process.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto file = write_temp_problem_file(std::string(5000, 'x'), dir.path());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(file.has_value());
    const std::string& m = file.error().message;
    EXPECT_EQ(m.rfind("unable to write temporary problem: ", 0), 0u) << m;
    EXPECT_NE(m.find(" (os error " + std::to_string(EFBIG) + ")"), std::string::npos) << m;
    EXPECT_EQ(file.error().code, ErrorCode::InitializationFailure);
    EXPECT_FALSE(file.error().field.has_value());
    EXPECT_EQ(dir.entries(), 0u);
}

// Files of this process in the system temporary directory.
size_t own_request_files() {
    // The pid in the prefix keeps other processes' request files out of the count, while
    // companions share the prefix and count too.
    const std::string prefix = "quelmar_tsp_request_" + std::to_string(::getpid()) + "_";
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(temp_directory())) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

TEST(RequestProblemFile, WritesIntoTheTemporaryDirectoryAndLeavesNothing) {
    const size_t before = own_request_files();
    {
        // A request the check refuses leaves no file at all.
        auto bad = write_request_problem(points2d({{0, 0}, {1, 0}}));
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(own_request_files(), before);
    }
    {
        auto file = write_request_problem(points2d({{0, 0}, {3, 0}, {0, 4}}));
        ASSERT_TRUE(file.has_value()) << file.error().message;
        EXPECT_EQ(file->path().parent_path(), temp_directory());
        EXPECT_EQ(read_file(file->path()),
                  *request_problem_text(points2d({{0, 0}, {3, 0}, {0, 4}})));
        EXPECT_EQ(own_request_files(), before + 2);  // the file and its companion
    }
    EXPECT_EQ(own_request_files(), before);
}

// What the request writer puts in the file must come back through the TSPLIB
// reader as the very metric the request describes.
TEST(RequestProblemFile, RoundTripsThroughTheTsplibReader) {
    // A fixed seed keeps the coordinates the same on every run.
    XorShift64Star rng(42);
    auto coordinate = [&] {
        // Magnitudes of at least 1 keep 17 decimals exact.
        const double v = 1.0 + static_cast<double>(rng.next_u64() % 1000000) / 997.0;
        return rng.next_u64() % 2 == 0 ? v : -v;
    };
    std::vector<std::array<double, 2>> points;
    std::vector<Point2d> expected_points;
    for (int i = 0; i < 25; ++i) {
        const double x = coordinate(), y = coordinate();
        points.push_back({x, y});
        expected_points.push_back({x, y});
    }
    auto file = write_request_problem(points2d(points));
    ASSERT_TRUE(file.has_value()) << file.error().message;
    auto parsed = parse_tsplib(read_file(file->path()));
    ASSERT_TRUE(parsed.has_value());
    // Scale 1000 matches the SCALE header written for point requests.
    auto expected = Metric::euclidean_2d(expected_points, 1000);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(parsed->metric.kind(), Metric::Kind::Euclidean2d);
    ASSERT_EQ(parsed->metric.dimension(), 25u);
    EXPECT_EQ(parsed->metric.scale(), 1000);
    EXPECT_EQ(parsed->edge_weight_type, "EXACT_2D");
    for (uint64_t i = 0; i < 25; ++i) {
        EXPECT_EQ(parsed->metric.points_2d()[i].x, expected_points[i].x);
        EXPECT_EQ(parsed->metric.points_2d()[i].y, expected_points[i].y);
        for (uint64_t j = 0; j < 25; ++j) {
            // Every pairwise distance must be identical, not merely close.
            ASSERT_EQ(parsed->metric.distance(i, j), expected->distance(i, j));
        }
    }

    ProblemRequest p3{ProblemRequest::Exact3d{{{0, 0, 0}, {1.5, -2, 3}, {4, 5, -6.25}}}};
    auto file3 = write_request_problem(p3);
    ASSERT_TRUE(file3.has_value());
    auto parsed3 = parse_tsplib(read_file(file3->path()));
    ASSERT_TRUE(parsed3.has_value());
    auto expected3 = Metric::euclidean_3d({{0, 0, 0}, {1.5, -2, 3}, {4, 5, -6.25}}, 1000);
    ASSERT_TRUE(expected3.has_value());
    for (uint64_t i = 0; i < 3; ++i) {
        for (uint64_t j = 0; j < 3; ++j) {
            EXPECT_EQ(parsed3->metric.distance(i, j), expected3->distance(i, j));
        }
    }

    // Entries are scaled and rounded half away from zero by the reader.
    const std::vector<std::vector<double>> costs = {
        {0, 1.5, 2.25, 7}, {1.5, 0, 1, 0.75}, {2.25, 1, 0, 3}, {7, 0.75, 3, 0.2}};
    // Worked through the reader at scale 2: 1.5 gives 3, 2.25 gives 4.5 and rounds to 5, 7 gives
    // 14, 0.75 gives 1.5 and rounds to 2, and the diagonal 0.2 gives 0.4 and rounds to 0. This
    // yields the row-major weights below.
    auto mfile = write_request_problem(matrix(costs, 2));
    ASSERT_TRUE(mfile.has_value()) << mfile.error().message;
    auto mparsed = parse_tsplib(read_file(mfile->path()));
    ASSERT_TRUE(mparsed.has_value());
    ASSERT_EQ(mparsed->metric.kind(), Metric::Kind::ExplicitMatrix);
    EXPECT_EQ(mparsed->metric.scale(), 2);
    EXPECT_EQ(mparsed->metric.weights(),
              (std::vector<int64_t>{0, 3, 5, 14, 3, 0, 2, 2, 5, 2, 0, 6, 14, 2, 6, 0}));
}

// The cost of `route` on the metric the TSPLIB reader builds from the
// request's own text: what the solver sees.
int64_t cost_as_the_solver_reads(const ProblemRequest& problem,
                                 const std::vector<uint64_t>& route) {
    // EXPECT is used rather than ASSERT because the helper returns a value; a missing cost comes
    // back as -1.
    auto text = request_problem_text(problem);
    EXPECT_TRUE(text.has_value());
    auto parsed = parse_tsplib(*text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    auto cost = tour_cost(parsed->metric, route);
    EXPECT_TRUE(cost.has_value());
    return cost.value_or(-1);
}

// `v` moved `ulps` representable doubles towards zero.
double below(double v, int ulps) {
    // Each step moves one representable double towards zero, so a positive v shrinks.
    for (int i = 0; i < ulps; ++i) v = std::nextafter(v, 0.0);
    return v;
}

// The check computes the cost the solver computes from the request's file,
// not from the request's doubles: below 0.1 the 17 decimals read back as a
// neighbouring double, and these cases sit where that moves an edge's cost
// by one (0.0005 is the rounding boundary at scale 1000, 0.05 at scale 10).
TEST(RouteCheck, AcceptsTheRequestsOwnRouteAtTheCostTheSolverReads) {
    // tiny lies 20 doubles below 0.0005 and tenth 1 double below 0.05. At 17 decimals both print
    // as the boundary itself, so the reader rounds them up.
    const double tiny = below(0.0005, 20);
    const double tenth = below(0.05, 1);
    std::string written;
    append_fixed17(written, tiny);
    append_fixed17(written, tenth);
    ASSERT_EQ(written, "0.000500000000000000.05000000000000000");
    // Taken as they stand, both would cost 0 where the solver reads 1.
    ASSERT_EQ(std::floor(tiny * 1000 + 0.5), 0.0);
    ASSERT_EQ(std::round(tenth * 10), 0.0);
    struct Case {
        std::string_view name;
        ProblemRequest problem;
        std::vector<uint64_t> route;
        int64_t cost;
    };
    // Worked costs: the square's perimeter is 3+4+3+4 = 14, so 14000 at scale 1000. The crossing
    // route 2,0,1,3 runs 5+3+5+3 = 16, so 16000. Below 0.1, the tiny edge reads as 0.5 and rounds
    // to 1, beside two edges of 1000, giving 2001. In 3-D the edges are 3+4+3 = 10, so 10000. The
    // matrix at scale 10 gives tenth read as 0.5 and rounded to 1, plus 20, plus 12.5 rounded to
    // 13, giving 34.
    const Case cases[] = {
        {"2-D square", points2d({{0, 0}, {3, 0}, {3, 4}, {0, 4}}), {0, 1, 2, 3}, 14000},
        {"2-D crossing", points2d({{0, 0}, {3, 0}, {3, 4}, {0, 4}}), {2, 0, 1, 3}, 16000},
        {"2-D below 0.1", points2d({{0, 0}, {tiny, 0}, {0, 1}}), {0, 1, 2}, 2001},
        {"3-D",
         ProblemRequest{ProblemRequest::Exact3d{{{0, 0, 0}, {1, 2, 2}, {1, 2, -2}}}},
         {0, 1, 2},
         10000},
        {"3-D below 0.1",
         ProblemRequest{ProblemRequest::Exact3d{{{0, 0, 0}, {0, 0, tiny}, {0, 3, 4}}}},
         {2, 1, 0},
         10001},
        {"matrix with a scale",
         matrix({{0, tenth, 1.25}, {tenth, 0, 2}, {1.25, 2, 0}}, 10),
         {0, 1, 2},
         34},
        {"matrix reversed",
         matrix({{0, tenth, 1.25}, {tenth, 0, 2}, {1.25, 2, 0}}, 10),
         {1, 0, 2},
         34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cost_as_the_solver_reads(c.problem, c.route), c.cost);
        const auto held = check_route_against_request(c.problem, c.route, c.cost);
        EXPECT_TRUE(held.has_value()) << held.error().message;
        // One less than the true cost must be refused.
        EXPECT_FALSE(check_route_against_request(c.problem, c.route, c.cost - 1).has_value());
    }

    // Random routes over points of every magnitude agree with the reader.
    XorShift64Star rng(7);
    std::vector<std::array<double, 2>> points;
    for (int i = 0; i < 300; ++i) {
        // Magnitudes cycle through 0.1, 1e-3 and 1e4, so many coordinates fall below 0.1, where
        // the read-back double can differ.
        const double magnitude = i % 3 == 0 ? 0.1 : i % 3 == 1 ? 1e-3 : 1e4;
        auto coordinate = [&] {
            // The top 53 random bits times 2^-53 give a uniform value in [0, 1); subtracting 0.5
            // and scaling puts it in [-m/2, m/2).
            return (static_cast<double>(rng.next_u64() >> 11) * 0x1p-53 - 0.5) * magnitude;
        };
        const double x = coordinate();
        points.push_back({x, coordinate()});
    }
    const ProblemRequest problem = points2d(points);
    std::vector<uint64_t> route(points.size());
    for (uint64_t i = 0; i < route.size(); ++i) route[i] = i;
    for (int round = 0; round < 5; ++round) {
        // A Fisher–Yates shuffle; each round reshuffles the previous round's route.
        for (size_t i = route.size() - 1; i > 0; --i) {
            std::swap(route[i], route[rng.next_u64() % (i + 1)]);
        }
        const int64_t cost = cost_as_the_solver_reads(problem, route);
        EXPECT_TRUE(check_route_against_request(problem, route, cost).has_value());
    }
}

// Each kind of answer that is not the request's is refused as a search
// failure naming the first difference.
TEST(RouteCheck, RefusesARouteOrCostThatIsNotTheRequests) {
    const ProblemRequest square = points2d({{0, 0}, {3, 0}, {3, 4}, {0, 4}});
    struct Case {
        std::string_view name;
        ProblemRequest problem;
        std::vector<uint64_t> route;
        int64_t cost;
        std::string_view message;
    };
    // Length is checked before node values, so an empty route gets the count message. Route
    // 0,2,1,3 runs 5+4+5+4 = 18, so 18000. The matrix at scale 1000 costs 1+3+2 = 6, so 6000.
    // Coordinates of 1e300 scaled by 1000 leave the 64-bit range.
    const Case cases[] = {
        {"short", square, {0, 1, 2}, 14000, "route has 3 entries for a 4-node request"},
        {"long", square, {0, 1, 2, 3, 0}, 14000, "route has 5 entries for a 4-node request"},
        {"empty", square, {}, 0, "route has 0 entries for a 4-node request"},
        {"out of range", square, {0, 1, 4, 3}, 14000, "route entry 2 is node 4, outside 0..3"},
        {"repeated", square, {3, 1, 1, 0}, 14000, "route visits node 1 twice"},
        {"wrong cost",
         square,
         {0, 1, 2, 3},
         14001,
         "cost_scaled 14001 differs from the request's route cost 14000"},
        {"cost of another route",
         square,
         {0, 2, 1, 3},
         14000,
         "cost_scaled 14000 differs from the request's route cost 18000"},
        {"matrix",
         matrix({{0, 1, 2}, {1, 0, 3}, {2, 3, 0}}, 1000),
         {0, 1, 2},
         6,
         "cost_scaled 6 differs from the request's route cost 6000"},
        {"overflow",
         points2d({{0, 0}, {1e300, 0}, {0, 1e300}}),
         {0, 1, 2},
         0,
         "the request's route cost overflows the signed 64-bit range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = check_route_against_request(c.problem, c.route, c.cost);
        ASSERT_FALSE(held.has_value());
        // Every refusal is a search failure with exit code 6 and names no field.
        EXPECT_EQ(held.error().code, ErrorCode::SearchFailure);
        EXPECT_EQ(held.error().exit_code, 6);
        EXPECT_EQ(held.error().message, c.message);
        EXPECT_EQ(held.error().field, std::nullopt);
    }
}

}  // namespace
}  // namespace quelmar
