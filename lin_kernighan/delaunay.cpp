// Delaunay triangulation through CGAL's Delaunay_triangulation_2 with the
// exact-predicates kernel: orientation and in-circle tests are exact (filtered
// interval arithmetic with an exact fallback), so grids, cocircular points and
// collinear rows, common in TSPLIB, triangulate correctly. Points are inserted
// in spatial-sort order: O(n log n) expected.
#include "lin_kernighan/delaunay.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <algorithm>
#include <utility>

#include "lin_kernighan/error.h"

namespace lk {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<int, Kernel>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase>;
using Triangulation = CGAL::Delaunay_triangulation_2<Kernel, Tds>;
using Point = Kernel::Point_2;

// Stores the edge in both lists and drops self pairs; repeated edges are kept here and removed by
// the sort and unique pass at the end.
void add_edge(std::vector<std::vector<int>>& adj, int a, int b) {
    if (a == b) return;
    adj[a].push_back(b);
    adj[b].push_back(a);
}

}  // namespace

// Returns each node's Delaunay neighbours as a sorted list with no repeats and no self entry. It
// throws lk::Error unless the problem has 2-D points, and coincident points are merged into one
// triangulation site.
std::vector<std::vector<int>> delaunay_neighbours(const Problem& problem) {
    if (problem.kind() != ProblemKind::Points2d) {
        throw Error("Delaunay neighbours need 2-D node coordinates");
    }
    int n = problem.dimension();
    std::vector<std::vector<int>> adj(n);
    if (n < 2) return adj;

    // Group coincident points; the first id of a group represents it.
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    // Sorting by x, then y, then id puts coincident points next to each other, with the smallest
    // id first in each run; that id becomes the group's representative.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        if (problem.x(a) != problem.x(b)) return problem.x(a) < problem.x(b);
        if (problem.y(a) != problem.y(b)) return problem.y(a) < problem.y(b);
        return a < b;
    });
    std::vector<int> rep(n);
    std::vector<std::pair<Point, int>> sites;
    sites.reserve(n);
    std::vector<std::vector<int>> groups;  // copies of representatives with copies
    // Walks each run of equal coordinates. For example, if ids 4 and 9 share a point, order lists
    // 4 first: only 4 becomes a site, and the group {4, 9} is recorded.
    for (int k = 0; k < n;) {
        int m = k + 1;
        while (m < n && problem.x(order[m]) == problem.x(order[k]) &&
               problem.y(order[m]) == problem.y(order[k])) {
            ++m;
        }
        int r = order[k];
        for (int t = k; t < m; ++t) rep[order[t]] = r;
        sites.emplace_back(Point(problem.x(r), problem.y(r)), r);
        if (m - k > 1) groups.emplace_back(order.begin() + k, order.begin() + m);
        k = m;
    }

    // When every point coincides there is only one site, so the triangulation is skipped and only
    // the group links below are added.
    if (sites.size() >= 2) {
        Triangulation dt;
        dt.insert(sites.begin(), sites.end());
        for (auto e = dt.finite_edges_begin(); e != dt.finite_edges_end(); ++e) {
            auto face = e->first;
            // A finite edge is a face plus the index of its opposite vertex; the vertices cw and
            // ccw of that index are the edge's ends, and info() holds their node ids.
            int a = face->vertex(Triangulation::cw(e->second))->info();
            int b = face->vertex(Triangulation::ccw(e->second))->info();
            add_edge(adj, a, b);
        }
    }
    // Each copy takes its representative's neighbours, then the group is linked in a ring. A group
    // of two adds the same pair twice.
    for (const auto& group : groups) {
        int r = group.front();
        const std::vector<int> inherited = adj[r];
        int g = static_cast<int>(group.size());
        for (int t = 1; t < g; ++t) {
            int c = group[t];
            for (int v : inherited) adj[c].push_back(v);
        }
        for (int t = 0; t < g; ++t) {
            int next = group[(t + 1) % g];
            add_edge(adj, group[t], next);
        }
    }
    // Removes the repeats that the ring and the inherited neighbours can add.
    for (auto& list : adj) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (int i = 0; i < n; ++i) {
        auto& list = adj[i];
        list.erase(std::remove(list.begin(), list.end(), i), list.end());
    }
    return adj;
}

}  // namespace lk
