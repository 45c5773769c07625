// The local-search engine behind improve_tour and find_tour: one tour held in
// an ArrayTour, the candidate lists with cached costs, the queue of active
// nodes (don't-look bits), a journal of applied 2-opt moves for undoing a
// failed trial, and the Lin-Kernighan search with sequential k-opt basic moves.
//
// Invariants between public calls: cost() is the exact cost of the tour in
// original units and hash() the XOR of its edge hashes; journal entries, undone
// in reverse order, restore earlier tours exactly (cost and hash included).
// One engine is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lin_kernighan/candidates.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/search.h"
#include "lin_kernighan/tour_array.h"
#include "lin_kernighan/tour_two_level.h"
#include "util/checked.h"

namespace lk {

// Order-independent hash of one undirected edge.
uint64_t edge_hash(int a, int b);

// Local optima already met: their hash and cost.
class TourHashSet {
 public:
    bool contains(uint64_t hash, int64_t cost) const { return set_.count(key(hash, cost)) != 0; }
    // True when the tour was new.
    bool insert(uint64_t hash, int64_t cost) { return set_.insert(key(hash, cost)).second; }
    void clear() { set_.clear(); }
    size_t size() const { return set_.size(); }

 private:
    static uint64_t key(uint64_t hash, int64_t cost) {
        return hash ^ (static_cast<uint64_t>(cost) * 0x9E3779B97F4A7C15ULL);
    }
    std::unordered_set<uint64_t> set_;
};

// `Tour` is ArrayTour or TwoLevelTour: next, prev, between, ordinal,
// move_2opt and order_from.
template <class Tour>
class BasicLocalSearch {
 public:
    static constexpr int kMaxEdges = 7;  // removed edges of a patched 5-opt move

    BasicLocalSearch(const Problem& problem, const CandidateSet& candidates,
                     const CostTransform& transform = {});

    int size() const { return n_; }
    // Loads a permutation of 0..n-1 (checked by the caller); clears the
    // journal and the active queue.
    void load(std::span<const int> order);
    int64_t cost() const { return cost_; }
    uint64_t hash() const { return hash_; }
    const Tour& tour() const { return tour_; }
    const Problem& problem() const { return problem_; }

    void activate(int node);
    void activate_all();

    // Applies basic moves from the active nodes until none is left, the
    // deadline passes, or (with `visited`) the tour becomes a known local
    // optimum. Returns the cost.
    int64_t optimise(const MoveConfig& config, const Deadline& deadline,
                     const TourHashSet* visited = nullptr);

    // Moves applied since the engine was made.
    const MoveCounts& move_counts() const { return counts_; }
    // Non-sequential (patched) moves applied so far.
    uint64_t patched_moves() const { return counts_.patched; }

    // Journal of applied moves.
    size_t journal_mark() const { return journal_.size(); }
    // Undoes the moves after `mark` (cost and hash come back with them).
    void undo_to(size_t mark);
    void clear_journal() { journal_.clear(); }

    // A double bridge on the edges leaving a, b, c, d (distinct nodes, in any
    // order): with S0..S3 the paths between them in tour order, S0 S1 S2 S3
    // becomes S0 S3 S2 S1. The endpoints become active.
    void double_bridge(int a, int b, int c, int d);

    // Candidates of a node (flattened, with cached costs).
    std::span<const int> neighbours(int a) const {
        return {cand_to_.data() + cand_begin_[a], cand_to_.data() + cand_begin_[a + 1]};
    }

 private:
    struct ChainMark {
        uint32_t stamp = 0;
        int added[2] = {-1, -1};
        int removed[2] = {-1, -1};
    };

    // The search's edge cost: d(a, b) * PRECISION + pi(a) + pi(b) with a
    // transform, d(a, b) without; a closed move changes the tour by the same
    // amount (times PRECISION) either way. Through a direct-mapped cache (the
    // distance formula's hypot dominates the search otherwise).
    // Saturating: absurd weights or pi values cannot wrap around (the tour's
    // own cost is always kept exactly, in original units).
    int64_t transformed(int a, int b) const {
        int64_t d = problem_.cost(a, b);
        if (pi_ == nullptr) return d;
        return quelmar::sat_i128_to_i64(static_cast<quelmar::i128>(d) * precision_ + pi_[a] +
                                        pi_[b]);
    }
    int64_t c(int a, int b) const {
        if (cache_mask_ == 0) return transformed(a, b);
        if (a > b) std::swap(a, b);
        CacheEntry& e = cache_[(static_cast<uint64_t>(a) * 0x9E3779B1u + static_cast<uint64_t>(b)) &
                               cache_mask_];
        if (e.a != a || e.b != b) {
            e.a = a;
            e.b = b;
            e.cost = transformed(a, b);
        }
        return e.cost;
    }
    void move_2opt(int a, int b, int c, int d);
    // Search cost of the tour edge (a, b), b a tour neighbour of a.
    int64_t tour_edge(int a, int b) const {
        return link_[2 * static_cast<size_t>(a)] == b ? link_cost_[2 * static_cast<size_t>(a)]
                                                      : link_cost_[2 * static_cast<size_t>(a) + 1];
    }
    void relink(int a, int from, int to, int64_t cost);
    int pop_active();

    // Sequential search from t1 over the edge (t1, t2); applies an improving
    // chain and returns its gain, or restores the tour and returns 0.
    int64_t improve_from(int t1, int t2, const MoveConfig& config, const Deadline& deadline);
    int64_t search_level(int i, int64_t gain);
    // The segments a move of m removed edges cuts the tour into, in tour
    // order, as indices into the move's end nodes.
    struct Segments {
        int start[kMaxEdges];          // end index where segment q starts
        int end[kMaxEdges];            // end index where segment q ends
        int seg_of[2 * kMaxEdges];     // segment of each end index
        bool is_start[2 * kMaxEdges];  // whether the end index starts its segment
    };
    // Both give the same tour, but the array's orientation, which steers later
    // searches, may differ: sequential moves and kicks take the fewest
    // reversals (tabulated), patched moves sort one segment at a time.
    enum class Reversals { Fewest, Sorted };

    // `partner(index)`: the end index an added edge joins `index` to. The
    // arrangement lists the segments in their new order as signed 1-based labels.
    template <class Partner>
    bool analyse_segments(int m, const int* ends, Partner partner, Segments& out,
                          int* arrangement) const;
    static int label_cycles(int m, const int* partner, const Segments& segments, int* cycle);
    static void segment_nodes(int m, const int* ends, const Segments& segments, int* start,
                              int* end);
    // Whether the sequential move t_[0..2k-1] closes into one tour.
    bool closes(int k, Segments& out, int* arrangement = nullptr) const;
    void apply_segments(int m, const int* start, const int* end, const int* arrangement,
                        Reversals order);
    void apply_sequence(int k);
    int64_t patch_two_cycles(int k, int64_t close_gain);
    bool two_opt_pass(bool insert_nodes);
    bool insert_node(int v);
    void forget_popped();
    bool chain_added(int a, int b) const;
    bool chain_removed(int a, int b) const;
    void mark_chain(int a, int b, bool added);

    struct CacheEntry {
        int a = -1, b = -1;
        int64_t cost = 0;
    };

    const Problem& problem_;
    int n_ = 0;
    const int64_t* pi_ = nullptr;
    int64_t precision_ = 1;
    mutable std::vector<CacheEntry> cache_;
    uint64_t cache_mask_ = 0;
    std::vector<int> cand_begin_;
    std::vector<int> cand_to_;
    std::vector<int64_t> cand_cost_;
    std::vector<int> dad_;

    Tour tour_;
    // The two tour neighbours of each node and the search costs of those
    // edges, kept by every move: most edges the search prices are tour edges.
    std::vector<int> link_;
    std::vector<int64_t> link_cost_;
    int first_node_ = 0;
    int64_t cost_ = 0;
    uint64_t hash_ = 0;

    std::vector<int> queue_;  // circular FIFO of active nodes
    size_t queue_head_ = 0, queue_size_ = 0;
    std::vector<uint8_t> active_;

    std::vector<std::array<int, 4>> journal_;
    bool journaling_ = true;

    // Current search.
    int k_max_ = 5;
    int breadth_ = 0;
    int t_[12] = {};
    int best_t_[12] = {};
    int best_k_ = 0;
    int64_t best_gain_ = 0;
    bool want_best_ = false;
    bool patching_ = false;
    MoveCounts counts_;
    std::vector<ChainMark> chain_;
    uint32_t chain_stamp_ = 0;
    std::vector<int> touched_;
    // Nodes searched since the last 2-opt pass.
    std::vector<int> popped_;
    std::vector<uint8_t> in_popped_;
};

// The array's O(n) reversals lose to the two-level list's O(sqrt(n)) ones
// only on very large tours: measured on random uniform instances, one trial
// with the array takes 4.1 s at 100k nodes (two-level 5.3 s) and 15.8 s at
// 200k (two-level 17.9 s before its nodes were packed), since next() is
// cheaper in the array and LK reversals are mostly short. Kicked trials agree
// (bench/lk_tour_bench): 5 s of polish gain about as much with either form
// at 10k-20k nodes, uniform, clustered and TSPLIB, and 1.1-2.2 times as much
// with the array from 33k to 100k; whole 60 s solves of 100k uniform and
// clustered points end cheaper with it, and in time (with the two-level list
// they overran by a quarter).
using LocalSearch = BasicLocalSearch<ArrayTour>;
using LargeLocalSearch = BasicLocalSearch<TwoLevelTour>;
inline constexpr int kTwoLevelFrom = 1000000;  // nodes

}  // namespace lk
