// Merging two tours of the same problem into one that is never costlier than
// the cheaper of them (the recombination of a run's tour with the best tour).
#pragma once

#include <cstdint>
#include <vector>

#include "lin_kernighan/problem.h"

namespace lk {

// A valid tour costing no more than the cheaper parent; it starts at the
// cheaper parent's first node (a's on a tie). Both parents must be
// permutations of 0..n-1 (lk::Error otherwise). This partition crossover with
// fused partitions (see merge.cpp) serves every RECOMBINATION type.
// `cost_out`, when given, receives the child's cost.
std::vector<int> merge_tours(const Problem& problem, const std::vector<int>& a,
                             const std::vector<int>& b, int64_t* cost_out = nullptr);

}  // namespace lk
