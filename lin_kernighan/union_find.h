// Disjoint sets of the elements 0..n-1 (union-find), for the greedy
// matchings of the start tours and of POPMUSIC, the components of the
// ascent's sparse graph and those of a merge.
//
// find halves the path it walks (each node on it is pointed at its
// grandparent), and unite links the first root under the second, as the
// separate copies this replaced did: a set's root depends only on the
// sequence of unions, whatever finds ran between them, so every caller labels
// its sets as before. Path halving alone gives O(log n) amortised per
// operation.
#pragma once

#include <numeric>
#include <vector>

namespace lk {

class UnionFind {
 public:
    explicit UnionFind(int n = 0) { reset(n); }

    // n elements, each a set of its own.
    void reset(int n) {
        parent_.resize(static_cast<size_t>(n));
        std::iota(parent_.begin(), parent_.end(), 0);
    }

    // The root of v's set.
    int find(int v) {
        while (parent_[v] != v) v = parent_[v] = parent_[parent_[v]];
        return v;
    }

    // Joins the sets of a and b; false when they were one set already.
    bool unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b) return false;
        parent_[a] = b;
        return true;
    }

 private:
    std::vector<int> parent_;
};

}  // namespace lk
