// One LKH worker process: a copy of this program started with "--lkh-worker",
// holding its own LKH instance for one problem and speaking the worker
// protocol over its standard input and output (standard error is inherited).
//
// Lifecycle: started (spawn) -> serving (await_startup read a good start-up
// reply) -> closed (shutdown, or kill for a worker that is to serve nothing).
// Every started process is waited for: shutdown, which the destructor calls,
// writes the shutdown byte once, closes the input pipe and reaps the child,
// killing it when the byte cannot be written. A worker whose byte stream fell
// out of step (a pipe failure, an unknown status byte) is marked broken: later
// requests fail at once and shutdown kills it instead of waiting on a
// conversation that can no longer be trusted.
//
// A search request carries a time limit; its whole exchange may take that limit
// plus a grace (worker_reply_allowance) that no healthy worker reaches. A
// worker that lets it pass is killed, reaped and marked broken, and the
// request fails with "parallel LKH worker {} did not answer within {} ms". A
// reply that has arrived is read however late, and time this process itself
// stood still (stopped, or starved) is not counted against the worker.
// Requests without a limit (seed runs, candidates) wait as long as the worker
// takes. Shutdown gives a worker the grace to end before it is killed.
//
// Start-up replies are waited for together (await_startups), each as long as
// its worker makes progress: while its CPU time moves, or while it is runnable
// (/proc state R; a loaded machine may leave it without the CPU for a while).
// A worker stopped or asleep with its CPU time standing still for
// kWorkerReplyGrace is killed, reaped and marked broken, and its start-up
// fails with "parallel LKH worker {} made no progress for {} ms during
// startup". Each worker has its own clock, all counted at once (looked at
// every kStartupProgressTick; a look that comes late counts two ticks at
// most), so a pool of stopped workers fails after one grace, not one each.
// Failures are reported as if each start-up were awaited in turn: the first
// worker in index order without a good start-up is the one reported, and the
// workers still starting are then killed. A healthy worker is on the CPU until
// it answers, reading the problem and loading or building its candidate sets,
// however long that takes; only while its parent builds the shared
// preprocessing does it sleep, so it is awaited once that is over.
//
// Not thread-safe: one thread talks to a worker at a time (its pool slot's
// mutex, or the seed-race thread that owns it). Pipe ends are close-on-exec so
// workers started concurrently from several threads never inherit each other's
// pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "candidate_graph/candidate_graph.h"
#include "lkh_bridge/polish_pool.h"
#include "lkh_parallel/process_watch.h"
#include "settings/lkh_options.h"
#include "tsp_error/tsp_error.h"
#include "util/held_problem.h"
#include "util/result.h"

namespace quelmar {

// "none" for an absent value, else the unsigned decimal number.
std::string format_optional_arg(std::optional<uint64_t> value);

// The worker's arguments after the executable: "--lkh-worker", "--problem"
// and the path, then every option pair in the fixed order of the worker
// command line.
std::vector<std::string> worker_arguments(const std::filesystem::path& problem_path,
                                          const LkhOptions& options);

// What a worker gets beyond a request's time limit: half the limit again, a
// fixed grace and a share per node (a request's fixed cost, loading and
// checking the tour and sending it both ways, grows with the problem:
// measured up to 6.1 s for 200000 nodes on a machine loaded sevenfold, 17 ms
// for 18512 nodes and 4 ms for 1002 unloaded).
inline constexpr std::chrono::milliseconds kWorkerReplyGrace{10000};
inline constexpr uint64_t kWorkerReplyNodesPerMs = 10;  // 100 us per node

// How often a worker's start-up is looked at (at most; a quarter of the grace
// when that is shorter).
inline constexpr std::chrono::milliseconds kStartupProgressTick{250};

// The longest a search exchange with the given limit (ms, > 0) on a tour of
// `nodes` nodes may take: 1.5 x limit + kWorkerReplyGrace + nodes / 10 ms.
std::chrono::milliseconds worker_reply_allowance(uint64_t time_limit_ms, uint64_t nodes);

// Replaces kWorkerReplyGrace for this process (tests); nullopt restores it.
void set_worker_reply_grace(std::optional<std::chrono::milliseconds> grace);

class LkhWorker {
 public:
    // Starts the executable with worker_arguments, then "--handover" and what
    // is handed (HandoverDeclaration), and new pipes for standard
    // input and output; does not wait for the worker. The program this process
    // runs is started as "/proc/self/exe" (what runs is this very program,
    // whatever stands under its name by now). The worker is handed the
    // problem, a private LKH directory made here for it (removed again when
    // it is reaped) and the problem's companion directory as inherited
    // descriptors (WorkerHandover), and no other descriptor of this process.
    // Fails with LkhBridge "unable to start parallel LKH worker {index+1}
    // from {executable}: {os text}", the text being the system's also when
    // the directory cannot be made.
    static Result<LkhWorker, TspError> spawn(const std::filesystem::path& executable,
                                             const HeldProblem& problem, const LkhOptions& options,
                                             size_t index);

    LkhWorker(LkhWorker&&) noexcept;
    LkhWorker& operator=(LkhWorker&&) noexcept;
    LkhWorker(const LkhWorker&) = delete;
    LkhWorker& operator=(const LkhWorker&) = delete;
    ~LkhWorker();

    // Reads the start-up reply, waiting while the worker makes progress (see
    // above): LkhBridge "... closed during startup: {}", "... made no progress
    // for {} ms during startup" (the worker is then killed and reaped), "...
    // initialized dimension {}, expected {}", "... failed to initialize: {}",
    // "... returned unknown startup status {}"; Io when the body of a reply
    // cannot be read. Call it once the parent holds no claim on the shared
    // preprocessing: a worker waiting for that makes no progress.
    Result<void, TspError> await_startup(uint64_t expected_dimension);

    // await_startup for all the workers at once, one wait over all their
    // replies. Succeeds when every one of them has a good start-up; else
    // fails with the failure of the first in index order that has none, once
    // every worker before it has answered well, and kills the workers still
    // starting (the others are left to their owner).
    static Result<void, TspError> await_startups(std::span<LkhWorker> workers,
                                                 uint64_t expected_dimension);

    // One search exchange (polish): mode code 0, 2 or 3, limit in ms, the input
    // tour's cost and order. Failures: the protocol limits, Io for pipes,
    // "parallel LKH worker {} returned dimension {}, expected {}", "... rejected
    // polish request: {}", "... returned unknown response status {}", and for
    // a limit above 0 "... did not answer within {} ms" (the worker is then
    // killed and reaped).
    Result<WorkerTour, TspError> search(uint8_t mode, uint64_t time_limit_ms, int64_t cost,
                                        std::span<const uint64_t> order);

    // One seed exchange; the reply must carry expected_dimension nodes.
    // Failures: Io for pipes, "parallel LKH worker {} returned seed dimension {},
    // expected {}", "... rejected seed request: {}", "... returned unknown seed
    // status {}".
    Result<WorkerTour, TspError> seed(uint64_t time_limit_ms, uint64_t expected_dimension);

    // One candidates exchange; the rows come back checked by
    // validate_candidate_rows (not yet labelled). Failures: Io for pipes,
    // "parallel LKH worker {} returned candidate dimension {}, expected {}",
    // "... rejected candidate export: {}", "... returned unknown candidate
    // status {}", and the row checks.
    Result<CandidateArtifact, TspError> candidates(uint64_t expected_dimension);

    // Never fails; a second call does nothing.
    void shutdown() noexcept;

    // Ends a worker that is to serve nothing without waiting for its start-up:
    // kills and reaps it (and removes what it may have left). Does nothing
    // once the worker is closed.
    void kill() noexcept;

    size_t index() const;
    pid_t pid() const;
    bool closed() const;
    bool broken() const;

 private:
    struct State;
    explicit LkhWorker(std::unique_ptr<State> state);
    std::string name() const;  // "parallel LKH worker {index+1}"
    template <class Send>
    Result<WorkerTour, TspError> search_exchange(Send& send, uint64_t count);
    Result<void, TspError> usable() const;
    // The start-up reply once its first byte is there (or the output ended).
    Result<void, TspError> read_startup(uint64_t expected_dimension);
    // Kills a worker that made no start-up progress for `grace` and says so.
    Result<void, TspError> fail_stalled_startup(std::chrono::milliseconds grace);

    std::unique_ptr<State> state_;
};

}  // namespace quelmar
