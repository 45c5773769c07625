// Candidate-walk seed tours: cheap, varied, reproducible start tours for the
// engine. Each walk starts at a drawn node and repeatedly steps to a random
// unvisited node among the first free candidates of the current node (at most
// 8 gathered per step), falling back to the nearest unvisited node when the
// candidates are used up. One xorshift64* generator serves all walks of a call.
//
// Cost: one window of at most wide_width candidates per step; a step without
// free candidates asks a k-d tree over the unvisited points (about O(log n)),
// or scans all nodes for a matrix (O(n) distances). Seed tours from every
// source share one de-duplication.
#pragma once

#include <cstdint>
#include <vector>

#include "candidate_graph/candidate_graph.h"
#include "metric/metric.h"
#include "tour/tour.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// At most this many unvisited candidates are gathered per step.
inline constexpr uint64_t kWalkStepCap = 8;

// `count` walks from `seed` (0 acts as 0x9E3779B97F4A7C15). When count != 1
// the tours go through dedup_seed_tours. An empty list for count 0.
// Fails only with an error of Tour::from_order (not for valid inputs).
[[nodiscard]] Result<std::vector<Tour>, TspError> candidate_walk_seeds(const Metric& metric,
                                                                       const CandidateGraph& graph,
                                                                       uint64_t count,
                                                                       uint64_t seed);

// Stable-sorts by cost (signed) then edge hash (unsigned) and drops every tour
// whose edge hash equals that of the tour before it, keeping the first. Also
// orders the children of a recombination.
void dedup_seed_tours(std::vector<Tour>& tours);

}  // namespace quelmar
