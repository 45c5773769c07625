// Edge-union recombination and tour features.
//
// Idea: a child built mostly from edges of its parents inherits what they
// agree on. From a random start node the walk goes, at each step, along an
// edge of the union of both parents' edge sets to a free node, preferring
// edges both parents share, then shorter ones; when the union offers no free
// neighbour it takes the node's candidate list, and only then the nearest
// free node (EdgeUnion::walk). A greedy relative of the edge recombination
// operator of Whitley, Starkweather & Fuquay (1989). The start node is the
// only random choice; the tie key rotates with the attempt number. The union
// is the same for every attempt, so it is built once per call.
// Complexity: O(n) to build the union, O(n) per attempt apart from steps that
// fall through to the full scan (O(n) each); 3L attempts and a sort of the
// children.
#include <algorithm>
#include <vector>

#include "adapter/edge_union.h"
#include "adapter/problem_context.h"
#include "instance/candidate_walk.h"
#include "util/checked.h"
#include "util/rng.h"

namespace quelmar {

using kolvane::BeamState;
using kolvane::MoveRecord;
using kolvane::RecombineContext;

void ProblemContext::recombine_edge_union(const Tour& current, const Tour& partner,
                                          const RecombineContext& context,
                                          std::vector<BeamState>& out, uint64_t& rng) const {
    const Metric& m = instance->metric;
    const uint64_t n = m.dimension();
    // Parents of another problem cannot be walked; nothing to hand up.
    if (current.size() != n || partner.size() != n) return;

    const uint64_t limit = std::max<uint64_t>(context.candidate_limit, 1);
    const uint64_t attempts = sat_mul_u64(limit, 3);

    const EdgeUnion edge_union(current, partner);
    std::vector<Tour> children;
    for (uint64_t a = 0; a < attempts; ++a) {
        const uint64_t start = n > 1 ? (a + xorshift_next(rng) % n) % n : 0;
        std::vector<uint64_t> order = edge_union.walk(*instance, start, a);
        if (order.size() != n || n == 0) continue;
        auto child = Tour::from_order(std::move(order), m);
        if (child.has_value()) children.push_back(std::move(child).value());
    }

    // Cheapest first, each edge set once, as the seed tours.
    dedup_seed_tours(children);

    const size_t take = static_cast<size_t>(std::min<uint64_t>(children.size(), limit));
    for (size_t k = 0; k < take; ++k) {
        BeamState state;
        state.origin_signature = context.current_signature_hash;
        MoveRecord record;
        record.first_parent = context.current_signature_hash;
        record.second_parent = context.partner_signature_hash;
        record.parent_score = context.current_score;
        record.move_score = kolvane::score_of_cost(children[k].cost());
        record.kick_level = context.kick_size;
        record.candidate_index = 0;
        record.move_key = kolvane::MoveKey{kolvane::kMoveRecombine, kEdgeUnionRecombineParam};
        record.operator_key = kolvane::OperatorKey{kolvane::OperatorKind::Recombine, 0};
        state.move_record = record;
        state.tour = std::move(children[k]);
        state.parent_tour_hash = context.current_tour_hash;
        out.push_back(std::move(state));
    }
}

void ProblemContext::tour_features(const Tour& tour, int64_t value,
                                   std::vector<int64_t>& out) const {
    const std::vector<TourEdge> longest = tour.longest_edges(instance->metric, 4);
    int64_t sum = 0;
    for (const TourEdge& e : longest) sum = sat_add_i64(sum, e.cost);
    out.push_back(value);
    out.push_back(longest.empty() ? 0 : longest.front().cost);
    out.push_back(sum);
    out.push_back(static_cast<int64_t>(instance->metric.dimension()));
}

}  // namespace quelmar
