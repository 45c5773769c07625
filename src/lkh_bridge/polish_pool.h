// The worker processes that polish for an LKH backend, as the backend sees
// them. The pool itself (LkhWorkerPool) lives with the worker processes,
// which build on the backend; the backend reaches it only through this
// interface, once per polish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// A tour as LKH returned it: 0-based node order and LKH's cost.
struct WorkerTour {
    std::vector<uint64_t> order;
    int64_t cost = 0;
};

class PolishPool {
 public:
    virtual ~PolishPool() = default;

    // Polishes a tour (the input cost and order) on a free worker, waiting
    // for one: mode code 0, 2 or 3, limit in ms (0: none). Thread-safe.
    virtual Result<WorkerTour, TspError> polish(uint8_t mode, uint64_t time_limit_ms, int64_t cost,
                                                std::span<const uint64_t> order) = 0;
    // Shuts every worker down. Never fails.
    virtual void shutdown() noexcept = 0;

    virtual size_t size() const = 0;
    virtual uint64_t requests() const = 0;       // requests started
    virtual uint64_t max_in_flight() const = 0;  // most requests at once
};

}  // namespace quelmar
