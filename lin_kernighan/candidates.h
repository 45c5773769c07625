// Candidate sets: for every node an ordered list of neighbours the local search
// may link it to, best first, plus the Dad relation (each node's parent in the
// minimum spanning tree of the final 1-tree; -1 for the root).
// Invariants kept by every builder: lists.size() == dad.size() == n, no node
// lists itself, ids lie in 0..n-1, a neighbour appears at most once per list,
// and the Dad relation is one spanning tree with exactly one root.
#pragma once

#include <cstdint>
#include <vector>

namespace lk {

struct Candidate {
    int to;         // 0-based neighbour
    int64_t alpha;  // alpha-nearness, in cost * PRECISION units
};

struct CandidateSet {
    std::vector<std::vector<Candidate>> lists;  // lists[i]: candidates of node i, best first
    std::vector<int> dad;                       // parent in the minimum spanning tree; -1 root
};

}  // namespace lk
