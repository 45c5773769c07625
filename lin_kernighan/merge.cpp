// Partition crossover of two tours.
//
// Idea (Whitley, Hains & Howe 2009/2010, GPX; the iterative partial
// transcription of Möbius et al. 1999 asks the same question of subchains):
// take the union of both tours' edges and drop the edges they share. The
// connected components of what remains are the places where the tours
// differ. Walking the cheaper tour A, note the sequence of components it
// passes through (stretches of shared edges between them count for nothing).
// A contiguous window of that cyclic sequence that holds every visit of each
// of its components is a region both tours enter and leave exactly once, over
// the same two shared edges, so either tour's path through the region can be
// taken independently of the others. Scanning the sequence left to right cuts
// it into the smallest such windows; a window of one component is a classic
// GPX partition, a window of several is a fused one (GPX2's fusion). Each
// window takes the cheaper parent's inner edges, so the child is never
// costlier than either parent, and strictly cheaper when some window favours
// the other parent.
//
// Complexity: O(n) time and memory, plus the union-find.
#include "lin_kernighan/merge.h"

#include <algorithm>
#include <numeric>

#include "lin_kernighan/error.h"
#include "lin_kernighan/tour_check.h"
#include "lin_kernighan/union_find.h"

namespace lk {

namespace {

void check_tour(const std::vector<int>& t, int n) {
    switch (tour_fault(t, n)) {
        case TourFault::None:
            return;
        case TourFault::WrongLength:
            throw Error("merge: tour of the wrong length");
        case TourFault::NotPermutation:
            throw Error("merge: tour is not a permutation");
    }
}

}  // namespace

std::vector<int> merge_tours(const Problem& problem, const std::vector<int>& a,
                             const std::vector<int>& b, int64_t* cost_out) {
    const int n = problem.dimension();
    check_tour(a, n);
    check_tour(b, n);
    const int64_t cost_a = tour_cost(problem, a), cost_b = tour_cost(problem, b);
    const bool a_better = cost_a <= cost_b;
    const std::vector<int>& ta = a_better ? a : b;  // the cheaper parent
    const std::vector<int>& tb = a_better ? b : a;
    const int64_t best_cost = std::min(cost_a, cost_b);
    auto finish = [&](std::vector<int> child, int64_t cost) {
        if (cost_out != nullptr) *cost_out = cost;
        return child;
    };
    if (n < 4) return finish(ta, best_cost);

    // Neighbours in each tour.
    std::vector<int> na(2 * static_cast<size_t>(n)), nb(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        int u = ta[i], v = ta[i + 1 == n ? 0 : i + 1];
        na[2 * u] = v;
        na[2 * v + 1] = u;
        u = tb[i];
        v = tb[i + 1 == n ? 0 : i + 1];
        nb[2 * u] = v;
        nb[2 * v + 1] = u;
    }
    auto in_b = [&](int u, int v) { return nb[2 * u] == v || nb[2 * u + 1] == v; };
    auto in_a = [&](int u, int v) { return na[2 * u] == v || na[2 * u + 1] == v; };

    // Components of the edges the tours do not share.
    UnionFind components(n);
    std::vector<uint8_t> differs(static_cast<size_t>(n), 0);
    for (int u = 0; u < n; ++u) {
        for (int s = 0; s < 2; ++s) {
            int v = na[2 * u + s];
            if (!in_b(u, v)) {
                differs[u] = differs[v] = 1;
                components.unite(u, v);
            }
            v = nb[2 * u + s];
            if (!in_a(u, v)) {
                differs[u] = differs[v] = 1;
                components.unite(u, v);
            }
        }
    }
    std::vector<int> comp(static_cast<size_t>(n), -1);
    for (int u = 0; u < n; ++u)
        if (differs[u]) comp[u] = components.find(u);

    // Start the walk of A where it enters a component.
    int start = -1;
    for (int i = 0; i < n && start < 0; ++i) {
        int u = ta[i], prev = ta[i == 0 ? n - 1 : i - 1];
        if (comp[u] >= 0 && comp[prev] != comp[u]) start = i;
    }
    if (start < 0) return finish(ta, best_cost);  // identical tours, or one region

    // The cyclic sequence of components A visits.
    std::vector<int> visits;
    for (int step = 0; step < n; ++step) {
        int u = ta[(start + step) % n];
        if (comp[u] >= 0 && (visits.empty() || visits.back() != comp[u])) visits.push_back(comp[u]);
    }
    while (visits.size() > 1 && visits.back() == visits.front()) visits.pop_back();

    // Cut it into the smallest windows that hold all visits of their
    // components. Where the cyclic sequence is cut matters (a window may wrap
    // around the cut); a few cuts are tried and the one with most windows kept.
    const int m = static_cast<int>(visits.size());
    std::vector<int> last(static_cast<size_t>(n), -1);
    std::vector<int> window(static_cast<size_t>(n), -1);  // by component root
    std::vector<int> best_window;
    int windows = 0;
    const int cuts = std::min(m, 64);
    for (int c = 0; c < cuts; ++c) {
        const int offset = static_cast<int>(static_cast<int64_t>(c) * m / cuts);
        for (int i = 0; i < m; ++i) last[visits[(offset + i) % m]] = i;
        int count = 0;
        for (int i = 0; i < m;) {
            int end = last[visits[(offset + i) % m]];
            int j = i;
            for (; j <= end; ++j) {
                end = std::max(end, last[visits[(offset + j) % m]]);
                window[visits[(offset + j) % m]] = count;
            }
            ++count;
            i = j;
        }
        if (count > windows) {
            windows = count;
            best_window = window;
        }
    }
    window = std::move(best_window);
    if (windows <= 1) return finish(ta, best_cost);

    // Inner cost of each parent in each window: its edges that the other
    // tour lacks (shared edges cost both the same).
    std::vector<int64_t> inner_a(static_cast<size_t>(windows), 0),
        inner_b(static_cast<size_t>(windows), 0);
    for (int u = 0; u < n; ++u) {
        if (comp[u] < 0) continue;
        int w = window[comp[u]];
        int v = na[2 * u];
        if (!in_b(u, v)) inner_a[w] += problem.cost(u, v);
        v = nb[2 * u];
        if (!in_a(u, v)) inner_b[w] += problem.cost(u, v);
    }
    std::vector<uint8_t> take_b(static_cast<size_t>(windows), 0);
    int64_t gain = 0;
    for (int w = 0; w < windows; ++w) {
        if (inner_b[w] < inner_a[w]) {
            take_b[w] = 1;
            gain += inner_a[w] - inner_b[w];
        }
    }
    if (gain == 0) return finish(ta, best_cost);

    // The child: B's edges at the nodes of the windows that take B, A's elsewhere.
    auto neighbours = [&](int u) -> const int* {
        bool use_b = comp[u] >= 0 && take_b[window[comp[u]]];
        return use_b ? &nb[2 * u] : &na[2 * u];
    };
    std::vector<int> child;
    child.reserve(static_cast<size_t>(n));
    int prev = -1, cur = ta[0];
    for (int step = 0; step < n; ++step) {
        child.push_back(cur);
        const int* nbr = neighbours(cur);
        int next = nbr[0] != prev ? nbr[0] : nbr[1];
        prev = cur;
        cur = next;
    }
    int64_t child_cost = tour_cost(problem, child);
    std::vector<uint8_t> seen(static_cast<size_t>(n), 0);
    for (int v : child) {
        if (seen[v]) return finish(ta, best_cost);  // a safety net; the windows rule it out
        seen[v] = 1;
    }
    if (cur != ta[0] || child_cost > best_cost) return finish(ta, best_cost);
    return finish(std::move(child), child_cost);
}

}  // namespace lk
