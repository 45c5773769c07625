// Candidate pools from several fast heuristic tours (the POPMUSIC candidate
// idea of Taillard & Helsgaun 2019: edges that good tours share are good
// candidates). Works for every metric: 2-D, 3-D and explicit matrices.
#pragma once

#include <cstdint>
#include <vector>

#include "lin_kernighan/kd_tree.h"
#include "lin_kernighan/problem.h"

namespace lk {

// The k nearest other nodes of every node: through `kd` when given, else by a
// partial sort of each matrix row (O(n^2)).
std::vector<std::vector<int>> nearest_lists(const Problem& problem, const KdTree* kd, int k);

// For every node, the union of its neighbours in `solutions` randomised
// greedy tours built over a nearest-neighbour graph (deterministic for a seed).
// Every node gets at least one entry.
std::vector<std::vector<int>> popmusic_edges(const Problem& problem, const KdTree* kd,
                                             int solutions, uint64_t seed);

}  // namespace lk
