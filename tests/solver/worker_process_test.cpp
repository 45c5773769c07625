// The real "quelmar --lkh-worker" driven over its pipes, byte by byte and
// through LkhWorker, and the parent's side against a scripted stub worker.
#include "lkh_parallel/worker_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metric/metric.h"
#include "solver/test_support.h"
#include "support/held_problem_file.h"
#include "tour/tour.h"
#include "tsplib/tsplib.h"

namespace quelmar {
namespace {

// Dimension of the spiral problem, both written for hand-started workers and held for spawned
// ones. Startup replies and request node counts are checked against it.
constexpr int kDimension = 12;

class WorkerProcessTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // The same spiral text is used three ways: written to a file for RawProcess, which passes
        // a path on the command line; held in memory for LkhWorker::spawn; and parsed for the
        // metric that prices tours here.
        problem_path_ = dir_.write("problem.tsp", spiral_problem(kDimension));
        problem_ = std::make_unique<HeldTestProblem>(spiral_problem(kDimension));
        auto parsed = parse_tsplib(spiral_problem(kDimension));
        ASSERT_TRUE(parsed.has_value());
        metric_ = parsed->metric;
    }
    // Every worker, whether raw or spawned, must have been reaped when a test ends.
    void TearDown() override { EXPECT_TRUE(child_processes().empty()); }

    std::vector<std::string> worker_command() const {
        // The full argv of a hand-started worker: the executable followed by worker_arguments for
        // the problem file with default options.
        std::vector<std::string> argv = {QUELMAR_EXE};
        for (const std::string& a : worker_arguments(problem_path_, LkhOptions{}))
            argv.push_back(a);
        return argv;
    }
    // A stub worker reading its script as its problem.
    Result<LkhWorker, TspError> stub(const std::string& script, size_t index = 0) {
        // Each script is kept in a heap object owned by the fixture, so it stays valid while its
        // worker runs, even as scripts_ grows.
        scripts_.push_back(std::make_unique<HeldTestProblem>(script));
        return LkhWorker::spawn(QUELMAR_STUB_WORKER, scripts_.back()->held(), LkhOptions{}, index);
    }
    Tour identity_tour() const {
        // Visits nodes 0 to 11 in order: a fixed tour whose cost workers can recompute.
        std::vector<uint64_t> order(kDimension);
        for (int i = 0; i < kDimension; ++i) order[i] = i;
        return Tour::from_order(order, metric_).value();
    }

    TempDir dir_;
    std::filesystem::path problem_path_;  // for workers started by hand
    std::unique_ptr<HeldTestProblem> problem_;
    std::vector<std::unique_ptr<HeldTestProblem>> scripts_;
    Metric metric_;
};

TEST_F(WorkerProcessTest, ArgumentsFollowTheFixedOrder) {
    // Only four options differ from the defaults: the candidate set type, an unset max_trials that
    // prints as none, precision 42, and restricted search off, which prints as no.
    LkhOptions options;
    options.candidate_set_type = CandidateSetType::DelaunayPure;
    options.max_trials.reset();
    options.precision = 42;
    options.restricted_search = false;
    // Flags and values alternate in one fixed order, each value as its own argument.
    const std::vector<std::string> expected = {"--lkh-worker",
                                               "--problem",
                                               "/p.tsp",
                                               "--candidate-set-type",
                                               "delaunay-pure",
                                               "--move-type",
                                               "5",
                                               "--patching-c",
                                               "1",
                                               "--patching-a",
                                               "1",
                                               "--runs",
                                               "1",
                                               "--max-candidates",
                                               "5",
                                               "--max-trials",
                                               "none",
                                               "--initial-period",
                                               "100",
                                               "--popmusic-solutions",
                                               "50",
                                               "--max-breadth",
                                               "none",
                                               "--gain23",
                                               "yes",
                                               "--restricted-search",
                                               "no",
                                               "--precision",
                                               "42",
                                               "--seed",
                                               "1"};
    EXPECT_EQ(worker_arguments("/p.tsp", options), expected);
    // An absent optional prints as none.
    EXPECT_EQ(format_optional_arg(std::nullopt), "none");
    // A value at the top of the unsigned 64-bit range is printed in full as unsigned decimal
    // digits.
    EXPECT_EQ(format_optional_arg(18446744073709551615ULL), "18446744073709551615");
}

TEST_F(WorkerProcessTest, RealWorkerServesEveryRequestKind) {
    auto worker = LkhWorker::spawn(QUELMAR_EXE, problem_->held(), LkhOptions{}, 0);
    ASSERT_TRUE(worker.has_value()) << worker.error().message();
    ASSERT_TRUE(worker->await_startup(kDimension).has_value());

    // The seed tour's reported cost must match the cost recomputed from its order.
    auto seed = worker->seed(0, kDimension);
    ASSERT_TRUE(seed.has_value()) << seed.error().message();
    auto seed_tour = Tour::from_order(seed->order, metric_);
    ASSERT_TRUE(seed_tour.has_value());
    EXPECT_EQ(seed_tour->cost(), seed->cost);

    // One candidate row per node, with no source given.
    auto candidates = worker->candidates(kDimension);
    ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
    EXPECT_EQ(candidates->rows.size(), static_cast<size_t>(kDimension));
    EXPECT_FALSE(candidates->source.has_value());

    const Tour input = identity_tour();
    // Search modes 0, 2 and 3 are all accepted. Each result's reported cost must match its
    // recomputed cost and never exceed the input's.
    for (uint8_t mode : {0, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto polished = worker->search(mode, 0, input.cost(), input.order());
        ASSERT_TRUE(polished.has_value()) << polished.error().message();
        auto tour = Tour::from_order(polished->order, metric_);
        ASSERT_TRUE(tour.has_value());
        EXPECT_EQ(tour->cost(), polished->cost);
        EXPECT_LE(polished->cost, input.cost());
    }

    // A request that states a cost one higher than the tour's real cost is rejected. The worker
    // recomputes the cost, and its own error text is nested inside the parent's rejection message.
    auto off_by_one = worker->search(2, 0, input.cost() + 1, input.order());
    ASSERT_FALSE(off_by_one.has_value());
    EXPECT_EQ(off_by_one.error().message(),
              "LKH bridge error: parallel LKH worker 1 rejected polish request: LKH bridge error: "
              "parallel request cost " +
                  std::to_string(input.cost() + 1) + " differs from recomputed cost " +
                  std::to_string(input.cost()));
    // A rejection is a well-formed reply, so the worker stays usable.
    EXPECT_FALSE(worker->broken());
    worker->shutdown();
    EXPECT_TRUE(worker->closed());
    // A second shutdown after the worker is closed must be harmless.
    worker->shutdown();
}

TEST_F(WorkerProcessTest, RealWorkerAnswersUnknownCommandsAndKeepsServing) {
    RawProcess worker(worker_command());
    // The startup reply is 5 bytes: status 0x00 for success, then the dimension as 4 little-endian
    // bytes.
    auto startup = worker.receive(5);
    ASSERT_EQ(startup.size(), 5u);
    EXPECT_EQ(startup[0], 0x00);
    EXPECT_EQ(get_le(startup, 1, 4), static_cast<uint64_t>(kDimension));

    // 0x07, a search in mode 1, a search with a wrong node count, then a good one.
    const Tour input = identity_tour();
    // Byte 0x07 is sent alone as an unknown command. Then 0x01 starts a search with mode byte 1,
    // followed by a u64 of 0, the u64 cost, a u32 node count and one u32 per node.
    std::vector<uint8_t> request = {0x07, 0x01, 1};
    put_u64(request, 0);
    put_u64(request, static_cast<uint64_t>(input.cost()));
    put_u32(request, kDimension);
    for (uint64_t node : input.order()) put_u32(request, static_cast<uint32_t>(node));
    // Second search: mode 2 with only 3 nodes and a cost of 0, so its node count does not match
    // the problem.
    request.insert(request.end(), {0x01, 2});
    put_u64(request, 0);
    put_u64(request, 0);
    put_u32(request, 3);
    for (uint32_t node : {0u, 1u, 2u}) put_u32(request, node);
    // Third search: mode 2 with the whole identity tour and its true cost, which must succeed.
    request.push_back(0x01);
    request.push_back(2);
    put_u64(request, 0);
    put_u64(request, static_cast<uint64_t>(input.cost()));
    put_u32(request, kDimension);
    for (uint64_t node : input.order()) put_u32(request, static_cast<uint32_t>(node));
    // All four requests go out in one write. The later replies line up only if the worker consumes
    // each request fully and answers in order.
    worker.send(request);

    const std::string unknown = "unknown worker command 7";
    // An error reply is status 0x01, a 4-byte little-endian length, and that many message bytes.
    // The unknown command used up only its own byte, since the next byte was read as a new search.
    auto reply = worker.receive(5 + unknown.size());
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(get_le(reply, 1, 4), unknown.size());
    EXPECT_EQ(std::string(reply.begin() + 5, reply.end()), unknown);

    const std::string mode_1 = "LKH bridge error: unknown parallel LKH search mode 1";
    // Mode 1 is rejected only after its whole request has been read; otherwise the following
    // request would be misread.
    reply = worker.receive(5 + mode_1.size());
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(std::string(reply.begin() + 5, reply.end()), mode_1);

    // The short request is refused for its node count.
    const std::string wrong_n =
        "LKH bridge error: parallel request dimension 3 differs from problem dimension 12";
    reply = worker.receive(5 + wrong_n.size());
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(std::string(reply.begin() + 5, reply.end()), wrong_n);

    // A success reply is the status, an 8-byte cost, a 4-byte count and 4 bytes per node: 1 + 8 +
    // 4 + 4 * 12 = 61 bytes.
    reply = worker.receive(1 + 8 + 4 + 4 * kDimension);
    ASSERT_EQ(reply.size(), static_cast<size_t>(1 + 8 + 4 + 4 * kDimension));
    EXPECT_EQ(reply[0], 0x00);
    EXPECT_LE(static_cast<int64_t>(get_le(reply, 1, 8)), input.cost());
    EXPECT_EQ(get_le(reply, 9, 4), static_cast<uint64_t>(kDimension));

    // Closing the input ends the worker like the shutdown byte.
    worker.close_stdin();
    EXPECT_EQ(worker.rest_of_stdout(), "");
    EXPECT_EQ(worker.wait(), 0);
}

TEST_F(WorkerProcessTest, RealWorkerEndsOnTheShutdownByte) {
    RawProcess worker(worker_command());
    ASSERT_EQ(worker.receive(5).size(), 5u);
    // 0xFF asks the worker to end; it must leave stdout and stderr empty and exit with 0.
    worker.send({0xFF});
    EXPECT_EQ(worker.rest_of_stdout(), "");
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(worker.rest_of_stderr(), "");
}

TEST_F(WorkerProcessTest, WorkersInheritNoOtherPipes) {
    // Started one after the other, neither may hold the other's input pipe, or
    // that worker would never see the end of its input.
    auto first = LkhWorker::spawn(QUELMAR_EXE, problem_->held(), LkhOptions{}, 0);
    auto second = LkhWorker::spawn(QUELMAR_EXE, problem_->held(), LkhOptions{}, 1);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(first->await_startup(kDimension).has_value());
    ASSERT_TRUE(second->await_startup(kDimension).has_value());
    // Lists where each of the worker's open descriptors points, read from Linux /proc. A pipe's
    // link names that pipe, so a shared pipe shows up as an equal string.
    auto fd_targets = [](const LkhWorker& worker) {
        std::vector<std::string> targets;
        const std::filesystem::path fds = "/proc/" + std::to_string(worker.pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds)) {
            targets.push_back(std::filesystem::read_symlink(entry.path()).string());
        }
        return targets;
    };
    auto stdin_of = [](const LkhWorker& worker) {
        return std::filesystem::read_symlink("/proc/" + std::to_string(worker.pid()) + "/fd/0")
            .string();
    };
    const auto first_fds = fd_targets(*first);
    const auto second_fds = fd_targets(*second);
    // Neither worker may hold a descriptor on the other's standard input pipe.
    EXPECT_EQ(std::count(first_fds.begin(), first_fds.end(), stdin_of(*second)), 0);
    EXPECT_EQ(std::count(second_fds.begin(), second_fds.end(), stdin_of(*first)), 0);
}

TEST_F(WorkerProcessTest, ShuttingDownBeforeTheStartupReplyIsQuiet) {
    // The worker's standard error is ours: catch it in a file for the test.
    const auto log = dir_.path() / "stderr.txt";
    // Standard error is saved, then pointed at the log file. dup2 leaves descriptor 2 without
    // close-on-exec, so the worker inherits it, while the file's own descriptor, opened with
    // O_CLOEXEC, is closed here.
    const int saved = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    {
        // The inner scope ends the worker before standard error is restored, so anything it writes
        // lands in the log.
        auto worker = LkhWorker::spawn(QUELMAR_EXE, problem_->held(), LkhOptions{}, 0);
        ASSERT_TRUE(worker.has_value());
        // Shutdown comes before the startup reply has been read.
        worker->shutdown();
        EXPECT_TRUE(worker->closed());
    }
    ::dup2(saved, 2);
    ::close(saved);
    // An empty log means the early shutdown produced no output on standard error.
    EXPECT_EQ(read_file(log), "");
}

TEST_F(WorkerProcessTest, StartupFailuresAreReportedWithTheWorkerNumber) {
    struct Case {
        std::string_view name;
        std::string script;
        std::string message;
    };
    // Each script gives the stub one start-up line: a wrong dimension, a refusal with its text, an
    // unknown status byte, or closing the pipe. The close surfaces as the short-read text failed
    // to fill whole buffer. Index 0 appears as worker 1.
    const Case cases[] = {
        {"other dimension", "startup ok 7\n",
         "LKH bridge error: parallel LKH worker 1 initialized dimension 7, expected 12"},
        {"failed", "startup failed no LKH today\n",
         "LKH bridge error: parallel LKH worker 1 failed to initialize: no LKH today"},
        {"unknown status", "startup raw 9\n",
         "LKH bridge error: parallel LKH worker 1 returned unknown startup status 9"},
        {"closed", "startup close\n",
         "LKH bridge error: parallel LKH worker 1 closed during startup: failed to fill whole "
         "buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = stub(c.script);
        ASSERT_TRUE(worker.has_value());
        auto started = worker->await_startup(kDimension);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().message(), c.message);
    }
}

// A start-up is waited for while the worker uses the CPU, however long; one
// stopped or asleep for the whole grace fails and is killed and reaped.
TEST_F(WorkerProcessTest, AStartupFailsOnlyWhenTheWorkerMakesNoProgressForTheGrace) {
    // A 400 ms grace: the stopped and asleep workers exceed it. The busy worker takes 2000 ms,
    // five graces, yet passes because it stays on the CPU.
    set_worker_reply_grace(std::chrono::milliseconds(400));
    struct Case {
        std::string_view name;
        std::string script;
        bool fails;
    };
    const Case cases[] = {
        {"stopped", "startup stop\n", true},
        {"asleep", "startup sleep 60000 12\n", true},
        {"on the CPU for five graces", "startup busy 2000 12\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = stub(c.script);
        ASSERT_TRUE(worker.has_value());
        auto started = worker->await_startup(kDimension);
        if (!c.fails) {
            EXPECT_TRUE(started.has_value()) << started.error().message();
            continue;
        }
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().message(),
                  "LKH bridge error: parallel LKH worker 1 made no progress for 400 ms during "
                  "startup");
        // A worker that failed for lack of progress is broken, its pipes are closed, and its
        // process is killed and reaped.
        EXPECT_TRUE(worker->broken());
        EXPECT_TRUE(worker->closed());
        EXPECT_TRUE(child_processes().empty());
    }
    // Restores the default grace.
    set_worker_reply_grace(std::nullopt);
}

// A runnable worker counts as progressing; its state is the field after the
// command name, which may hold spaces and parentheses of its own.
TEST_F(WorkerProcessTest, TheProcessStateIsReadAfterTheWholeCommandName) {
    struct Case {
        std::string_view name;
        std::string_view stat;
        std::optional<char> state;
    };
    // The state is the first field after the last closing parenthesis. In "99 (a ) R (b) S 1 2 3",
    // the R belongs to the name, so S is found. A line with no name, no field after it, or a
    // non-letter there gives no state.
    const Case cases[] = {
        {"plain", "4242 (quelmar) R 1 4242 4242 0 -1 4194560 186 0 0 0 3 1 0 0 20 0 1 0", 'R'},
        {"stopped", "17 (solver_stub_wor) T 16 17 16 0 -1", 'T'},
        {"spaces and parentheses", "99 (a ) R (b) S 1 2 3", 'S'},
        {"only parentheses", "5 ()) D 1", 'D'},
        {"empty name", "6 () t 1", 't'},
        {"no state", "7 (x)", std::nullopt},
        {"cut in the name", "8 (never clos", std::nullopt},
        {"no name", "9 R 1 2", std::nullopt},
        {"not a letter", "10 (x) 1 2", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process_state_in_stat(c.stat), c.state);
    }
    // This process reads its own state while it runs.
    std::ifstream self("/proc/self/stat");
    std::string line;
    ASSERT_TRUE(std::getline(self, line));
    // The reading thread is running while it reads its own stat line, so its state is R.
    EXPECT_EQ(process_state_in_stat(line), 'R');
}

TEST_F(WorkerProcessTest, MissingExecutableFailsToStart) {
    // Index 2 is reported as worker 3, with the system error text and code appended.
    auto worker = LkhWorker::spawn("/nonexistent/quelmar", problem_->held(), LkhOptions{}, 2);
    ASSERT_FALSE(worker.has_value());
    EXPECT_EQ(worker.error().message(),
              "LKH bridge error: unable to start parallel LKH worker 3 from /nonexistent/quelmar: "
              "No such file or directory (os error 2)");
}

TEST_F(WorkerProcessTest, ReplyFailuresKeepTheStreamInStepOrBreakTheWorker) {
    // Each script line answers one request in turn. Wrong-dimension replies and rejections are
    // read in full and keep the stream in step, while raw 7 sends an unknown status byte.
    auto worker = stub(
        "startup ok 12\nreply count 4\nreply failed not now\nreply count 3\nreply failed x\n"
        "reply count 2\nreply raw 7\n");
    ASSERT_TRUE(worker.has_value());
    ASSERT_TRUE(worker->await_startup(kDimension).has_value());
    const Tour input = identity_tour();
    auto expect_error = [](const auto& result, const std::string& message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "LKH bridge error: " + message);
    };
    // 4 nodes come back for a 12-node request.
    expect_error(worker->search(0, 0, input.cost(), input.order()),
                 "parallel LKH worker 1 returned dimension 4, expected 12");
    expect_error(worker->search(0, 0, input.cost(), input.order()),
                 "parallel LKH worker 1 rejected polish request: not now");
    expect_error(worker->seed(0, kDimension),
                 "parallel LKH worker 1 returned seed dimension 3, expected 12");
    expect_error(worker->seed(0, kDimension), "parallel LKH worker 1 rejected seed request: x");
    expect_error(worker->candidates(kDimension),
                 "parallel LKH worker 1 returned candidate dimension 2, expected 12");
    // Five requests have failed so far, yet none left the stream out of step.
    EXPECT_FALSE(worker->broken());
    expect_error(worker->search(0, 0, input.cost(), input.order()),
                 "parallel LKH worker 1 returned unknown response status 7");
    // The unknown status leaves the worker broken. Each later request fails at once, quoting the
    // earlier failure.
    EXPECT_TRUE(worker->broken());
    expect_error(worker->search(0, 0, input.cost(), input.order()),
                 "parallel LKH worker 1 is unusable after an earlier protocol failure: unknown "
                 "response status 7");
}

// An unknown status byte leaves the stream at an unknown position whatever was
// asked; the message names the kind of request.
TEST_F(WorkerProcessTest, AnUnknownReplyStatusNamesItsRequestAndBreaksTheWorker) {
    const Tour input = identity_tour();
    auto message_of = [](const auto& result) {
        return result.has_value() ? std::string("no error") : result.error().message();
    };
    struct Case {
        std::string_view name;
        std::function<std::string(LkhWorker&)> call;
        std::string_view message;
    };
    // Each case calls a different request kind against a fresh stub that answers with status 9.
    // message_of turns an unexpected success into the text no error, so the comparison still fails
    // clearly.
    const Case cases[] = {
        {"search",
         [&](LkhWorker& w) { return message_of(w.search(0, 0, input.cost(), input.order())); },
         "returned unknown response status 9"},
        {"seed", [&](LkhWorker& w) { return message_of(w.seed(0, kDimension)); },
         "returned unknown seed status 9"},
        {"candidates", [&](LkhWorker& w) { return message_of(w.candidates(kDimension)); },
         "returned unknown candidate status 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = stub("startup ok 12\nreply raw 9\n");
        ASSERT_TRUE(worker.has_value());
        ASSERT_TRUE(worker->await_startup(kDimension).has_value());
        // The message names the request kind: response for search, then seed, then candidate.
        EXPECT_EQ(c.call(*worker),
                  "LKH bridge error: parallel LKH worker 1 " + std::string(c.message));
        EXPECT_TRUE(worker->broken());
    }
}

TEST_F(WorkerProcessTest, AWorkerDyingMidRequestIsAnIoError) {
    // For both the die and garbage scripts, the search must fail as an I/O error and break the
    // worker.
    for (const char* action : {"reply die\n", "reply garbage\n"}) {
        SCOPED_TRACE(action);
        auto worker = stub(std::string("startup ok 12\n") + action);
        ASSERT_TRUE(worker.has_value());
        ASSERT_TRUE(worker->await_startup(kDimension).has_value());
        const Tour input = identity_tour();
        auto result = worker->search(0, 0, input.cost(), input.order());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), TspErrorKind::Io);
        EXPECT_TRUE(worker->broken());
        // Later requests fail at once instead of touching the dead pipe.
        auto again = worker->seed(0, kDimension);
        ASSERT_FALSE(again.has_value());
        // The refusal comes from the broken state, so it is a bridge error, not an I/O error.
        EXPECT_EQ(again.error().kind(), TspErrorKind::LkhBridge);
    }
}

// A worker that stops answering a search request is given the request's limit
// plus the grace, then killed and reaped; it stays unusable. Limit 0 would wait.
TEST_F(WorkerProcessTest, AWorkerThatStopsAnsweringIsKilledAfterTheLimitAndGrace) {
    // Grace 200 ms. With limit 50 and 12 nodes, the allowance is 50 + 25 + 1 + 200 = 276 ms, the
    // figure in the message.
    set_worker_reply_grace(std::chrono::milliseconds(200));
    for (const char* action : {"reply stop\n", "reply half-stop\n"}) {
        SCOPED_TRACE(action);
        auto worker = stub(std::string("startup ok 12\nreply echo\n") + action);
        ASSERT_TRUE(worker.has_value());
        ASSERT_TRUE(worker->await_startup(kDimension).has_value());
        const Tour input = identity_tour();
        // The echo reply serves the first search, showing the worker answered before it stopped.
        ASSERT_TRUE(worker->search(0, 50, input.cost(), input.order()).has_value());
        const auto start = std::chrono::steady_clock::now();
        auto late = worker->search(0, 50, input.cost(), input.order());
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().kind(), TspErrorKind::LkhBridge);
        EXPECT_EQ(late.error().message(),
                  "LKH bridge error: parallel LKH worker 1 did not answer within 276 ms");
        // The wait must last at least about the whole allowance before the worker is given up.
        EXPECT_GE(waited, std::chrono::milliseconds(275));
        EXPECT_TRUE(worker->broken());
        // After the timeout the worker is killed, its pipes are closed and its process is reaped.
        EXPECT_TRUE(worker->closed());
        EXPECT_TRUE(child_processes().empty());
        // The next request fails without waiting and repeats the timeout as its reason.
        auto again = worker->search(0, 50, input.cost(), input.order());
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message(),
                  "LKH bridge error: parallel LKH worker 1 is unusable after an earlier protocol "
                  "failure: did not answer within 276 ms");
    }
    set_worker_reply_grace(std::nullopt);
}

TEST_F(WorkerProcessTest, TheReplyAllowanceIsTheLimitAndHalfAgainPlusTheGraceAndNodes) {
    using std::chrono::milliseconds;
    // The expected values fit limit + limit / 2 + nodes / 10, in whole milliseconds, on top of the
    // default grace. Limit 1 with 12 nodes gives 1 + 0 + 1 = 2; limit 1000 with 1002 nodes gives
    // 1000 + 500 + 100 = 1600; limit 600000 with a million nodes gives 900000 + 100000.
    EXPECT_EQ(worker_reply_allowance(1, 12), kWorkerReplyGrace + milliseconds(2));
    EXPECT_EQ(worker_reply_allowance(1000, 1002), kWorkerReplyGrace + milliseconds(1600));
    EXPECT_EQ(worker_reply_allowance(600000, 1000000),
              kWorkerReplyGrace + milliseconds(900000 + 100000));
}

// Shutting down a stopped worker does not wait for it without end.
TEST_F(WorkerProcessTest, AStoppedWorkerIsKilledAtShutdownAfterTheGrace) {
    set_worker_reply_grace(std::chrono::milliseconds(200));
    auto worker = stub("startup ok 12\n");
    ASSERT_TRUE(worker.has_value());
    ASSERT_TRUE(worker->await_startup(kDimension).has_value());
    // The worker is frozen after a good start-up, so it cannot act on the shutdown request.
    ASSERT_EQ(::kill(worker->pid(), SIGSTOP), 0);
    // shutdown must give up after the 200 ms grace, then kill and reap the worker.
    worker->shutdown();
    EXPECT_TRUE(worker->closed());
    EXPECT_TRUE(child_processes().empty());
    set_worker_reply_grace(std::nullopt);
}

}  // namespace
}  // namespace quelmar
