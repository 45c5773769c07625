// Minimum 1-trees and the Held-Karp subgradient ascent over a sparse graph.
//
// A 1-tree here is a minimum spanning tree of all nodes plus one extra edge at
// a leaf (the special node), the leaf chosen so that its extra edge is as long
// as possible. Every tour is a 1-tree, so for any node penalties pi the 1-tree
// length under c(a,b) = d(a,b) * PRECISION + pi(a) + pi(b), minus 2 * sum(pi),
// is a lower bound W on the optimum (times PRECISION). The ascent raises W by
// moving pi along the subgradient deg - 2.
//
// Costs, pi and W are 64-bit integers in cost * PRECISION units.
#pragma once

#include <cstdint>
#include <vector>

#include "lin_kernighan/clock.h"
#include "lin_kernighan/problem.h"

namespace lk {

// Undirected graph in compressed rows; each edge is stored in both directions
// with its cost in original units. A complete graph stores no rows: its edges
// are all pairs, costed by the problem on the fly.
struct SparseGraph {
    std::vector<int> offset;  // n + 1 entries
    std::vector<int> to;
    std::vector<int64_t> cost;
    bool complete = false;

    int dimension() const { return static_cast<int>(offset.size()) - 1; }
    int64_t edge_count() const {
        const auto n = static_cast<int64_t>(dimension());
        return complete ? n * (n - 1) / 2 : static_cast<int64_t>(to.size()) / 2;
    }
    // Symmetrised, deduplicated graph of `lists` (self entries dropped).
    static SparseGraph from_lists(const Problem& problem,
                                  const std::vector<std::vector<int>>& lists);
    static SparseGraph complete_graph(int n);
};

// Adds edges to `lists` until the graph they describe is connected (cheapest
// links between components, found by a scan over all pairs: only needed when
// the sparse construction left the graph in pieces).
void connect_components(const Problem& problem, std::vector<std::vector<int>>& lists);

struct OneTree {
    std::vector<int> dad;           // parent in the spanning tree; -1 for the root
    std::vector<int> order;         // nodes in Prim order: every parent before its children
    std::vector<int64_t> dad_cost;  // transformed cost of (i, dad[i]); 0 for the root
    std::vector<int> degree;        // degrees in the 1-tree
    int special = -1;               // the leaf with the extra edge (-1 when n < 3)
    int special_to = -1;            // the other end of the extra edge
    int64_t special_cost = 0;       // transformed cost of the extra edge
    int64_t special_tree_cost = 0;  // transformed cost of the special node's tree edge
    int64_t length = 0;             // sum of the 1-tree's transformed costs

    bool contains(int a, int b) const {
        return dad[a] == b || dad[b] == a || (a == special && b == special_to) ||
               (b == special && a == special_to);
    }
};

// Minimum 1-tree of `graph` (which must be connected) under pi.
OneTree minimum_one_tree(const Problem& problem, const SparseGraph& graph, int64_t precision,
                         const std::vector<int64_t>& pi);

struct AscentResult {
    std::vector<int64_t> pi;  // penalties of the best bound
    OneTree tree;             // minimum 1-tree under those penalties
    int64_t bound = 0;        // W = tree length - 2 * sum(pi)
    int64_t iterations = 0;
    bool is_tour = false;  // the final 1-tree is a tour (then it is optimal)
};

// The same 1-tree with node ids renamed: node k of `tree` is node old_of[k].
OneTree rename_nodes(const OneTree& tree, const std::vector<int>& old_of);

// Helsgaun's schedule of the Held-Karp ascent: step t constant over a period,
// doubled while W rises in the first period, period and step halved after each
// period, the period doubled when its last step still raised W; pi moves by
// t * (0.7 v + 0.3 v_prev). `initial_period` <= 0 means max(n / 2, 100).
// When the schedule runs out (step or period zero) after raising the bound
// noticeably, it starts again from the best penalties with the step the first
// period settled on. Stops early at the deadline or after `max_iterations`
// (<= 0: no cap).
AscentResult subgradient_ascent(const Problem& problem, const SparseGraph& graph, int64_t precision,
                                int64_t initial_period, int64_t max_iterations,
                                const Deadline& deadline);

}  // namespace lk
