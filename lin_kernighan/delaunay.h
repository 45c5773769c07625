// Delaunay neighbours of the points of a 2-D problem.
// Coincident points are merged into one representative before triangulating;
// each copy is linked to the previous and next copy of its group (a ring) and
// inherits the representative's neighbours, so every node has at least one
// neighbour whenever n >= 2. All points on one line yield the sorted path.
// Lists are sorted by node id and free of duplicates and self entries.
#pragma once

#include <vector>

#include "lin_kernighan/problem.h"

namespace lk {

// Throws lk::Error when the problem has no 2-D coordinates.
std::vector<std::vector<int>> delaunay_neighbours(const Problem& problem);

}  // namespace lk
