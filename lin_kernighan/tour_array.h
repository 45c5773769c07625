// The tour as the local search sees it: an array of nodes with their positions.
//
// Invariants: `order_` is a permutation of 0..n-1 and `pos_[order_[i]] == i`.
// The tour is a cycle; "next" follows increasing positions. A reversal of a path
// reverses whichever side of the cycle is shorter (Fredman, Johnson, McGeoch &
// Ostheimer 1995), so the orientation of the whole array may flip: callers never
// rely on it and express moves by their edges (`move_2opt`).
//
// next/prev/between are O(1); a reversal costs O(min(len, n - len)).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lk {

class ArrayTour {
 public:
    ArrayTour() = default;
    explicit ArrayTour(std::span<const int> order) { load(order); }

    // Takes a permutation of 0..n-1 (the caller has checked it).
    void load(std::span<const int> order) {
        n_ = static_cast<int>(order.size());
        order_.assign(order.begin(), order.end());
        pos_.assign(order.size(), 0);
        for (int i = 0; i < n_; ++i) pos_[order_[i]] = i;
    }

    int size() const { return n_; }
    int pos(int a) const { return pos_[a]; }
    // Position along the tour (only the order counts; shared with TwoLevelTour).
    int64_t ordinal(int a) const { return pos_[a]; }
    int at(int i) const { return order_[i]; }
    int next(int a) const {
        int i = pos_[a] + 1;
        return order_[i == n_ ? 0 : i];
    }
    int prev(int a) const {
        int i = pos_[a];
        return order_[i == 0 ? n_ - 1 : i - 1];
    }
    // Whether b lies on the forward path from a to c (both ends included).
    bool between(int a, int b, int c) const {
        int pa = pos_[a], pb = pos_[b], pc = pos_[c];
        if (pa <= pc) return pa <= pb && pb <= pc;
        return pb >= pa || pb <= pc;
    }
    // Forward distance from a to b: 0 when a == b.
    int forward_distance(int a, int b) const {
        int d = pos_[b] - pos_[a];
        return d < 0 ? d + n_ : d;
    }

    // Reverses the forward path from b to c (or, equivalently for the cycle, the
    // path from next(c) to prev(b), whichever is shorter).
    void reverse_path(int b, int c) {
        int i = pos_[b], j = pos_[c];
        int len = j - i;
        if (len < 0) len += n_;
        ++len;  // nodes on b..c
        if (2 * len > n_) {
            // The complement next(c)..prev(b) is shorter.
            int ni = j + 1, nj = i - 1;
            if (ni == n_) ni = 0;
            if (nj < 0) nj = n_ - 1;
            i = ni;
            j = nj;
            len = n_ - len;
        }
        for (int s = len / 2; s > 0; --s) {
            int x = order_[i], y = order_[j];
            order_[i] = y;
            pos_[y] = i;
            order_[j] = x;
            pos_[x] = j;
            if (++i == n_) i = 0;
            if (--j < 0) j = n_ - 1;
        }
    }

    // The 2-opt move on edges {a,b} and {c,d} of the tour, where b follows a
    // exactly when d follows c: they become {a,c} and {b,d}.
    //   a b x y c d  ->  a c y x b d
    // Its inverse is move_2opt(a, c, b, d).
    void move_2opt(int a, int b, int c, int d) {
        (void)d;
        if (next(a) == b)
            reverse_path(b, c);
        else
            reverse_path(c, b);
    }

    // The nodes from `first` along next.
    std::vector<int> order_from(int first) const {
        std::vector<int> out(static_cast<size_t>(n_));
        int p = pos_[first];
        for (int k = 0; k < n_; ++k) {
            out[k] = order_[p];
            if (++p == n_) p = 0;
        }
        return out;
    }
    const std::vector<int>& raw_order() const { return order_; }

 private:
    int n_ = 0;
    std::vector<int> order_;
    std::vector<int> pos_;
};

}  // namespace lk
