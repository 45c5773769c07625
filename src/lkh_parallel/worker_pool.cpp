/*
 * Starts LKH worker processes in two phases and then shares them. Spawning launches every worker
 * without waiting, so their start-ups overlap, and awaiting then checks each start-up reply. The
 * pool lends each worker to one thread at a time through a Lease. A Lease's destructor returns the
 * slot to the free stack.
 */
#include "lkh_parallel/worker_pool.h"

#include <utility>

namespace quelmar {

void SpawnedWorkers::kill() noexcept {
    for (LkhWorker& worker : workers) worker.kill();
}

SpawnedWorkers spawn_lkh_workers(const std::filesystem::path& executable,
                                 const HeldProblem& problem, const LkhOptions& options,
                                 size_t first_index, size_t count) {
    SpawnedWorkers spawned;
    spawned.workers.reserve(count);
    // On the first spawn failure the loop stops. Workers already started stay in `spawned` so that
    // await_lkh_workers or kill can end them.
    for (size_t k = 0; k < count; ++k) {
        auto worker = LkhWorker::spawn(executable, problem, options, first_index + k);
        if (!worker.has_value()) {
            spawned.failure = std::move(worker).error();
            break;
        }
        spawned.workers.push_back(std::move(worker).value());
    }
    return spawned;
}

Result<std::vector<LkhWorker>, TspError> await_lkh_workers(SpawnedWorkers spawned,
                                                           uint64_t expected_dimension) {
    // Dropping `spawned` on an early return shuts down every worker in it.
    if (spawned.failure) return make_unexpected(std::move(*spawned.failure));
    // On failure, `spawned` is destroyed on return, and each LkhWorker destructor calls shutdown.
    TRY(LkhWorker::await_startups(spawned.workers, expected_dimension));
    return std::move(spawned.workers);
}

Result<std::vector<LkhWorker>, TspError> start_lkh_workers(const std::filesystem::path& executable,
                                                           const HeldProblem& problem,
                                                           const LkhOptions& options,
                                                           size_t first_index, size_t count,
                                                           uint64_t expected_dimension) {
    return await_lkh_workers(spawn_lkh_workers(executable, problem, options, first_index, count),
                             expected_dimension);
}

LkhWorkerPool::LkhWorkerPool(std::vector<LkhWorker> workers) {
    slots_.reserve(workers.size());
    for (LkhWorker& worker : workers) slots_.push_back(std::make_unique<Slot>(std::move(worker)));
    free_.reserve(slots_.size());
    for (size_t k = slots_.size(); k-- > 0;) free_.push_back(k);
}

LkhWorkerPool::~LkhWorkerPool() { shutdown(); }

LkhWorkerPool::Lease LkhWorkerPool::acquire() {
    size_t slot;
    {
        std::unique_lock<std::mutex> lock(free_mutex_);
        // The predicate re-checks the stack after every wakeup, so a spurious or lost-race wakeup
        // just waits again.
        free_signal_.wait(lock, [this] { return !free_.empty(); });
        slot = free_.back();
        free_.pop_back();
    }
    // fetch_add returns the old value, so adding 1 gives this request's count. For example, if
    // in_flight goes from 2 to 3 and max is 2, the CAS stores 3. A failed CAS reloads `seen`, and
    // the loop stops once `seen` is at least `now`.
    uint64_t now = in_flight_.fetch_add(1) + 1;
    uint64_t seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    requests_.fetch_add(1);
    // The slot mutex is taken only after free_mutex_ is released. Only shutdown can contend for
    // it, since the popped index belongs to this thread.
    slots_[slot]->mutex.lock();
    return Lease(this, slot);
}

void LkhWorkerPool::release(size_t slot) {
    // The broken flag is read while the slot's mutex is still held, so it reflects the request
    // that just ended.
    const bool broken = slots_[slot]->worker.broken();
    slots_[slot]->mutex.unlock();
    in_flight_.fetch_sub(1);
    {
        std::lock_guard<std::mutex> lock(free_mutex_);
        // A broken worker goes to the bottom: healthy slots serve first, and it
        // is only reached (failing at once) when every other slot is busy.
        if (broken) {
            free_.insert(free_.begin(), slot);
        } else {
            free_.push_back(slot);
        }
    }
    free_signal_.notify_one();
}

Result<WorkerTour, TspError> LkhWorkerPool::polish(uint8_t mode, uint64_t time_limit_ms,
                                                   int64_t cost, std::span<const uint64_t> order) {
    Lease lease = acquire();
    // The lease outlives the search call, so the slot is released on both the success and the
    // error paths.
    return lease.worker().search(mode, time_limit_ms, cost, order);
}

void LkhWorkerPool::shutdown() noexcept {
    for (auto& slot : slots_) {
        // Waits for any request holding this slot to finish. LkhWorker::shutdown returns at once
        // on a closed worker, so the destructor's second call is harmless.
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->worker.shutdown();
    }
}

LkhWorkerPool::Lease::Lease(LkhWorkerPool* pool, size_t slot) : pool_(pool), slot_(slot) {}

// A moved-from lease has a null pool, so only one lease ever releases the slot.
LkhWorkerPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), slot_(other.slot_) {}

LkhWorkerPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->release(slot_);
}

// This is only valid on a lease that was not moved from, because pool_ is null there.
LkhWorker& LkhWorkerPool::Lease::worker() const { return pool_->slots_[slot_]->worker; }

}  // namespace quelmar
