// POPMUSIC-style candidate pools.
// Each solution is a greedy-edge construction (Bentley 1992) over the
// 8-nearest-neighbour graph with randomly perturbed edge costs (costs times a
// factor in [1, 1.3)), its fragments joined in random order and orientation;
// the first few solutions are then brought to a 3-opt (segment insertion
// included) local optimum over the same graph. Different solutions disagree exactly on the edges
// that are in doubt; the union of their edges is the pool. O(s * (m log m + local search)) for s
// solutions over m graph edges.
#include "lin_kernighan/popmusic.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "lin_kernighan/parallel.h"
#include "lin_kernighan/search.h"
#include "lin_kernighan/union_find.h"
#include "util/rng.h"

namespace lk {
namespace {

constexpr int kNeighbours = 8;
constexpr int kLocalSearchLimit = 20000;
constexpr int kLocalSearchNodes = 100000;

struct Edge {
    int a, b;
    int64_t cost;
};

}  // namespace

std::vector<std::vector<int>> nearest_lists(const Problem& problem, const KdTree* kd, int k) {
    int n = problem.dimension();
    k = std::min(k, n - 1);
    std::vector<std::vector<int>> lists(n);
    if (k <= 0) return lists;
    if (kd != nullptr) {
        for (int i = 0; i < n; ++i) kd->nearest(i, k, lists[i]);
        return lists;
    }
    std::vector<std::pair<int64_t, int>> row;
    for (int i = 0; i < n; ++i) {
        row.clear();
        for (int j = 0; j < n; ++j) {
            if (j != i) row.emplace_back(problem.cost(i, j), j);
        }
        std::partial_sort(row.begin(), row.begin() + k, row.end());
        for (int r = 0; r < k; ++r) lists[i].push_back(row[r].second);
    }
    return lists;
}

std::vector<std::vector<int>> popmusic_edges(const Problem& problem, const KdTree* kd,
                                             int solutions, uint64_t seed) {
    int n = problem.dimension();
    std::vector<std::vector<int>> near = nearest_lists(problem, kd, kNeighbours);
    std::vector<Edge> edges;
    for (int i = 0; i < n; ++i) {
        for (int j : near[i]) {
            if (i < j || std::find(near[j].begin(), near[j].end(), i) == near[j].end()) {
                edges.push_back({std::min(i, j), std::max(i, j), problem.cost(i, j)});
            }
        }
    }
    std::vector<std::vector<int>> pools(n);
    const auto add_edges = [&](const std::vector<int>& tour) {
        for (size_t k = 0; k < tour.size(); ++k) {
            int a = tour[k], b = tour[(k + 1) % tour.size()];
            if (a == b) continue;
            pools[a].push_back(b);
            pools[b].push_back(a);
        }
    };
    std::vector<std::vector<int>> pending;  // solutions that get the local search
    std::vector<std::pair<double, int>> keyed(edges.size());
    std::vector<int> degree(n);
    UnionFind fragments;
    std::vector<std::array<int, 2>> link(n);
    std::vector<char> placed(n);
    std::vector<int> starts, order;
    CandidateSet graph;
    graph.lists.resize(n);
    graph.dad.assign(n, -1);
    for (int i = 0; i < n; ++i) {
        for (int j : near[i]) graph.lists[i].push_back({j, 0});
    }
    MoveConfig moves;
    moves.first_move = MoveKind::ThreeOpt;
    moves.later_move = MoveKind::TwoOpt;
    moves.max_swaps = 0;
    moves.gain23 = false;
    moves.restricted_search = false;
    // The local search dominates the time on large instances: only the first
    // solutions get it (about 1e5 node visits' worth), none above the limit.
    const int local_searches =
        n > kLocalSearchLimit ? 0 : std::min(solutions, std::max(1, kLocalSearchNodes / n));
    quelmar::XorShift64Star rng(quelmar::splitmix64(seed ^ 0x706f706d75736963ULL));
    for (int s = 0; s < std::max(solutions, 1); ++s) {
        for (size_t e = 0; e < edges.size(); ++e) {
            double noise =
                s == 0 ? 1.0 : 1.0 + 0.3 * static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
            keyed[e] = {static_cast<double>(edges[e].cost) * noise, static_cast<int>(e)};
        }
        std::sort(keyed.begin(), keyed.end());
        std::fill(degree.begin(), degree.end(), 0);
        fragments.reset(n);
        for (int i = 0; i < n; ++i) link[i] = {-1, -1};
        for (const auto& [key, e] : keyed) {
            const Edge& edge = edges[e];
            if (degree[edge.a] >= 2 || degree[edge.b] >= 2) continue;
            if (!fragments.unite(edge.a, edge.b)) continue;
            link[edge.a][degree[edge.a]++] = edge.b;
            link[edge.b][degree[edge.b]++] = edge.a;
        }
        // Fragments are paths: walk each from one end, in random order.
        starts.clear();
        for (int i = 0; i < n; ++i) {
            if (degree[i] <= 1) starts.push_back(i);
        }
        for (size_t k = starts.size(); k > 1; --k) {
            std::swap(starts[k - 1], starts[rng.next_below(k)]);
        }
        std::fill(placed.begin(), placed.end(), 0);
        order.clear();
        for (int start : starts) {
            if (placed[start]) continue;
            int prev = -1, v = start;
            while (v >= 0 && !placed[v]) {
                placed[v] = 1;
                order.push_back(v);
                int next = link[v][0] == prev ? link[v][1] : link[v][0];
                prev = v;
                v = next;
            }
        }
        if (s < local_searches && static_cast<int>(order.size()) == n && n >= 5) {
            pending.push_back(order);  // searched below, on two threads
        } else {
            add_edges(order);
        }
    }
    // The searches are independent and the pools a union, so their order
    // does not matter.
    for_each_index(pending.size(), 2, [&](size_t t, int) {
        improve_tour(problem, graph, pending[t], moves, Deadline::never());
    });
    for (const std::vector<int>& tour : pending) add_edges(tour);
    for (int i = 0; i < n; ++i) {
        auto& pool = pools[i];
        std::sort(pool.begin(), pool.end());
        pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
        if (pool.empty()) pool = near[i];
    }
    return pools;
}

}  // namespace lk
