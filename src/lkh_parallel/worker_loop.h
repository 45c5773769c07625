// The serving loop of an "--lkh-worker" process: after its start-up reply the
// worker answers one request at a time from its parent until the shutdown byte
// or the end of its input.
//
// Every request-level failure (bad request, LKH error, tour check) is answered
// with a Failed reply and serving goes on; a malformed search request is read
// to its announced end first, so the next request is still understood. Pipe
// failures end the loop.
#pragma once

#include <cstdint>

#include "lkh_bridge/lkh_backend.h"
#include "lkh_parallel/worker_process.h"
#include "lkh_parallel/worker_protocol.h"
#include "metric/metric.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// Serves requests until 0xFF or the end of input (success). A failed read of a
// command byte or of a seed request, a failed write or flush, or a writer's
// protocol limit ends the loop with that error.
Result<void, TspError> serve_worker_requests(PipeReader& input, PipeWriter& output,
                                             const LkhBackend& backend, const Metric& metric);

// Reads the body of a search request (after its command byte) and polishes.
// The error is the text of the Failed reply: an unknown mode, a count other
// than the dimension, the tour's InvalidTour, a cost other than the tour's
// real cost, the polish error, or an Io error while reading the body.
Result<WorkerTour, TspError> serve_search_request(PipeReader& input, const LkhBackend& backend,
                                                  const Metric& metric);

// Reads the seed request's time limit in milliseconds.
Result<uint64_t, TspError> read_seed_request(PipeReader& input);

}  // namespace quelmar
