// Held-Karp lower bound by subgradient optimisation.
// References: Held & Karp, "The traveling-salesman problem and minimum spanning
// trees" I and II (1970, 1971); Helsgaun, "An effective implementation of the
// Lin-Kernighan traveling salesman heuristic" (EJOR 2000), section 4.1, for the
// step-size and period schedule.
// Each iteration is one Prim run with an indexed binary heap over the sparse
// graph, O(m log n); the number of iterations is about twice the initial period.
#include "lin_kernighan/ascent.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lin_kernighan/error.h"
#include "lin_kernighan/union_find.h"
#include "util/checked.h"

namespace lk {
namespace {

constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
// A replay of the ascent's schedule must raise the bound by more than this
// fraction to go on.
constexpr double kMinRoundGain = 1e-4;
constexpr int64_t kReplayPeriod = 100;
// The schedule ends once its step falls this far below the initial phase's.
constexpr int64_t kMinStepRatio = 1024;

// Indexed binary min-heap of (key, node) entries; keys live in the entries so
// sifting compares contiguous memory.
class NodeHeap {
 public:
    explicit NodeHeap(int n) : pos_(n, -1) { heap_.reserve(n); }
    bool empty() const { return heap_.empty(); }
    void push_or_decrease(int v, int64_t key) {
        int p = pos_[v];
        if (p < 0) {
            p = static_cast<int>(heap_.size());
            heap_.push_back({key, v});
        }
        up(p, Entry{key, v});
    }
    // Removes the minimum; returns its node and key.
    int pop(int64_t& key) {
        Entry top = heap_.front();
        pos_[top.node] = -1;
        Entry last = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) down(0, last);
        key = top.key;
        return top.node;
    }

 private:
    struct Entry {
        int64_t key;
        int node;
    };
    void up(int p, Entry e) {
        while (p > 0) {
            int parent = (p - 1) / 2;
            if (heap_[parent].key <= e.key) break;
            heap_[p] = heap_[parent];
            pos_[heap_[p].node] = p;
            p = parent;
        }
        heap_[p] = e;
        pos_[e.node] = p;
    }
    void down(int p, Entry e) {
        int size = static_cast<int>(heap_.size());
        for (;;) {
            int c = 2 * p + 1;
            if (c >= size) break;
            if (c + 1 < size && heap_[c + 1].key < heap_[c].key) ++c;
            if (heap_[c].key >= e.key) break;
            heap_[p] = heap_[c];
            pos_[heap_[p].node] = p;
            p = c;
        }
        heap_[p] = e;
        pos_[e.node] = p;
    }
    std::vector<Entry> heap_;
    std::vector<int> pos_;
};

int64_t scaled(int64_t d, int64_t precision) {
    return quelmar::sat_i128_to_i64(static_cast<quelmar::i128>(d) * precision);
}

int64_t transformed(int64_t d_scaled, int64_t pa, int64_t pb) {
    return quelmar::sat_add_i64(quelmar::sat_add_i64(d_scaled, pa), pb);
}

// transformed(scaled(d, precision), pa, pb) without the 128-bit product when
// nothing overflows (the all-pairs loops' common case).
inline int64_t transformed_cost(int64_t d, int64_t precision, int64_t pa, int64_t pb) {
    int64_t s = 0, r = 0;
    if (__builtin_mul_overflow(d, precision, &s) || __builtin_add_overflow(s, pa, &r) ||
        __builtin_add_overflow(r, pb, &r)) {
        return transformed(scaled(d, precision), pa, pb);
    }
    return r;
}

}  // namespace

SparseGraph SparseGraph::from_lists(const Problem& problem,
                                    const std::vector<std::vector<int>>& lists) {
    int n = static_cast<int>(lists.size());
    std::vector<int> degree(n, 0);
    for (int i = 0; i < n; ++i) {
        for (int j : lists[i]) {
            if (j == i) continue;
            ++degree[i];
            ++degree[j];
        }
    }
    std::vector<std::vector<int>> sym(n);
    for (int i = 0; i < n; ++i) sym[i].reserve(degree[i]);
    for (int i = 0; i < n; ++i) {
        for (int j : lists[i]) {
            if (j == i) continue;
            sym[i].push_back(j);
            sym[j].push_back(i);
        }
    }
    SparseGraph g;
    g.offset.assign(n + 1, 0);
    for (int i = 0; i < n; ++i) {
        std::sort(sym[i].begin(), sym[i].end());
        sym[i].erase(std::unique(sym[i].begin(), sym[i].end()), sym[i].end());
        g.offset[i + 1] = g.offset[i] + static_cast<int>(sym[i].size());
    }
    g.to.reserve(g.offset[n]);
    g.cost.reserve(g.offset[n]);
    for (int i = 0; i < n; ++i) {
        for (int j : sym[i]) {
            g.to.push_back(j);
            g.cost.push_back(problem.cost(i, j));
        }
        std::vector<int>().swap(sym[i]);
    }
    return g;
}

SparseGraph SparseGraph::complete_graph(int n) {
    SparseGraph g;
    g.offset.assign(static_cast<size_t>(n) + 1, 0);
    g.complete = true;
    return g;
}

void connect_components(const Problem& problem, std::vector<std::vector<int>>& lists) {
    int n = static_cast<int>(lists.size());
    UnionFind uf(n);
    int components = n;
    for (int i = 0; i < n; ++i) {
        for (int j : lists[i]) {
            if (uf.unite(i, j)) --components;
        }
    }
    if (components <= 1) return;
    // Prim over the component graph: grow from component of node 0, each step
    // adding the cheapest edge from the grown part to any node outside it.
    std::vector<char> inside(n, 0);
    std::vector<int64_t> best(n, kInf);
    std::vector<int> via(n, -1);
    auto absorb = [&](int root) {
        for (int v = 0; v < n; ++v) {
            if (uf.find(v) != root) continue;
            inside[v] = 1;
        }
        for (int v = 0; v < n; ++v) {
            if (uf.find(v) != root) continue;
            for (int w = 0; w < n; ++w) {
                if (inside[w]) continue;
                int64_t c = problem.cost(v, w);
                if (c < best[w]) {
                    best[w] = c;
                    via[w] = v;
                }
            }
        }
    };
    absorb(uf.find(0));
    for (int step = 1; step < components; ++step) {
        int pick = -1;
        for (int w = 0; w < n; ++w) {
            if (!inside[w] && (pick < 0 || best[w] < best[pick])) pick = w;
        }
        lists[via[pick]].push_back(pick);
        absorb(uf.find(pick));
    }
}

namespace {

// The graph's edge costs times PRECISION, computed once per ascent.
std::vector<int64_t> scaled_costs(const SparseGraph& graph, int64_t precision) {
    std::vector<int64_t> out(graph.cost.size());
    for (size_t e = 0; e < out.size(); ++e) out[e] = scaled(graph.cost[e], precision);
    return out;
}

// The leaf whose second-cheapest edge is the longest becomes the special
// node; `second_edge(leaf, tree_neighbour, &to)` gives a leaf's cheapest edge
// other than its tree edge (-1 in `to` when it has none).
template <class SecondEdge>
void add_special_edge(OneTree& t, int64_t& length, SecondEdge second_edge) {
    const int n = static_cast<int>(t.dad.size());
    int64_t best_second = std::numeric_limits<int64_t>::min();
    for (int leaf = 0; leaf < n; ++leaf) {
        if (t.degree[leaf] != 1) continue;
        int second_to = -1;
        const int64_t second = second_edge(leaf, &second_to);
        if (second_to >= 0 && (t.special < 0 || second > best_second)) {
            best_second = second;
            t.special = leaf;
            t.special_to = second_to;
        }
    }
    if (t.special < 0) return;
    const int s = t.special;
    t.special_cost = best_second;
    if (t.dad[s] >= 0) {
        t.special_tree_cost = t.dad_cost[s];
    } else {
        for (int v = 0; v < n; ++v) {
            if (t.dad[v] == s) t.special_tree_cost = t.dad_cost[v];
        }
    }
    ++t.degree[s];
    ++t.degree[t.special_to];
    length = quelmar::sat_add_i64(length, best_second);
}

// The leaf's tree neighbour: its parent, or for the root its only child.
int tree_neighbour(const OneTree& t, int leaf) {
    if (t.dad[leaf] >= 0) return t.dad[leaf];
    const int n = static_cast<int>(t.dad.size());
    for (int v = 0; v < n; ++v)
        if (t.dad[v] == leaf) return v;
    return -1;
}

// Prim's step: u joins the tree under t.dad[u] (none for the root) at cost ku.
void attach(OneTree& t, int u, int64_t ku, int64_t& length) {
    t.order.push_back(u);
    if (t.dad[u] < 0) return;
    t.dad_cost[u] = ku;
    length = quelmar::sat_add_i64(length, ku);
    ++t.degree[u];
    ++t.degree[t.dad[u]];
}

OneTree blank_tree(int n) {
    OneTree t;
    t.dad.assign(n, -1);
    t.dad_cost.assign(n, 0);
    t.degree.assign(n, 0);
    t.order.reserve(n);
    return t;
}

// Minimum 1-tree over all pairs: Prim with a linear scan, O(n^2), for
// explicit matrices. A sparse graph of near neighbours cannot stand in for
// them: under penalties the minimum 1-tree uses edges outside it, and the
// ascent then drives pi (and its "bound") far off.
OneTree one_tree_dense(const Problem& problem, int64_t precision, const std::vector<int64_t>& pi) {
    const int n = problem.dimension();
    OneTree t = blank_tree(n);
    if (n == 0) return t;
    // The nodes not yet in the tree, with their keys and tree neighbours, in
    // compacted parallel arrays: the scan walks them in order.
    std::vector<int> left(n), left_dad(n, -1);
    std::vector<int64_t> left_key(n, kInf);
    for (int v = 0; v < n; ++v) left[v] = v;
    int remaining = n;
    int64_t length = 0;
    int pick = 0;  // index into `left`
    while (remaining > 0) {
        const int u = left[pick];
        const int64_t ku = left_key[pick];
        t.dad[u] = left_dad[pick];
        --remaining;
        left[pick] = left[remaining];
        left_key[pick] = left_key[remaining];
        left_dad[pick] = left_dad[remaining];
        attach(t, u, ku, length);
        const int64_t pu = pi[u];
        const int32_t* row = problem.matrix_row(u);
        pick = 0;
        int64_t best = kInf;
        for (int k = 0; k < remaining; ++k) {
            const int v = left[k];
            const int64_t d = row != nullptr ? row[v] : problem.cost(u, v);
            const int64_t c = transformed_cost(d, precision, pu, pi[v]);
            if (left_dad[k] < 0 || c < left_key[k]) {
                left_key[k] = c;
                left_dad[k] = u;
            }
            if (k == 0 || left_key[k] < best) {
                best = left_key[k];
                pick = k;
            }
        }
    }
    if (n < 3) {
        t.length = length;
        return t;
    }
    add_special_edge(t, length, [&](int leaf, int* to) {
        const int neighbour = tree_neighbour(t, leaf);
        const int32_t* row = problem.matrix_row(leaf);
        int64_t second = kInf;
        for (int v = 0; v < n; ++v) {
            if (v == leaf || v == neighbour) continue;
            const int64_t d = row != nullptr ? row[v] : problem.cost(leaf, v);
            const int64_t c = transformed_cost(d, precision, pi[leaf], pi[v]);
            if (*to < 0 || c < second) {
                second = c;
                *to = v;
            }
        }
        return second;
    });
    t.length = length;
    return t;
}

OneTree one_tree(const Problem& problem, const SparseGraph& graph,
                 const std::vector<int64_t>& scaled_cost, int64_t precision,
                 const std::vector<int64_t>& pi) {
    if (graph.complete) return one_tree_dense(problem, precision, pi);
    int n = graph.dimension();
    OneTree t = blank_tree(n);
    if (n == 0) return t;
    std::vector<int64_t> key(n, kInf);
    std::vector<char> done(n, 0), reached(n, 0);
    NodeHeap heap(n);
    heap.push_or_decrease(0, 0);
    int64_t length = 0;
    while (!heap.empty()) {
        int64_t ku = 0;
        int u = heap.pop(ku);
        done[u] = 1;
        attach(t, u, ku, length);
        int64_t pu = pi[u];
        for (int e = graph.offset[u]; e < graph.offset[u + 1]; ++e) {
            int v = graph.to[e];
            if (done[v]) continue;
            int64_t c = transformed(scaled_cost[e], pu, pi[v]);
            // `reached` keeps saturated costs (equal to the key's initial value) usable.
            if (!reached[v] || c < key[v]) {
                reached[v] = 1;
                key[v] = c;
                t.dad[v] = u;
                heap.push_or_decrease(v, c);
            }
        }
    }
    if (static_cast<int>(t.order.size()) != n) {
        throw Error("internal error: the ascent graph is not connected");
    }
    if (n < 3) {
        t.length = length;
        return t;
    }
    add_special_edge(t, length, [&](int leaf, int* to) {
        const int neighbour = tree_neighbour(t, leaf);
        int64_t second = kInf;
        for (int e = graph.offset[leaf]; e < graph.offset[leaf + 1]; ++e) {
            const int v = graph.to[e];
            if (v == neighbour) continue;
            const int64_t c = transformed(scaled_cost[e], pi[leaf], pi[v]);
            if (*to < 0 || c < second || (c == second && v < *to)) {
                second = c;
                *to = v;
            }
        }
        return second;
    });
    if (t.special < 0) {
        // No leaf has a second edge in the sparse graph: take the first leaf and
        // scan all nodes for its cheapest non-tree edge.
        for (int leaf = 0; leaf < n; ++leaf) {
            if (t.degree[leaf] != 1) continue;
            add_special_edge(t, length, [&](int l, int* to) {
                if (l != leaf) return kInf;
                int64_t second = kInf;
                for (int v = 0; v < n; ++v) {
                    if (v == l || t.dad[v] == l || t.dad[l] == v) continue;
                    const int64_t c =
                        transformed(scaled(problem.cost(l, v), precision), pi[l], pi[v]);
                    if (*to < 0 || c < second) {
                        second = c;
                        *to = v;
                    }
                }
                return second;
            });
            break;
        }
    }
    t.length = length;
    return t;
}

}  // namespace

OneTree minimum_one_tree(const Problem& problem, const SparseGraph& graph, int64_t precision,
                         const std::vector<int64_t>& pi) {
    return one_tree(problem, graph, scaled_costs(graph, precision), precision, pi);
}

OneTree rename_nodes(const OneTree& tree, const std::vector<int>& old_of) {
    int n = static_cast<int>(old_of.size());
    OneTree out;
    out.dad.assign(n, -1);
    out.dad_cost.assign(n, 0);
    out.degree.assign(n, 0);
    out.order.resize(tree.order.size());
    for (int k = 0; k < n; ++k) {
        int v = old_of[k];
        out.dad[v] = tree.dad[k] < 0 ? -1 : old_of[tree.dad[k]];
        out.dad_cost[v] = tree.dad_cost[k];
        out.degree[v] = tree.degree[k];
    }
    for (size_t t = 0; t < tree.order.size(); ++t) out.order[t] = old_of[tree.order[t]];
    out.special = tree.special < 0 ? -1 : old_of[tree.special];
    out.special_to = tree.special_to < 0 ? -1 : old_of[tree.special_to];
    out.special_cost = tree.special_cost;
    out.special_tree_cost = tree.special_tree_cost;
    out.length = tree.length;
    return out;
}

AscentResult subgradient_ascent(const Problem& problem, const SparseGraph& graph, int64_t precision,
                                int64_t initial_period, int64_t max_iterations,
                                const Deadline& deadline) {
    int n = graph.dimension();
    AscentResult result;
    std::vector<int64_t> pi(n, 0);
    auto bound_of = [&](const OneTree& t) {
        quelmar::i128 w = t.length;
        for (int64_t p : pi) w -= 2 * static_cast<quelmar::i128>(p);
        return quelmar::sat_i128_to_i64(w);
    };
    const std::vector<int64_t> scaled_cost = scaled_costs(graph, precision);
    OneTree tree = one_tree(problem, graph, scaled_cost, precision, pi);
    result.pi = pi;
    result.bound = bound_of(tree);
    std::vector<int> v(n), v_prev(n);
    auto subgradient = [&](const OneTree& t) {
        int64_t norm = 0;
        for (int i = 0; i < n; ++i) {
            v[i] = t.degree[i] - 2;
            norm += static_cast<int64_t>(v[i]) * v[i];
        }
        return norm;
    };
    int64_t norm = subgradient(tree);
    if (n < 3 || norm == 0) {
        result.tree = std::move(tree);
        result.is_tour = n >= 3;
        return result;
    }
    v_prev = v;
    const int64_t first_period =
        initial_period > 0 ? initial_period : std::max<int64_t>(n / 2, 100);
    int64_t period = first_period;
    int64_t step = 1;
    int64_t scale_step = 1;  // the step the initial phase settled on
    // Steps this far below the settled one no longer move the bound in any way
    // that matters, wherever the costs' scale puts them; without this floor the
    // costs of a scaled problem keep tiny steps creeping up the bound, each
    // period ending on an improvement and doubling (fnl4461 x1000: 8,248
    // iterations for the last 0.003% of the bound, against 340 unscaled).
    int64_t min_step = 1;
    bool initial_phase = true;
    int64_t iterations = 0;
    bool stop = false;
    auto gained = [&](int64_t since) {
        return static_cast<double>(result.bound) - static_cast<double>(since) >
               kMinRoundGain * std::abs(static_cast<double>(result.bound));
    };
    // Rounds: the schedule ends when its step or period reaches zero, often
    // well short of the bound on instances with a wide cost range (pr152 from
    // a first period of 100: 93.8% of the optimum; 98.9% when the schedule is
    // replayed from the best penalties). Replays run while they pay, with a
    // first period of at most kReplayPeriod so that on a converged instance
    // the one that finds nothing costs little.
    for (;;) {
        const int64_t round_bound = result.bound;
        for (; !stop && step >= min_step && period > 0; period /= 2, step /= 2) {
            for (int64_t p = 1; !stop && step >= min_step && p <= period; ++p) {
                for (int i = 0; i < n; ++i) {
                    if (v[i] == 0 && v_prev[i] == 0) continue;
                    double delta = static_cast<double>(step) * (0.7 * v[i] + 0.3 * v_prev[i]);
                    pi[i] = quelmar::sat_add_i64(pi[i], static_cast<int64_t>(std::llround(delta)));
                }
                v_prev = v;
                tree = one_tree(problem, graph, scaled_cost, precision, pi);
                ++iterations;
                int64_t w = bound_of(tree);
                norm = subgradient(tree);
                if (norm == 0) {
                    result.pi = pi;
                    result.bound = w;
                    result.is_tour = true;
                    stop = true;
                    break;
                }
                if (w > result.bound) {
                    result.bound = w;
                    result.pi = pi;
                    if (initial_phase && step < (int64_t{1} << 40)) step *= 2;
                    if (p == period) period *= 2;
                } else if (initial_phase && p > period / 2) {
                    initial_phase = false;
                    p = 0;
                    step = (3 * step) / 4;
                    scale_step = std::max<int64_t>(1, step);
                    min_step = std::max<int64_t>(1, scale_step / kMinStepRatio);
                }
                if ((max_iterations > 0 && iterations >= max_iterations) ||
                    ((iterations & 7) == 0 && deadline.expired())) {
                    stop = true;
                }
            }
        }
        if (stop || !gained(round_bound)) break;
        pi = result.pi;
        tree = one_tree(problem, graph, scaled_cost, precision, pi);
        ++iterations;
        subgradient(tree);
        v_prev = v;
        period = std::min(first_period, kReplayPeriod);
        step = scale_step;
    }
    result.iterations = iterations;
    if (!result.is_tour || pi != result.pi) {
        result.tree = one_tree(problem, graph, scaled_cost, precision, result.pi);
        int64_t check = subgradient(result.tree);
        result.is_tour = check == 0;
    } else {
        result.tree = std::move(tree);
    }
    return result;
}

}  // namespace lk
