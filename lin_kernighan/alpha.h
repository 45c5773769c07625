// Alpha-nearness (Helsgaun 2000): alpha(i, j) is the increase of the minimum
// 1-tree's length when the 1-tree is forced to contain edge (i, j):
//   0 for edges of the 1-tree;
//   c(i,j) - max(the special node's two 1-tree edges) when i or j is the special node;
//   c(i,j) - beta(i,j) otherwise, beta being the longest edge on the tree path i..j.
// Values are in cost * PRECISION units under the ascent's pi; a sparse ascent
// graph can make the tree slightly non-minimal for the full graph, so values
// are clamped at 0.
#pragma once

#include <cstdint>
#include <vector>

#include "lin_kernighan/ascent.h"
#include "lin_kernighan/candidates.h"
#include "lin_kernighan/problem.h"

namespace lk {

// Transformed cost d * precision + pi(a) + pi(b), saturating.
int64_t transformed_cost(const Problem& problem, int64_t precision, const std::vector<int64_t>& pi,
                         int a, int b);

// For every node the `k` candidates of smallest (alpha, cost, id) over all
// other nodes. O(n^2) time, O(n) extra memory: for each node, one pass over the
// tree in Prim order computes beta to every other node.
std::vector<std::vector<Candidate>> dense_alpha_candidates(const Problem& problem,
                                                           const OneTree& tree, int64_t precision,
                                                           const std::vector<int64_t>& pi, int k);

// Alpha of arbitrary pairs through binary lifting over the tree: O(n log n)
// memory to build, O(log n) per query.
class AlphaOracle {
 public:
    AlphaOracle(const Problem& problem, const OneTree& tree, int64_t precision,
                const std::vector<int64_t>& pi);
    int64_t alpha(int a, int b) const;
    int64_t transformed(int a, int b) const;

 private:
    int64_t path_max(int a, int b) const;

    const Problem* problem_;
    const OneTree* tree_;
    int64_t precision_;
    const std::vector<int64_t>* pi_;
    int levels_ = 1;
    std::vector<int> depth_;
    std::vector<int> up_;       // levels_ * n ancestors
    std::vector<int64_t> max_;  // levels_ * n longest edge on the jump
};

// Ranks pools of candidate nodes by (alpha, cost, id), dropping self entries
// and duplicates; keeps at most `k` (k < 0: keep all). Reuses its buffers
// across calls: O(pool size) per call, no sorting of the whole pool.
class PoolRanker {
 public:
    PoolRanker(const Problem& problem, const AlphaOracle& oracle);
    std::vector<Candidate> rank(int node, const std::vector<int>& pool, int k);

 private:
    struct Entry {
        int64_t alpha;
        int64_t cost;
        int id;
        bool operator<(const Entry& o) const;
    };
    const Problem* problem_;
    const AlphaOracle* oracle_;
    std::vector<int> stamp_;  // node -> last call that saw it
    int calls_ = 0;
    std::vector<Entry> ranked_;
};

// The same for every node's pool.
std::vector<std::vector<Candidate>> rank_by_alpha(const Problem& problem, const AlphaOracle& oracle,
                                                  const std::vector<std::vector<int>>& pools,
                                                  int k);

}  // namespace lk
