// The tour as a two-level doubly linked list (Fredman, Johnson, McGeoch &
// Ostheimer 1995): the cycle is cut into about sqrt(n) segments, each a list
// of nodes with consecutive sequence numbers and a reversal bit; the segments
// form a cyclic list with ranks. A path reversal splits the segments at its
// two ends and then reverses whole segments (relinking them and flipping
// their bits), so it costs O(sqrt(n)) instead of the array's O(n). The
// structure is rebuilt from the tour order when splits have doubled the
// number of segments, which keeps the amortised cost at O(sqrt(n)).
//
// Same interface as ArrayTour for next/prev/between/move_2opt/order_from;
// `ordinal` orders the nodes along the tour from an arbitrary origin.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace lk {

class TwoLevelTour {
 public:
    TwoLevelTour() = default;
    explicit TwoLevelTour(std::span<const int> order) { load(order); }

    void load(std::span<const int> order) {
        n_ = static_cast<int>(order.size());
        node_.assign(order.size(), Node{});
        group_ = std::max(8, static_cast<int>(std::sqrt(static_cast<double>(n_))));
        build(order);
    }

    int size() const { return n_; }

    int next(int a) const {
        const Segment& s = segs_[node_[a].seg];
        if (!s.rev) return a == s.last ? head(s.next) : node_[a].nxt;
        return a == s.first ? head(s.next) : node_[a].prv;
    }
    int prev(int a) const {
        const Segment& s = segs_[node_[a].seg];
        if (!s.rev) return a == s.first ? tail(s.prev) : node_[a].prv;
        return a == s.last ? tail(s.prev) : node_[a].nxt;
    }
    // Position along the tour from an arbitrary origin (only the order counts).
    int64_t ordinal(int a) const {
        const Segment& s = segs_[node_[a].seg];
        const int64_t within =
            s.rev ? (int64_t{1} << 31) - node_[a].seq : node_[a].seq + (int64_t{1} << 31);
        return static_cast<int64_t>(s.rank) * (int64_t{1} << 33) + within;
    }
    bool between(int a, int b, int c) const {
        int64_t pa = ordinal(a), pb = ordinal(b), pc = ordinal(c);
        if (pa <= pc) return pa <= pb && pb <= pc;
        return pb >= pa || pb <= pc;
    }

    // Reverses the forward path from b to c (or its complement, whichever has
    // fewer segments; the cycle is the same).
    void reverse_path(int b, int c) {
        if (b == c || next(c) == b) return;
        split_before(b);
        split_before(next(c));
        const int sb = node_[b].seg, sc = node_[c].seg;
        const int count = static_cast<int>(segs_.size());
        const int m = (segs_[sc].rank - segs_[sb].rank + count) % count + 1;
        if (2 * m > count)
            reverse_segments(segs_[sc].next, segs_[sb].prev);
        else
            reverse_segments(sb, sc);
        if (static_cast<int>(segs_.size()) > 2 * base_segments_ + 2) rebuild();
    }

    // The 2-opt move on edges {a,b} and {c,d}, b after a exactly when d after c:
    // they become {a,c} and {b,d}. Its inverse is move_2opt(a, c, b, d).
    void move_2opt(int a, int b, int c, int d) {
        (void)d;
        if (next(a) == b)
            reverse_path(b, c);
        else
            reverse_path(c, b);
    }

    std::vector<int> order_from(int first) const {
        std::vector<int> out;
        out.reserve(static_cast<size_t>(n_));
        int v = first;
        for (int k = 0; k < n_; ++k) {
            out.push_back(v);
            v = next(v);
        }
        return out;
    }

 private:
    struct Segment {
        bool rev = false;
        int first = -1, last = -1;  // raw ends: seq increases from first to last
        int next = -1, prev = -1;   // neighbouring segments in tour order
        int rank = 0;
    };

    int head(int s) const { return segs_[s].rev ? segs_[s].last : segs_[s].first; }
    int tail(int s) const { return segs_[s].rev ? segs_[s].first : segs_[s].last; }

    void build(std::span<const int> order) {
        segs_.clear();
        const int count = n_ == 0 ? 0 : (n_ + group_ - 1) / group_;
        segs_.resize(static_cast<size_t>(count));
        for (int s = 0; s < count; ++s) {
            const int lo = s * group_, hi = std::min(n_, lo + group_) - 1;
            Segment& seg = segs_[s];
            seg.rev = false;
            seg.first = order[lo];
            seg.last = order[hi];
            seg.next = s + 1 == count ? 0 : s + 1;
            seg.prev = s == 0 ? count - 1 : s - 1;
            seg.rank = s;
            for (int i = lo; i <= hi; ++i) {
                const int v = order[i];
                node_[v].seg = s;
                node_[v].seq = i - lo;
                node_[v].nxt = i < hi ? order[i + 1] : -1;
                node_[v].prv = i > lo ? order[i - 1] : -1;
            }
        }
        base_segments_ = count;
    }

    void rebuild() {
        std::vector<int> order = order_from(head(0));
        build(order);
    }

    void renumber_from(int s0) {
        int rank = 0, s = s0;
        do {
            segs_[s].rank = rank++;
            s = segs_[s].next;
        } while (s != s0);
    }

    // Makes x the first node of its segment in tour order by cutting the
    // segment in two; the smaller part becomes the new segment.
    void split_before(int x) {
        const int s = node_[x].seg;
        if (head(s) == x) return;
        Segment& old = segs_[s];
        // Raw ranges: the tour part before x and the part from x.
        int before_first, before_last, from_first, from_last;
        if (!old.rev) {
            before_first = old.first;
            before_last = node_[x].prv;
            from_first = x;
            from_last = old.last;
        } else {
            // Tour order runs against the raw order: the part from x is raw first..x.
            from_first = old.first;
            from_last = x;
            before_first = node_[x].nxt;
            before_last = old.last;
        }
        const int before_size = node_[before_last].seq - node_[before_first].seq + 1;
        const int from_size = node_[from_last].seq - node_[from_first].seq + 1;
        const int t = static_cast<int>(segs_.size());
        segs_.push_back(Segment{});
        Segment& fresh = segs_[t];
        Segment& kept = segs_[s];
        fresh.rev = kept.rev;
        // Unlink the two raw parts.
        const int raw_left_last = kept.rev ? from_last : before_last;
        const int raw_right_first = kept.rev ? before_first : from_first;
        node_[raw_left_last].nxt = -1;
        node_[raw_right_first].prv = -1;
        const bool move_from = from_size <= before_size;
        const int moved_first = move_from ? from_first : before_first;
        const int moved_last = move_from ? from_last : before_last;
        fresh.first = moved_first;
        fresh.last = moved_last;
        if (move_from) {
            kept.first = before_first;
            kept.last = before_last;
        } else {
            kept.first = from_first;
            kept.last = from_last;
        }
        for (int v = moved_first;; v = node_[v].nxt) {
            node_[v].seg = t;
            if (v == moved_last) break;
        }
        // The fresh segment follows the kept one in tour order when it holds
        // the part from x, and precedes it otherwise.
        if (move_from) {
            fresh.prev = s;
            fresh.next = kept.next;
            segs_[kept.next].prev = t;
            kept.next = t;
        } else {
            fresh.next = s;
            fresh.prev = kept.prev;
            segs_[kept.prev].next = t;
            kept.prev = t;
        }
        renumber_from(t);
    }

    // Reverses the tour path made of the whole segments s1 .. s2 (following
    // `next`), which is not the whole cycle.
    void reverse_segments(int s1, int s2) {
        const int before = segs_[s1].prev, after = segs_[s2].next;
        std::vector<int>& list = scratch_;
        list.clear();
        for (int s = s1;; s = segs_[s].next) {
            list.push_back(s);
            if (s == s2) break;
        }
        std::vector<int>& ranks = scratch_ranks_;
        ranks.clear();
        for (int s : list) ranks.push_back(segs_[s].rank);
        const int m = static_cast<int>(list.size());
        for (int i = 0; i < m; ++i) {
            Segment& seg = segs_[list[i]];
            seg.rev = !seg.rev;
            seg.rank = ranks[m - 1 - i];
            // New neighbours: reversed order between `before` and `after`.
            seg.next = i == 0 ? after : list[i - 1];
            seg.prev = i == m - 1 ? before : list[i + 1];
        }
        segs_[before].next = list[m - 1];
        segs_[after].prev = list[0];
    }

    int n_ = 0;
    int group_ = 8;
    int base_segments_ = 0;
    // One record per node, so that next() touches one cache line for it.
    struct Node {
        int seg = 0;   // its segment
        int seq = 0;   // sequence number, consecutive within the segment
        int nxt = -1;  // raw neighbours inside the segment
        int prv = -1;
    };
    std::vector<Node> node_;
    std::vector<Segment> segs_;
    std::vector<int> scratch_, scratch_ranks_;  // reused by reverse_segments
};

}  // namespace lk
