// EdgeUnion: the union of two tours' edge sets with, per edge, the number of
// parents holding it, and the greedy walk that makes one recombination child
// from it. Built once per recombination call and read by every attempt.
//
// Invariants: one row per node of the parents' common length; each row lists
// at most four neighbours (two per parent), ascending, with their parent
// counts (1 or 2; a two-node tour counts its doubled edge twice per parent).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "instance/instance.h"
#include "instance/spatial_index.h"
#include "tour/tour.h"

namespace quelmar {

class EdgeUnion {
 public:
    struct Link {
        uint64_t node = 0;
        uint8_t parents = 0;  // parent edges joining the row's node and `node`
    };

    // Both tours must have the same length.
    EdgeUnion(const Tour& first, const Tour& second);

    uint64_t size() const { return rows_.size(); }
    // The union's neighbours of a node, ascending.
    std::vector<Link> links(uint64_t node) const;

    // The node order of one child. From `start`, each step goes to the free
    // union neighbour with the most parents, then the shortest distance, the
    // smallest tie key (attempt + x) mod n and the smallest node x; without
    // one, to the best free entry of the node's candidate list (within the
    // wide width; distance, tie key, node); without one, to the nearest free
    // node (distance, tie key, node). O(n) plus, per step that needs the
    // nearest free node, a search of the SpatialIndex (close to O(log n); a
    // scan of all nodes for a matrix). The index is built on the first walk
    // that needs it and kept for the union's later walks.
    [[nodiscard]] std::vector<uint64_t> walk(const Instance& instance, uint64_t start,
                                             uint64_t attempt) const;

 private:
    struct Row {
        std::array<Link, 4> links;
        uint8_t size = 0;
        void add(uint64_t x);
    };
    void add_tour(const Tour& tour);

    std::vector<Row> rows_;
    // The instance's spatial index; built lazily by walk (a union belongs to
    // one thread).
    mutable std::unique_ptr<const SpatialIndex> index_;
};

}  // namespace quelmar
