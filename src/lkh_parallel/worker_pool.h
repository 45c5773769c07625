// A fixed set of started LKH workers shared by every thread of a solve.
//
// Slot k holds the k-th worker given to the constructor, behind its own mutex,
// held for one whole request and reply. Free slot indexes live on a stack
// (initially n-1 ... 0 with 0 on top, so the first request takes slot 0);
// requesters that find it empty wait on a condition variable. The stack is
// last in, first out: the slot returned last is taken next, except that a slot
// whose worker broke is put at the bottom. A requester never
// holds the stack's mutex while holding a slot's mutex.
//
// Counters: `requests` (requests started), `in_flight` (requests holding a slot
// now) and `max_in_flight` (the highest in_flight reached), all atomic.
// Destroying the pool shuts every worker down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lkh_bridge/polish_pool.h"
#include "lkh_parallel/worker_process.h"

namespace quelmar {

class LkhWorkerPool final : public PolishPool {
 public:
    // The workers must have passed LkhWorker::await_startup. An empty list
    // makes a pool that nobody may acquire from (acquire() would wait forever).
    explicit LkhWorkerPool(std::vector<LkhWorker> workers);
    LkhWorkerPool(const LkhWorkerPool&) = delete;
    LkhWorkerPool& operator=(const LkhWorkerPool&) = delete;
    ~LkhWorkerPool() override;

    // A taken slot: the slot's worker, locked, until the lease ends; then the
    // slot goes back on the free stack and one waiter is woken.
    class Lease {
     public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        LkhWorker& worker() const;
        size_t slot() const { return slot_; }

     private:
        friend class LkhWorkerPool;
        Lease(LkhWorkerPool* pool, size_t slot);
        LkhWorkerPool* pool_;
        size_t slot_;
    };

    // Waits for a free slot, pops the top index, raises in_flight (and its
    // maximum) and requests, then locks the slot. Thread-safe.
    Lease acquire();

    // One search exchange on the slot acquire() gives (LkhWorker::search).
    Result<WorkerTour, TspError> polish(uint8_t mode, uint64_t time_limit_ms, int64_t cost,
                                        std::span<const uint64_t> order) override;

    // Locks each slot in turn and shuts its worker down. Never fails.
    void shutdown() noexcept override;

    size_t size() const override { return slots_.size(); }
    uint64_t requests() const override { return requests_.load(); }
    uint64_t in_flight() const { return in_flight_.load(); }
    uint64_t max_in_flight() const override { return max_in_flight_.load(); }

 private:
    struct Slot {
        std::mutex mutex;
        LkhWorker worker;
        explicit Slot(LkhWorker w) : worker(std::move(w)) {}
    };
    void release(size_t slot);

    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex free_mutex_;
    std::vector<size_t> free_;  // back() is the top
    std::condition_variable free_signal_;
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> in_flight_{0};
    std::atomic<uint64_t> max_in_flight_{0};
};

// Workers started but not yet heard from, and why starting stopped early.
struct SpawnedWorkers {
    std::vector<LkhWorker> workers;
    std::optional<TspError> failure;  // the first LkhWorker::spawn failure

    // Kills and reaps every worker (see LkhWorker::kill).
    void kill() noexcept;
};

// Starts `count` workers with indexes first_index, first_index + 1, ... all at
// once, without waiting for them; stops at the first that cannot be started.
SpawnedWorkers spawn_lkh_workers(const std::filesystem::path& executable,
                                 const HeldProblem& problem, const LkhOptions& options,
                                 size_t first_index, size_t count);

// The spawn failure if there was one, else the workers once each has sent its
// start-up reply with `expected_dimension`, all awaited together
// (LkhWorker::await_startups). On a failure, the first in index order, every
// worker is ended (those still starting killed) and that failure returned.
// Call it once this process's set-up claim is gone (see
// LkhWorker::await_startup).
Result<std::vector<LkhWorker>, TspError> await_lkh_workers(SpawnedWorkers spawned,
                                                           uint64_t expected_dimension);

// spawn_lkh_workers, then await_lkh_workers: the workers' LKH set-ups overlap.
Result<std::vector<LkhWorker>, TspError> start_lkh_workers(const std::filesystem::path& executable,
                                                           const HeldProblem& problem,
                                                           const LkhOptions& options,
                                                           size_t first_index, size_t count,
                                                           uint64_t expected_dimension);

}  // namespace quelmar
