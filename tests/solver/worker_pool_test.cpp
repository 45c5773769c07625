/*
 * Drives LkhWorkerPool, and the remote LkhBackend built on it, against real worker processes and
 * scripted stub workers. It checks how concurrent requests share the pooled workers and how
 * start-up failures end workers. The fixture spawns and awaits workers, wraps them in a pool
 * inside a remote backend, and builds repeatable tours from seeds. Every test must leave no child
 * process behind, as TearDown checks. A stub's script is handed to it as its problem, one line per
 * start-up or reply. Tests that change the reply grace set it back to the default with
 * std::nullopt at the end.
 */
#include "lkh_parallel/worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lkh_bridge/lkh_backend.h"
#include "solver/test_support.h"
#include "support/held_problem_file.h"
#include "tour/tour.h"
#include "tsplib/tsplib.h"

namespace quelmar {
namespace {

// Size of the spiral problem. Every stub script's startup line and every await are compared with
// this value, so a script that reports any other dimension is a start-up failure.
constexpr int kDimension = 12;

class WorkerPoolTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // The problem is held through hold, so its storage outlives the workers spawned from it.
        // The metric used to price tours here is parsed separately from the same spiral text.
        problem_ = &hold(spiral_problem(kDimension));
        metric_ = parse_tsplib(spiral_problem(kDimension)).value().metric;
    }
    // By now every test must have reaped all of its workers, whether through shutdown, a failure
    // path or destruction.
    void TearDown() override { EXPECT_TRUE(child_processes().empty()); }

    // Started workers: the real worker when scripts is empty, else one stub
    // per script.
    std::vector<LkhWorker> start(size_t count, const std::vector<std::string>& scripts = {}) {
        // When scripts are given, scripts[k] is read for each k below count, so scripts must hold
        // at least count entries. Worker k gets index k, which error messages print one higher.
        std::vector<LkhWorker> workers;
        for (size_t k = 0; k < count; ++k) {
            auto worker =
                scripts.empty()
                    ? LkhWorker::spawn(QUELMAR_EXE, *problem_, LkhOptions{}, k)
                    : LkhWorker::spawn(QUELMAR_STUB_WORKER, hold(scripts[k]), LkhOptions{}, k);
            EXPECT_TRUE(worker.has_value());
            workers.push_back(std::move(worker).value());
        }
        // All workers are spawned before any is awaited, so they start up side by side. A failed
        // start-up is only recorded by EXPECT, and that worker is still returned.
        for (LkhWorker& worker : workers) {
            auto started = worker.await_startup(kDimension);
            EXPECT_TRUE(started.has_value()) << started.error().message();
        }
        return workers;
    }
    std::unique_ptr<LkhBackend> remote(std::vector<LkhWorker> workers) {
        // The pool takes ownership of the workers. The fixed dimension and a precision of 100
        // describe the problem to the remote backend.
        RemoteBackendParts parts;
        parts.pool = std::make_unique<LkhWorkerPool>(std::move(workers));
        parts.dimension = kDimension;
        parts.precision = 100;
        return LkhBackend::make_remote(std::move(parts));
    }
    Tour tour_from_seed(uint64_t seed) const {
        std::vector<uint64_t> order(kDimension);
        for (int i = 0; i < kDimension; ++i) order[i] = i;
        // A Fisher–Yates shuffle driven by a linear congruential step. It takes the high bits left
        // after the shift by 33, so the same seed gives the same permutation on every run.
        for (int i = kDimension - 1; i > 0; --i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            std::swap(order[i], order[(seed >> 33) % (i + 1)]);
        }
        return Tour::from_order(order, metric_).value();
    }

    // A problem (or a stub's script) held as a solve holds its problem.
    const HeldProblem& hold(std::string_view text) {
        // Each problem lives in its own heap object, so the returned reference stays valid when
        // held_ grows and reallocates.
        held_.push_back(std::make_unique<HeldTestProblem>(text));
        return held_.back()->held();
    }

    std::vector<std::unique_ptr<HeldTestProblem>> held_;
    const HeldProblem* problem_ = nullptr;
    Metric metric_;
};

TEST_F(WorkerPoolTest, RealWorkersServeManyThreadsWithinThePoolSize) {
    // Three real workers sit behind one backend. Six threads sending four requests each compete
    // for those three slots.
    auto backend = remote(start(3));
    constexpr int kThreads = 6;
    constexpr int kPerThread = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kPerThread; ++r) {
                // Seeds t*100+r differ for every thread and round, so each request polishes its
                // own tour. Even rounds ask for 2-opt and odd rounds for the full search.
                const Tour input = tour_from_seed(t * 100 + r);
                const LkhSearchMode mode = r % 2 == 0 ? LkhSearchMode::TwoOpt : LkhSearchMode::Full;
                auto outcome = backend->polish(input, metric_, mode, 0);
                // A result counts as a failure if it is missing, if it made the tour costlier, or
                // if its reported gain is not the input cost minus the output cost.
                if (!outcome.has_value() || outcome->tour.cost() > input.cost() ||
                    outcome->gain != input.cost() - outcome->tour.cost()) {
                    // Each thread writes only its own counter, so no locking is needed.
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    const auto* pool = static_cast<const LkhWorkerPool*>(backend->pool());
    ASSERT_NE(pool, nullptr);
    // 6 threads x 4 requests = 24 requests. Concurrency must never have exceeded the three slots,
    // and nothing may still be in flight after the joins.
    EXPECT_EQ(pool->requests(), static_cast<uint64_t>(kThreads * kPerThread));
    EXPECT_GE(pool->max_in_flight(), 1u);
    EXPECT_LE(pool->max_in_flight(), 3u);
    EXPECT_EQ(pool->in_flight(), 0u);
    // The successful calls of both modes together must account for all 24 requests.
    EXPECT_EQ(backend->two_opt_calls() + backend->full_calls(),
              static_cast<uint64_t>(kThreads * kPerThread));
}

TEST_F(WorkerPoolTest, OneSlotServesTwoThreadsOneAtATime) {
    // One stub worker whose script lists no replies, yet every request is expected to succeed. Two
    // threads with 20 requests each must pass through that single slot.
    auto backend = remote(start(1, {"startup ok 12\n"}));
    const Tour input = tour_from_seed(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < 20; ++r) {
                EXPECT_TRUE(backend->polish(input, metric_, LkhSearchMode::Full, 0).has_value());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 2 x 20 = 40 requests, with never more than one in flight.
    EXPECT_EQ(backend->pool()->requests(), 40u);
    EXPECT_EQ(backend->pool()->max_in_flight(), 1u);
}

TEST_F(WorkerPoolTest, ARejectedRequestLeavesTheSlotOnTopOfTheStack) {
    // Slot 1 would reject everything: only slot 0 may serve.
    auto backend = remote(
        start(2, {"startup ok 12\nreply failed busy\n", "startup ok 12\nreply failed no\n"}));
    const Tour input = tour_from_seed(2);
    auto first = backend->polish(input, metric_, LkhSearchMode::TwoOpt, 0);
    // The first request goes to the worker at index 0, whose only reply fails with busy. Messages
    // count workers from one, so it names worker 1.
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(),
              "LKH bridge error: parallel LKH worker 1 rejected polish request: busy");
    // The second request succeeds, so the same slot was picked again; the other worker's only
    // reply would fail with no. The tour comes back unimproved with zero gain.
    auto second = backend->polish(input, metric_, LkhSearchMode::TwoOpt, 0);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(second->improved);
    EXPECT_EQ(second->gain, 0);
    // Only the successful request counts as a 2-opt call.
    EXPECT_EQ(backend->two_opt_calls(), 1u);
}

TEST_F(WorkerPoolTest, AKilledWorkerFailsItsRequestAndThePoolKeepsServing) {
    auto backend = remote(start(2, {"startup ok 12\nreply die\n", "startup ok 12\n"}));
    const Tour input = tour_from_seed(3);
    // The worker at index 0 dies while serving. The failure is an I/O error, and the slot's
    // in-flight count is released.
    auto killed = backend->polish(input, metric_, LkhSearchMode::Full, 0);
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().kind(), TspErrorKind::Io);
    EXPECT_EQ(static_cast<const LkhWorkerPool*>(backend->pool())->in_flight(), 0u);
    // The next three requests succeed on the surviving worker, and only they count as full calls.
    for (int r = 0; r < 3; ++r) {
        auto next = backend->polish(input, metric_, LkhSearchMode::Full, 0);
        ASSERT_TRUE(next.has_value()) << next.error().message();
    }
    EXPECT_EQ(backend->full_calls(), 3u);
}

TEST_F(WorkerPoolTest, ShutdownIsIdempotentAndReapsEveryWorker) {
    LkhWorkerPool pool(start(2, {"startup ok 12\n", "startup ok 12\n"}));
    EXPECT_EQ(pool.size(), 2u);
    // Shutdown reaps both stubs; the second call below must then do nothing.
    pool.shutdown();
    EXPECT_TRUE(child_processes().empty());
    pool.shutdown();
}

TEST_F(WorkerPoolTest, StartingWorkersStopsAtTheFirstFailureAndLeavesNoChild) {
    // The arguments after the options are the first index (1), the count (2) and the expected
    // dimension, so the workers get indices 1 and 2.
    auto started = start_lkh_workers(QUELMAR_EXE, *problem_, LkhOptions{}, 1, 2, kDimension);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_EQ(started->size(), 2u);
    EXPECT_EQ((*started)[0].index(), 1u);
    EXPECT_EQ((*started)[1].index(), 2u);
    // Clearing drops both workers here, and TearDown still expects no child to be left.
    started->clear();

    const HeldProblem& script = hold("startup ok 7\n");
    // Starting at index 0, the first worker reports dimension 7 instead of 12. The failure
    // therefore names worker 1, and no worker may remain.
    auto failed = start_lkh_workers(QUELMAR_STUB_WORKER, script, LkhOptions{}, 0, 3, kDimension);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              "LKH bridge error: parallel LKH worker 1 initialized dimension 7, expected 12");
}

// Stopped as soon as they exist, the workers fail the start together after
// about one grace (awaited in turn, it took a grace each), and every worker
// is ended.
TEST_F(WorkerPoolTest, StoppedWorkersFailTheStartTogetherAfterOneGraceAndLeaveNoChild) {
    // Six stopped workers awaited in turn would take six graces; the bound
    // leaves a loaded machine three graces for starting them.
    const std::chrono::milliseconds grace(3000);
    // A long grace keeps the gap between one grace and six clear despite scheduling noise.
    set_worker_reply_grace(grace);
    const HeldProblem& script = hold("startup stop\n");
    const auto start = std::chrono::steady_clock::now();
    auto failed = start_lkh_workers(QUELMAR_STUB_WORKER, script, LkhOptions{}, 0, 6, kDimension);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(
        failed.error().message(),
        "LKH bridge error: parallel LKH worker 1 made no progress for 3000 ms during startup");
    // At least one grace must pass before stopped workers are given up. Staying under four graces
    // rules out awaiting them one after another.
    EXPECT_GE(waited, grace);
    EXPECT_LT(waited, 4 * grace);
    EXPECT_TRUE(child_processes().empty());
    // Restores the default grace.
    set_worker_reply_grace(std::nullopt);
}

// Start-ups are awaited together, yet a failure is reported as if each were
// awaited in turn: the first worker in index order without a good start-up,
// however much later than another it fails.
TEST_F(WorkerPoolTest, AJointStartupReportsTheFirstFailingWorkerInIndexOrder) {
    // A 400 ms grace keeps the stopped cases short. The busy 1000 and busy 600 workers outlast it
    // while still counting as progress.
    set_worker_reply_grace(std::chrono::milliseconds(400));
    struct Case {
        std::string_view name;
        std::vector<std::string> scripts;
        std::string message;
    };
    // In the third case, worker 4 refuses at once while worker 3 fails only after 400 ms, yet
    // worker 3 is reported. In the second case, worker 2 closes long before worker 1 finishes its
    // 1000 ms, and the stopped worker 3 is never named.
    const Case cases[] = {
        {"a stopped worker before one that closes",
         {"startup stop\n", "startup close\n"},
         "parallel LKH worker 1 made no progress for 400 ms during startup"},
        {"a slow good worker before one that closes, then a stopped one",
         {"startup busy 1000 12\n", "startup close\n", "startup stop\n"},
         "parallel LKH worker 2 closed during startup: failed to fill whole buffer"},
        {"good workers before a stopped one and a refusal",
         {"startup ok 12\n", "startup ok 12\n", "startup stop\n", "startup failed no\n"},
         "parallel LKH worker 3 made no progress for 400 ms during startup"},
        {"a wrong dimension last, after a slow good worker",
         {"startup ok 12\n", "startup busy 600 12\n", "startup ok 7\n"},
         "parallel LKH worker 3 initialized dimension 7, expected 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Workers are spawned by hand into SpawnedWorkers, so await_lkh_workers alone decides
        // which failure is reported.
        SpawnedWorkers spawned;
        for (size_t k = 0; k < c.scripts.size(); ++k) {
            auto worker =
                LkhWorker::spawn(QUELMAR_STUB_WORKER, hold(c.scripts[k]), LkhOptions{}, k);
            ASSERT_TRUE(worker.has_value());
            spawned.workers.push_back(std::move(worker).value());
        }
        auto failed = await_lkh_workers(std::move(spawned), kDimension);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "LKH bridge error: " + c.message);
        // After a failed await of the whole set, even the workers that started well are gone.
        EXPECT_TRUE(child_processes().empty());
    }
    set_worker_reply_grace(std::nullopt);
}

// Once the first worker in index order fails its start-up, the workers still
// starting serve nothing: they are dead and reaped before the call returns,
// stopped or asleep, with a grace too long to wait out. Those that answered
// are left to their owner.
TEST_F(WorkerPoolTest, AFailedStartUpEndsTheWorkersStillStartingBeforeItReturns) {
    struct GraceForTheTest {
        // Thirty minutes cannot be waited out in a test, so a stopped or asleep worker ends only
        // if it is killed. The destructor restores the default grace even when an ASSERT returns
        // early.
        GraceForTheTest() { set_worker_reply_grace(std::chrono::minutes(30)); }
        ~GraceForTheTest() { set_worker_reply_grace(std::nullopt); }
    } grace;
    struct Case {
        std::string_view name;
        std::vector<std::string> scripts;
        std::vector<bool> ended;
        std::string message;
    };
    // ended says, for each worker, whether the failed await closed it. In every case, workers up
    // to and including the first failing one stay open, and later ones are closed.
    const Case cases[] = {
        {"a refusal before two stopped workers",
         {"startup failed no\n", "startup stop\n", "startup stop\n"},
         {false, true, true},
         "parallel LKH worker 1 failed to initialize: no"},
        {"a wrong dimension after a good worker, before an asleep and a stopped one",
         {"startup ok 12\n", "startup ok 7\n", "startup sleep 3600000 12\n", "startup stop\n"},
         {false, false, true, true},
         "parallel LKH worker 2 initialized dimension 7, expected 12"},
        {"a close awaited behind a slow good worker, before a stopped one",
         {"startup sleep 300 12\n", "startup close\n", "startup stop\n"},
         {false, false, true},
         "parallel LKH worker 2 closed during startup: failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LkhWorker> workers;
        // Whatever the outcome, nothing waits out the grace of a stopped worker.
        struct KillOnExit {
            std::vector<LkhWorker>& workers;
            // Declared after workers, so it is destroyed first. It kills every worker while the
            // vector still exists, even when an ASSERT leaves the loop body.
            ~KillOnExit() {
                for (LkhWorker& worker : workers) worker.kill();
            }
        } kill_on_exit{workers};
        for (size_t k = 0; k < c.scripts.size(); ++k) {
            auto worker =
                LkhWorker::spawn(QUELMAR_STUB_WORKER, hold(c.scripts[k]), LkhOptions{}, k);
            ASSERT_TRUE(worker.has_value());
            workers.push_back(std::move(worker).value());
        }
        // Unlike await_lkh_workers, await_startups takes the workers by reference, so the ones
        // left open stay with the caller to inspect.
        auto failed = LkhWorker::await_startups(workers, kDimension);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "LKH bridge error: " + c.message);
        // A worker is still a child exactly when it was not ended, so ended workers have been
        // reaped, not merely closed.
        const std::vector<pid_t> children = child_processes();
        for (size_t k = 0; k < workers.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "worker " << k + 1);
            const bool child =
                std::find(children.begin(), children.end(), workers[k].pid()) != children.end();
            EXPECT_EQ(workers[k].closed(), c.ended[k]);
            EXPECT_EQ(child, !c.ended[k]);
        }
    }
}

// Workers that are to serve nothing end at once, even stopped ones (their
// grace is made too long to wait out); a spawn failure waits for the await.
TEST_F(WorkerPoolTest, SpawnedWorkersAreKilledAtOnceAndASpawnFailureWaitsForTheAwait) {
    // With a 30-minute grace, only an immediate kill lets the stopped workers end within the test.
    set_worker_reply_grace(std::chrono::minutes(30));
    const HeldProblem& script = hold("startup ok 12\n");
    SpawnedWorkers spawned = spawn_lkh_workers(QUELMAR_STUB_WORKER, script, LkhOptions{}, 0, 2);
    EXPECT_FALSE(spawned.failure.has_value());
    ASSERT_EQ(spawned.workers.size(), 2u);
    // SIGSTOP freezes each worker so it cannot exit on its own.
    for (const LkhWorker& worker : spawned.workers) ASSERT_EQ(::kill(worker.pid(), SIGSTOP), 0);
    // kill must close and reap both stopped workers without waiting for the grace.
    spawned.kill();
    for (const LkhWorker& worker : spawned.workers) EXPECT_TRUE(worker.closed());
    EXPECT_TRUE(child_processes().empty());
    set_worker_reply_grace(std::nullopt);

    SpawnedWorkers missing =
        spawn_lkh_workers("/nonexistent/quelmar", *problem_, LkhOptions{}, 4, 2);
    EXPECT_TRUE(missing.workers.empty());
    // The spawn failure is carried in SpawnedWorkers and reported only by the await. It is
    // numbered one above its index, with the system error text appended.
    auto awaited = await_lkh_workers(std::move(missing), kDimension);
    ASSERT_FALSE(awaited.has_value());
    EXPECT_EQ(awaited.error().message(),
              "LKH bridge error: unable to start parallel LKH worker 5 from /nonexistent/quelmar: "
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelmar
