/*
 * Checks how the LKH worker's command line is read and how the real worker process behaves at
 * start-up. The parser tests call parse_worker_options directly, covering the defaults, the last
 * repeat winning, the first failure in argument order, and a round trip through worker_arguments
 * for many option records. The process tests start QUELMAR_EXE through RawProcess. They compare
 * its raw standard output with a start-up frame built by put_u32 (a status byte, then a
 * little-endian length or dimension), and its standard error with a single error line and an exit
 * code. The fixture's tear-down then requires that no child process is left. The last tests also
 * check that the directories and descriptors around the worker end as they began.
 */
#include "main/worker_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lkh_parallel/worker_process.h"
#include "solver/test_support.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// Thin wrapper so each test can pass a braced list of string_views.
Result<WorkerOptions, CliError> parse(std::vector<std::string_view> args) {
    return parse_worker_options(args);
}

// Given only --problem, every LKH option equals a default-constructed LkhOptions, and the checks
// below pin those defaults: one trial, an initial period of 100, no breadth and no precision.
TEST(WorkerOptions, DefaultsMatchTheWorkerCommandLine) {
    auto options = parse({"--problem", "p.tsp"});
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->problem_path, "p.tsp");
    EXPECT_FALSE(options->handover.has_value());
    EXPECT_EQ(options->lkh, LkhOptions{});
    EXPECT_EQ(options->lkh.max_trials, 1u);
    EXPECT_EQ(options->lkh.initial_period, 100u);
    EXPECT_FALSE(options->lkh.max_breadth.has_value());
    EXPECT_FALSE(options->lkh.precision.has_value());
}

TEST(WorkerOptions, ReadsEveryOptionAndKeepsTheLastRepeat) {
    // Arguments are read in pairs: "--runs 3", then "--problem" takes the next token "--runs" as
    // its path even though it looks like an option, then "--runs 4" replaces the earlier 3. Values
    // are loose: " Delaunay Pure " with outer spaces and mixed case is accepted, "None" and "NONE"
    // clear an optional, "+7" is an integer, and "NO" and "True" are flags.
    auto options = parse({"--runs",
                          "3",
                          "--problem",
                          "--runs",
                          "--runs",
                          "4",
                          "--candidate-set-type",
                          " Delaunay Pure ",
                          "--move-type",
                          "3",
                          "--patching-c",
                          "2",
                          "--patching-a",
                          "0",
                          "--max-candidates",
                          "9",
                          "--max-trials",
                          "None",
                          "--initial-period",
                          "+7",
                          "--popmusic-solutions",
                          "11",
                          "--max-breadth",
                          "12",
                          "--gain23",
                          "NO",
                          "--restricted-search",
                          "True",
                          "--precision",
                          "NONE",
                          "--seed",
                          "+7"});
    ASSERT_TRUE(options.has_value()) << options.error().message();
    // The path is stored exactly as given.
    EXPECT_EQ(options->problem_path, "--runs");
    const LkhOptions& lkh = options->lkh;
    EXPECT_EQ(lkh.runs, 4u);
    EXPECT_EQ(lkh.candidate_set_type, CandidateSetType::DelaunayPure);
    EXPECT_EQ(lkh.move_type, 3u);
    EXPECT_EQ(lkh.patching_c, 2u);
    EXPECT_EQ(lkh.patching_a, 0u);
    EXPECT_EQ(lkh.max_candidates, 9u);
    EXPECT_FALSE(lkh.max_trials.has_value());
    EXPECT_EQ(lkh.initial_period, 7u);
    EXPECT_EQ(lkh.popmusic_solutions, 11u);
    EXPECT_EQ(lkh.max_breadth, 12u);
    EXPECT_FALSE(lkh.gain23);
    EXPECT_TRUE(lkh.restricted_search);
    EXPECT_FALSE(lkh.precision.has_value());
    EXPECT_EQ(lkh.seed, 7u);
}

TEST(WorkerOptions, TheFirstFailureInArgumentOrderIsReported) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view message;
    };
    // For --seed, a minus sign, a fraction, 2^64, an empty value and a leading space are all
    // refused, though "+7" was accepted above. The two cases with --bogus show that each argument
    // is checked as it is read, and that the missing --problem is reported only when every
    // argument parses. The --handover value may only be "4" or "4,5", and its rule is checked
    // whichever comes first.
    const Case cases[] = {
        {{}, "LKH worker --problem is required"},
        {{"--problem", "p.tsp", "--runs"}, "--runs requires a value"},
        {{"--problem", "p.tsp", "--seed", "-1"}, "--seed expects an integer, got '-1'"},
        {{"--problem", "p.tsp", "--seed", "1.5"}, "--seed expects an integer, got '1.5'"},
        {{"--problem", "p.tsp", "--seed", "18446744073709551616"},
         "--seed expects an integer, got '18446744073709551616'"},
        {{"--problem", "p.tsp", "--seed", ""}, "--seed expects an integer, got ''"},
        {{"--problem", "p.tsp", "--seed", " 1"}, "--seed expects an integer, got ' 1'"},
        {{"--problem", "p.tsp", "--runs", "none"}, "--runs expects an integer, got 'none'"},
        {{"--problem", "p.tsp", "--gain23", "y"}, "--gain23 expects yes or no, got 'y'"},
        {{"--candidate-set-type", "delaunay_pure", "--bogus", "1"},
         "unknown LKH candidate-set type 'delaunay_pure'"},
        {{"--bogus", "1", "--candidate-set-type", "x"}, "unknown LKH worker argument '--bogus'"},
        {{"problem", "p.tsp"}, "unknown LKH worker argument 'problem'"},
        {{"--Problem", "p.tsp"}, "unknown LKH worker argument '--Problem'"},
        {{"--problem", "p.tsp", "--handover", "4,5,6"}, "--handover expects 4 or 4,5, got '4,5,6'"},
        {{"--problem", "p.tsp", "--handover", "5"}, "--handover expects 4 or 4,5, got '5'"},
        // A declaration comes only with the problem at descriptor 3.
        {{"--handover", "4", "--problem", "p.tsp"},
         "--handover requires --problem /proc/self/fd/3, got 'p.tsp'"},
        {{"--problem", "/proc/self/fd/4", "--handover", "4,5"},
         "--handover requires --problem /proc/self/fd/3, got '/proc/self/fd/4'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto options = parse(c.args);
        ASSERT_FALSE(options.has_value());
        EXPECT_EQ(options.error().message(), c.message);
    }
    // debug_text wraps the message in CliError("...") with its quotes escaped.
    EXPECT_EQ(CliError("LKH worker --problem is required").debug_text(),
              "CliError(\"LKH worker --problem is required\")");
}

// Every field written on the worker's command line reads back as it was: a
// value of its own in each field, absent and present optionals, both flags,
// every candidate-set type, the integer extremes.
TEST(WorkerOptions, TheWorkersArgumentsReadBackAsTheSameOptions) {
    // The largest uint64_t is written into every integer field; one past it is refused for --seed
    // in the failure cases.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The records are all defaults, each field with a distinct value, zeros with cleared
    // optionals, and the maximum everywhere.
    std::vector<LkhOptions> records = {
        {},
        {.candidate_set_type = CandidateSetType::Quadrant,
         .move_type = 2,
         .patching_c = 3,
         .patching_a = 4,
         .runs = 6,
         .max_candidates = 7,
         .max_trials = 8,
         .initial_period = 9,
         .popmusic_solutions = 10,
         .max_breadth = 11,
         .gain23 = false,
         .restricted_search = true,
         .precision = 12,
         .seed = 13},
        {.move_type = 0,
         .patching_c = 0,
         .patching_a = 0,
         .runs = 0,
         .max_candidates = 0,
         .max_trials = std::nullopt,
         .initial_period = std::nullopt,
         .popmusic_solutions = 0,
         .max_breadth = std::nullopt,
         .restricted_search = false,
         .precision = std::nullopt,
         .seed = 0},
        {.move_type = kMax,
         .patching_c = kMax,
         .patching_a = kMax,
         .runs = kMax,
         .max_candidates = kMax,
         .max_trials = kMax,
         .initial_period = kMax,
         .popmusic_solutions = kMax,
         .max_breadth = kMax,
         .gain23 = false,
         .precision = kMax,
         .seed = kMax},
    };
    // One more default record per candidate-set type, so the name worker_arguments writes for
    // every type must parse back to that same type.
    for (CandidateSetType type : kCandidateSetTypes) {
        records.push_back({});
        records.back().candidate_set_type = type;
    }
    for (const LkhOptions& record : records) {
        // The space in the path stays inside one argument, since the arguments are a vector that
        // no shell splits.
        const std::vector<std::string> args = worker_arguments("/tmp/p q.tsp", record);
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        ASSERT_EQ(args.front(), "--lkh-worker");
        // Everything after "--lkh-worker" is what parse_worker_options reads.
        const std::vector<std::string_view> views(args.begin() + 1, args.end());
        auto options = parse(views);
        ASSERT_TRUE(options.has_value()) << options.error().message();
        EXPECT_EQ(options->problem_path, "/tmp/p q.tsp");
        EXPECT_TRUE(options->lkh == record);
    }
}

// Spellings accepted on both sides; "y" is refused in the failure cases above.
TEST(WorkerOptions, YesNoValuesFoldAsciiCase) {
    for (std::string_view yes : {"YES", "True", "1", "yes"}) {
        EXPECT_TRUE(parse_worker_yes_no("--gain23", yes).value()) << yes;
    }
    for (std::string_view no : {"No", "FALSE", "0"}) {
        EXPECT_FALSE(parse_worker_yes_no("--gain23", no).value()) << no;
    }
}

// What a parent hands is declared, and the declaration reads back.
TEST(WorkerOptions, TheHandoverDeclarationReadsBack) {
    // For both companion values, the argument text built by HandoverDeclaration parses back, with
    // the problem at descriptor 3 as the handover rule requires.
    for (const bool companion : {false, true}) {
        const std::string value = HandoverDeclaration{companion}.argument();
        auto options = parse({"--problem", "/proc/self/fd/3", "--handover", value});
        ASSERT_TRUE(options.has_value()) << options.error().message();
        ASSERT_TRUE(options->handover.has_value());
        EXPECT_EQ(options->handover->companion, companion);
    }
}

class WorkerCommandTest : public ::testing::Test {
 protected:
    // Each test's RawProcess objects are killed and reaped in their destructors at the end of the
    // test body, before this check runs.
    void TearDown() override { EXPECT_TRUE(child_processes().empty()); }
    TempDir dir_;
};

TEST_F(WorkerCommandTest, OptionFailuresWriteOnlyTheErrorLine) {
    // With no --problem, stdout carries no start-up frame at all; only stderr names the failure,
    // and the exit code is 2.
    RawProcess worker({QUELMAR_EXE, "--lkh-worker"});
    worker.close_stdin();
    EXPECT_EQ(worker.rest_of_stdout(), "");
    EXPECT_EQ(worker.rest_of_stderr(), "LKH worker error: LKH worker --problem is required\n");
    EXPECT_EQ(worker.wait(), 2);
}

TEST_F(WorkerCommandTest, AMissingProblemSendsTheFailedStartupReply) {
    const std::string path = (dir_.path() / "missing.tsp").string();
    RawProcess worker({QUELMAR_EXE, "--lkh-worker", "--problem", path});
    const std::string message = "I/O error: No such file or directory (os error 2)";
    // The failed start-up frame is status byte 1, then the message length as a little-endian u32
    // (49 here, so 31 00 00 00), then the message bytes.
    std::vector<uint8_t> expected = {0x01};
    put_u32(expected, static_cast<uint32_t>(message.size()));
    expected.insert(expected.end(), message.begin(), message.end());
    const std::string out = worker.rest_of_stdout();
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), expected);
    // The same message also goes to stderr after the "LKH worker error: " prefix.
    EXPECT_EQ(worker.rest_of_stderr(), "LKH worker error: " + message + "\n");
    EXPECT_EQ(worker.wait(), 2);
}

TEST_F(WorkerCommandTest, AnInvalidProblemSendsTheReadersText) {
    // The reader refuses this ATSP text. Its exact wording is not fixed here, so the message is
    // taken from the frame after the status byte and the four length bytes, and is only matched
    // against stderr.
    auto path = dir_.write("bad.tsp", "TYPE: ATSP\nDIMENSION: 5\n");
    RawProcess worker({QUELMAR_EXE, "--lkh-worker", "--problem", path.string()});
    const std::string out = worker.rest_of_stdout();
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], 0x01);
    const std::string message = out.substr(5);
    EXPECT_EQ(worker.rest_of_stderr(), "LKH worker error: " + message + "\n");
    EXPECT_EQ(worker.wait(), 2);
}

// In the temporary directory the problem must be a regular file of ours: a
// FIFO or a link put at the request file's name (by a user who may rename
// there) fails the start-up at once, never waiting for a writer.
TEST_F(WorkerCommandTest, AFifoOrALinkAtTheProblemsNameFailsTheStartupAtOnce) {
    // TMPDIR points at dir_, so the two names below sit in the worker's temporary directory, in
    // the request file's naming pattern.
    ScopedTmpdir tmpdir(dir_.path());
    const fs::path real = dir_.write("real.tsp",
                                     "TYPE: TSP\nDIMENSION: 3\nEDGE_WEIGHT_TYPE: EUC_2D\n"
                                     "NODE_COORD_SECTION\n1 0 0\n2 3 0\n3 0 4\nEOF\n");
    const fs::path fifo = dir_.path() / "quelmar_tsp_request_1_0.tsp";
    // Opening a FIFO for reading would block until a writer appears; the expected reply shows the
    // worker refuses it at once with EINVAL instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir_.path() / "quelmar_tsp_request_1_1.tsp";
    // The link points at a valid problem, so only the link itself can cause the refusal.
    fs::create_symlink(real, link);
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {fifo, "I/O error: Invalid argument (os error 22)"},
        {link, "I/O error: Too many levels of symbolic links (os error 40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        RawProcess worker({QUELMAR_EXE, "--lkh-worker", "--problem", c.path.string()});
        std::vector<uint8_t> expected = {0x01};
        // Five header bytes: the status and the length.
        expected.reserve(5 + c.message.size());
        put_u32(expected, static_cast<uint32_t>(c.message.size()));
        expected.insert(expected.end(), c.message.begin(), c.message.end());
        const std::string out = worker.rest_of_stdout();
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), expected);
        EXPECT_EQ(worker.rest_of_stderr(), "LKH worker error: " + c.message + "\n");
        EXPECT_EQ(worker.wait(), 2);
    }
}

// A worker started by hand adopts nothing its command line does not declare:
// a caller's private directories open at 4 and 5 are neither written, added
// to nor emptied, even where a start-up in them would meet names taken.
TEST_F(WorkerCommandTest, AWorkerStartedByHandLeavesTheCallersDescriptorsAlone) {
    const fs::path tmp = dir_.path() / "tmp";
    const fs::path caller = dir_.path() / "caller";
    const fs::path spare = dir_.path() / "spare";
    // There are three private directories: tmp serves as TMPDIR, caller holds files the worker
    // must not touch, and spare starts empty.
    for (const fs::path& d : {tmp, caller, spare}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ScopedTmpdir tmpdir(tmp);
    std::ofstream(caller / "problem.tsp") << "the caller's problem";
    std::ofstream(caller / "bridge.par") << "the caller's parameters";
    const fs::path problem = dir_.write("p.tsp",
                                        "TYPE: TSP\nDIMENSION: 4\nEDGE_WEIGHT_TYPE: EUC_2D\n"
                                        "NODE_COORD_SECTION\n1 0 0\n2 3 0\n3 3 4\n4 0 4\nEOF\n");
    const std::string script =
        R"(exec "$0" --lkh-worker --problem /proc/self/fd/3 3<"$1" 4<"$2" 5<"$3")";
    RawProcess worker(
        {"/bin/sh", "-c", script, QUELMAR_EXE, problem.string(), caller.string(), spare.string()});
    // With stdin closed, the worker meets end of input right after its start-up and exits with 0.
    worker.close_stdin();
    // The ready frame is status 0, then the dimension 4 as a little-endian u32.
    std::vector<uint8_t> ready = {0x00};
    put_u32(ready, 4);
    const std::string out = worker.rest_of_stdout();
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), ready) << worker.rest_of_stderr();
    EXPECT_EQ(worker.wait(), 0);
    auto names = [](const fs::path& d) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(d))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    // The caller's two files keep their names and contents, and spare and tmp stay empty, so
    // nothing was created in or removed from any of them.
    EXPECT_EQ(names(caller), (std::vector<std::string>{"bridge.par", "problem.tsp"}));
    EXPECT_EQ(read_file(caller / "problem.tsp"), "the caller's problem");
    EXPECT_EQ(read_file(caller / "bridge.par"), "the caller's parameters");
    EXPECT_TRUE(names(spare).empty());
    EXPECT_TRUE(names(tmp).empty());
}

// A declared descriptor that is not what its parent would hand (a directory
// open to others, a file where a directory belongs) is refused and closed:
// the worker holds nothing of it while it serves, and makes its own LKH
// directory instead.
TEST_F(WorkerCommandTest, AWorkerClosesTheDeclaredDescriptorsItRefuses) {
    const fs::path tmp = dir_.path() / "tmp";
    const fs::path shared = dir_.path() / "shared";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    // shared is 0755, readable by others. Descriptor 5 opens the problem file where a directory is
    // declared, and --handover 4,5 declares both.
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ScopedTmpdir tmpdir(tmp);
    const fs::path problem = dir_.write("p.tsp",
                                        "TYPE: TSP\nDIMENSION: 4\nEDGE_WEIGHT_TYPE: EUC_2D\n"
                                        "NODE_COORD_SECTION\n1 0 0\n2 3 0\n3 3 4\n4 0 4\nEOF\n");
    const std::string script =
        R"(exec "$0" --lkh-worker --problem /proc/self/fd/3 --handover 4,5 3<"$1" 4<"$2" 5<"$3")";
    RawProcess worker({"/bin/sh", "-c", script, QUELMAR_EXE, problem.string(), shared.string(),
                       problem.string()});
    std::vector<uint8_t> ready = {0x00};
    put_u32(ready, 4);
    // receive reads exactly the five ready bytes rather than waiting for end of output, so the
    // worker is still serving while its descriptors are listed.
    ASSERT_EQ(worker.receive(ready.size()), ready);
    // Serving now: what it holds is what it kept.
    std::vector<std::string> held;
    const fs::path fds = "/proc/" + std::to_string(worker.pid()) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
        std::error_code ec;
        // Each /proc/<pid>/fd entry is a link to what that descriptor has open; the error_code
        // turns a vanished entry into an empty path instead of an exception.
        held.push_back(fs::read_symlink(entry.path(), ec).string());
    }
    // No descriptor of the serving worker still refers to the shared directory.
    EXPECT_EQ(std::count(held.begin(), held.end(), shared.string()), 0);
    worker.close_stdin();
    EXPECT_EQ(worker.wait(), 0);
    // After the worker exits, neither the refused directory nor TMPDIR keeps anything of it.
    EXPECT_TRUE(fs::is_empty(shared));
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace quelmar
