// Alpha-nearness candidates. Reference: Helsgaun, "An effective implementation
// of the Lin-Kernighan traveling salesman heuristic", EJOR 126 (2000), section
// 2.3 (definition, the O(n^2) computation in topological order).
#include "lin_kernighan/alpha.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "util/checked.h"

namespace lk {
namespace {

// Stands for "no edge yet" on a tree path (a node's own beta, the root's jump maximum), so that
// any real edge cost wins the std::max.
constexpr int64_t kMinusInf = std::numeric_limits<int64_t>::min();

// Ties on alpha are broken by raw cost, then by id, so every candidate list has one fixed order;
// the std heap functions make this a max-heap, with the worst kept candidate at the front.
struct Ranked {
    int64_t alpha;
    int64_t cost;
    int id;
    bool operator<(const Ranked& o) const {
        return std::tie(alpha, cost, id) < std::tie(o.alpha, o.cost, o.id);
    }
};

// Forcing an edge at the special node in drops the longer of that node's two 1-tree edges.
// Example: special_cost 50 and special_tree_cost 30 give 70 - 50 = 20 for c = 70, and 0 for c =
// 40.
int64_t special_alpha(const OneTree& t, int64_t c) {
    int64_t worst = std::max(t.special_cost, t.special_tree_cost);
    return std::max<int64_t>(0, quelmar::sat_sub_i64(c, worst));
}

}  // namespace

// The product is taken in 128 bits and then saturated, so large costs or large precisions clamp
// instead of wrapping. Example: cost 7, precision 100, pi 3 and -5 give 698.
int64_t transformed_cost(const Problem& problem, int64_t precision, const std::vector<int64_t>& pi,
                         int a, int b) {
    int64_t d =
        quelmar::sat_i128_to_i64(static_cast<quelmar::i128>(problem.cost(a, b)) * precision);
    return quelmar::sat_add_i64(quelmar::sat_add_i64(d, pi[a]), pi[b]);
}

std::vector<std::vector<Candidate>> dense_alpha_candidates(const Problem& problem,
                                                           const OneTree& tree, int64_t precision,
                                                           const std::vector<int64_t>& pi, int k) {
    int n = problem.dimension();
    std::vector<std::vector<Candidate>> lists(n);
    // k is capped at n - 1 because a node has only that many others.
    if (k <= 0 || n < 2) return lists;
    k = std::min(k, n - 1);
    std::vector<int64_t> beta(n, kMinusInf);
    std::vector<int> mark(n, -1);
    std::vector<Ranked> heap;
    heap.reserve(k + 1);
    for (int i = 0; i < n; ++i) {
        heap.clear();
        beta[i] = kMinusInf;
        // The walk sets, for every ancestor of i, the longest edge on its path up from i. mark
        // then keeps the pass below from overwriting these values. The root is always on this
        // path, so every node left unmarked has a parent.
        mark[i] = i;
        for (int u = i; tree.dad[u] >= 0; u = tree.dad[u]) {
            beta[tree.dad[u]] = std::max(beta[u], tree.dad_cost[u]);
            mark[tree.dad[u]] = i;
        }
        int64_t pi_i = pi[i];
        // Prim order puts each parent before its children, so beta of j's parent is final by the
        // time j is reached.
        for (int j : tree.order) {
            if (j == i) continue;
            if (mark[j] != i) beta[j] = std::max(beta[tree.dad[j]], tree.dad_cost[j]);
            // Alpha uses the transformed cost c, but the tie-break stores the raw cost d.
            int64_t d = problem.cost(i, j);
            int64_t c = quelmar::sat_add_i64(
                quelmar::sat_add_i64(
                    quelmar::sat_i128_to_i64(static_cast<quelmar::i128>(d) * precision), pi_i),
                pi[j]);
            int64_t a;
            if (tree.contains(i, j)) {
                a = 0;
            } else if (i == tree.special || j == tree.special) {
                a = special_alpha(tree, c);
            } else {
                a = std::max<int64_t>(0, quelmar::sat_sub_i64(c, beta[j]));
            }
            Ranked r{a, d, j};
            // Fills the heap up to k entries, then replaces the largest kept entry whenever a
            // smaller one arrives. This keeps the k smallest in O(n log k).
            if (static_cast<int>(heap.size()) < k) {
                heap.push_back(r);
                std::push_heap(heap.begin(), heap.end());
            } else if (r < heap.front()) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = r;
                std::push_heap(heap.begin(), heap.end());
            }
        }
        // sort_heap gives ascending order, so each list starts with its smallest alpha.
        std::sort_heap(heap.begin(), heap.end());
        lists[i].reserve(heap.size());
        for (const Ranked& r : heap) lists[i].push_back({r.id, r.alpha});
    }
    return lists;
}

AlphaOracle::AlphaOracle(const Problem& problem, const OneTree& tree, int64_t precision,
                         const std::vector<int64_t>& pi)
    : problem_(&problem), tree_(&tree), precision_(precision), pi_(&pi) {
    int n = problem.dimension();
    depth_.assign(n, 0);
    while ((1 << levels_) < std::max(n, 2)) ++levels_;
    up_.assign(static_cast<size_t>(levels_) * n, 0);
    max_.assign(static_cast<size_t>(levels_) * n, kMinusInf);
    // Level 0 is the parent and its edge. The root points to itself with kMinusInf, so jumps past
    // it stay there and add no edge. Prim order sets a parent's depth before its children's.
    for (int v : tree.order) {
        int d = tree.dad[v];
        if (d < 0) {
            up_[v] = v;
            max_[v] = kMinusInf;
            depth_[v] = 0;
        } else {
            up_[v] = d;
            max_[v] = tree.dad_cost[v];
            depth_[v] = depth_[d] + 1;
        }
    }
    // A jump of 2^l is two jumps of 2^(l-1) through mid, and its maximum is the larger of the two
    // halves.
    for (int l = 1; l < levels_; ++l) {
        size_t cur = static_cast<size_t>(l) * n, prev = static_cast<size_t>(l - 1) * n;
        for (int v = 0; v < n; ++v) {
            int mid = up_[prev + v];
            up_[cur + v] = up_[prev + mid];
            max_[cur + v] = std::max(max_[prev + v], max_[prev + mid]);
        }
    }
}

int64_t AlphaOracle::path_max(int a, int b) const {
    int n = static_cast<int>(depth_.size());
    int64_t best = kMinusInf;
    // The deeper node is lifted along the bits of the depth difference. Example: depths 5 and 2
    // give diff 3, lifted as jumps of 1 and 2.
    if (depth_[a] < depth_[b]) std::swap(a, b);
    int diff = depth_[a] - depth_[b];
    for (int l = 0; diff > 0; ++l, diff >>= 1) {
        if (diff & 1) {
            best = std::max(best, max_[static_cast<size_t>(l) * n + a]);
            a = up_[static_cast<size_t>(l) * n + a];
        }
    }
    if (a == b) return best;
    // Both nodes jump from the highest level while their ancestors differ, which leaves them as
    // distinct children of their common ancestor. The final line adds their two parent edges.
    for (int l = levels_ - 1; l >= 0; --l) {
        size_t off = static_cast<size_t>(l) * n;
        if (up_[off + a] != up_[off + b]) {
            best = std::max({best, max_[off + a], max_[off + b]});
            a = up_[off + a];
            b = up_[off + b];
        }
    }
    return std::max({best, max_[a], max_[b]});
}

int64_t AlphaOracle::transformed(int a, int b) const {
    return transformed_cost(*problem_, precision_, *pi_, a, b);
}

int64_t AlphaOracle::alpha(int a, int b) const {
    const OneTree& t = *tree_;
    if (a == b || t.contains(a, b)) return 0;
    int64_t c = transformed(a, b);
    if (a == t.special || b == t.special) return special_alpha(t, c);
    return std::max<int64_t>(0, quelmar::sat_sub_i64(c, path_max(a, b)));
}

bool PoolRanker::Entry::operator<(const Entry& o) const {
    return std::tie(alpha, cost, id) < std::tie(o.alpha, o.cost, o.id);
}

PoolRanker::PoolRanker(const Problem& problem, const AlphaOracle& oracle)
    : problem_(&problem), oracle_(&oracle), stamp_(problem.dimension(), -1) {}

std::vector<Candidate> PoolRanker::rank(int node, const std::vector<int>& pool, int k) {
    ++calls_;
    // The per-call counter marks the seen nodes without clearing stamp_. Stamping node first drops
    // self entries, and the stamp on each j drops duplicates.
    stamp_[node] = calls_;
    ranked_.clear();
    for (int j : pool) {
        if (stamp_[j] == calls_) continue;
        stamp_[j] = calls_;
        ranked_.push_back({oracle_->alpha(node, j), problem_->cost(node, j), j});
    }
    // With k < 0 everything is kept. Otherwise at most k entries are kept, for example 4 out of 10
    // distinct entries, and only that prefix is sorted.
    size_t keep = k < 0 ? ranked_.size() : std::min(ranked_.size(), static_cast<size_t>(k));
    std::partial_sort(ranked_.begin(), ranked_.begin() + static_cast<std::ptrdiff_t>(keep),
                      ranked_.end());
    std::vector<Candidate> list;
    list.reserve(keep);
    for (size_t r = 0; r < keep; ++r) list.push_back({ranked_[r].id, ranked_[r].alpha});
    return list;
}

std::vector<std::vector<Candidate>> rank_by_alpha(const Problem& problem, const AlphaOracle& oracle,
                                                  const std::vector<std::vector<int>>& pools,
                                                  int k) {
    std::vector<std::vector<Candidate>> lists(pools.size());
    // One ranker serves all pools, so stamp_ is allocated once; pool i is ranked for node i.
    PoolRanker ranker(problem, oracle);
    for (size_t i = 0; i < pools.size(); ++i)
        lists[i] = ranker.rank(static_cast<int>(i), pools[i], k);
    return lists;
}

}  // namespace lk
