// Construction of an instance's candidate sets: the sparse ascent graph, the
// subgradient ascent (pi and the final 1-tree, whose spanning tree gives the
// Dad relation) and the candidate lists of the requested type:
//   ALPHA          the MAX_CANDIDATES nodes of smallest alpha-nearness;
//   DELAUNAY       Delaunay neighbours and their neighbours, best alpha first, cut;
//   DELAUNAY PURE  all Delaunay neighbours, best alpha first, not cut;
//   QUADRANT       the nearest ceil(M/4) per quadrant (ceil(M/8) per octant in 3-D),
//                  topped up with the overall nearest, best alpha first, cut;
//   POPMUSIC       edges of POPMUSIC_SOLUTIONS randomised heuristic tours, best alpha first, cut.
// Ties in every ranking go by cost, then id.
#pragma once

#include <cstdint>
#include <vector>

#include "lin_kernighan/candidates.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"

namespace lk {

struct BuildStats {
    double ascent_seconds = 0.0;     // sparse graph + subgradient ascent
    double candidate_seconds = 0.0;  // alpha values and candidate lists
    int64_t ascent_iterations = 0;
    int64_t lower_bound_scaled = 0;  // best 1-tree bound W, cost * PRECISION units
    double lower_bound = 0.0;        // W / PRECISION
    int64_t ascent_graph_edges = 0;  // undirected edges of the sparse ascent graph
    bool one_tree_is_tour = false;   // the ascent ended on a tour (an optimal one)
};

struct CandidateBuild {
    CandidateSet set;
    std::vector<int64_t> pi;  // cost * PRECISION units
    BuildStats stats;
};

// Throws lk::Error when the type needs coordinates the problem lacks.
CandidateBuild build_candidates(const Problem& problem, const Parameters& params,
                                const Clock& clock);

}  // namespace lk
