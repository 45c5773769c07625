/*
 * Tests CandidateGraph::build. It merges an artifact's per-node LKH candidates (node, alpha), its
 * Dad links and an optional nearest-neighbour fill into one sorted list per node, then cuts that
 * list to the configured widths. Helpers make a line metric, an artifact with empty rows and a
 * config. The cases check merge and order rules, width limits, error messages that carry artifact
 * line numbers, and a brute-force check of the fill. The Instance tests check that the fingerprint
 * covers every input and matches hand-hashed golden values, and that longest_edges agrees through
 * the instance and through its metric.
 */
#include "candidate_graph/candidate_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>

#include "instance/instance.h"
#include "tour/tour.h"
#include "util/rng.h"

namespace quelmar {
namespace {

// Source flags are bits, so an entry reached several ways carries their OR, as kLkh | kDad below.
constexpr uint16_t kLkh = CandidateSource::kLkh;
constexpr uint16_t kDad = CandidateSource::kDad;
constexpr uint16_t kNearest = CandidateSource::kNearest;

// Points on a line at x = i * i: all distances differ.
Metric line_metric(uint64_t n) {
    std::vector<Point2d> p(n);
    for (uint64_t i = 0; i < n; ++i) p[i] = {static_cast<double>(i * i), 0};
    return Metric::euclidean_2d(std::move(p), 1).value();
}

// Rows carry no Dad and no candidates and name their own index as node, so a test sets only what
// it needs; rows[i] is the row of node i.
CandidateArtifact empty_artifact(uint64_t n) {
    CandidateArtifact a;
    a.dimension = n;
    for (uint64_t i = 0; i < n; ++i) a.rows.push_back(CandidateRow{std::nullopt, {}, i});
    return a;
}

// Fields are narrow width, wide width, fill width, the largest dimension that still gets a fill,
// and whether Dad edges are used; 5000 is above every size here, so fill is on unless a test
// lowers it.
CandidateGraphConfig config(uint64_t narrow, uint64_t wide, uint64_t fill, bool dads = true) {
    return CandidateGraphConfig{narrow, wide, fill, 5000, dads};
}

// Only the neighbour ids of a node's list, in list order, so order checks ignore the other edge
// fields.
std::vector<uint64_t> neighbours(const CandidateGraph& g, uint64_t node) {
    std::vector<uint64_t> out;
    for (const auto& e : g.list(node)) out.push_back(e.neighbour);
    return out;
}

// Edges read as {alpha, neighbour, distance, rank, sources}. Node 0 has LKH candidates 1 (alpha 3)
// and 2 (alpha 7) and Dad 2; the Dad link gives node 2 alpha 0, so its two sources merge into one
// entry that sorts before node 1. Both widths, requested as 5, come back as 3, which is n - 1 for
// 4 nodes.
TEST(CandidateGraph, MergesLkhCandidateAndDadIntoOneEntry) {
    const Metric m = line_metric(4);
    CandidateArtifact a = empty_artifact(4);
    a.rows[0].candidates = {{1, 3}, {2, 7}};
    a.rows[0].dad = 2;
    a.rows[1].candidates = {{0, 0}};
    a.rows[3].candidates = {{2, 0}};
    auto inst = CandidateGraph::build(m, a, config(5, 5, 0));
    ASSERT_TRUE(inst.has_value()) << inst.error().message();
    const CandidateGraph& g = inst->graph;
    // Node 2 gets rank 0 though it was second in the row, because rank is the smaller of its row
    // position and its place in the final list.
    const std::vector<CandidateEdge> expected0{{0, 2, 4, 0, kLkh | kDad}, {3, 1, 1, 0, kLkh}};
    EXPECT_EQ(std::vector<CandidateEdge>(g.list(0).begin(), g.list(0).end()), expected0);
    // The Dad relation is added in both directions.
    const std::vector<CandidateEdge> expected2{{0, 0, 4, 0, kDad}};
    EXPECT_EQ(std::vector<CandidateEdge>(g.list(2).begin(), g.list(2).end()), expected2);
    // The artifact's Dad is kept per node as given, 0-based.
    EXPECT_EQ((*g.dads)[0], std::optional<uint64_t>(2));
    EXPECT_EQ(g.narrow_width, 3u);
    EXPECT_EQ(g.wide_width, 3u);
}

// Node 0 gets the case's row, and every other node lists only node 0 with alpha 0, so no node is
// left without edges and a narrow width of 1 stays valid.
TEST(CandidateGraph, CandidateOrderAndRanks) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, int64_t>> candidates;  // of node 0
        std::optional<uint64_t> dad;                           // of node 0
        uint64_t wide;
        uint64_t fill;
        std::vector<uint64_t> neighbours;
        std::vector<uint64_t> ranks;
    };
    // In the first case 4 and 1 both have alpha 0 and keep their row order although 1 is closer,
    // then Dad-only 2, then 3; ranks are min(1, 0) = 0 for 4 and min(2, 1) = 1 for 1. In the cut
    // case the alpha order is 1, 2, 3, 4, 5, so the kept 1, 2, 3 get min(2, 0), min(4, 1) and
    // min(0, 2).
    const Case cases[] = {
        // Alpha 0 entries: class (Lkh before Dad) decides before rank.
        {"class before rank", {{3, 5}, {4, 0}, {1, 0}}, 2, 5, 0, {4, 1, 2, 3}, {0, 1, 0, 0}},
        // Cut to 3 of 5: rank becomes min(rank, position).
        {"cut and rank",
         {{3, 2}, {4, 10}, {1, 0}, {5, 11}, {2, 1}},
         std::nullopt,
         3,
         0,
         {1, 2, 3},
         {0, 1, 0}},
        // A nearest-only entry (node 1, the closest) sorts after every alpha.
        {"nearest after alpha", {{5, 100}}, std::nullopt, 5, 1, {5, 1}, {0, 0}},
        // A nearest entry merged with an LKH one is class 0 and keeps the alpha.
        {"nearest merged into lkh", {{1, 9}, {2, 3}}, std::nullopt, 5, 2, {2, 1}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CandidateArtifact a = empty_artifact(6);
        a.rows[0].candidates = c.candidates;
        a.rows[0].dad = c.dad;
        for (uint64_t i = 1; i < 6; ++i) a.rows[i].candidates = {{0, 0}};
        auto inst = CandidateGraph::build(line_metric(6), a, config(1, c.wide, c.fill));
        ASSERT_TRUE(inst.has_value()) << inst.error().message();
        EXPECT_EQ(neighbours(inst->graph, 0), c.neighbours);
        std::vector<uint64_t> ranks;
        for (const auto& e : inst->graph.list(0)) ranks.push_back(e.rank);
        EXPECT_EQ(ranks, c.ranks);
    }
}

// On a 3-node line at x = 0, 1, 4, node 2 is 3 from node 1 and 4 from node 0, so its fill is 1
// then 0. Requested widths of 0 come back as 1, and a wide width of 9 keeps both fill entries.
TEST(CandidateGraph, WidthsAndFillLimits) {
    // 3 nodes with a fill of 10: cut to n - 1 = 2.
    auto small = CandidateGraph::build(line_metric(3), empty_artifact(3), config(0, 0, 10));
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->graph.narrow_width, 1u);
    EXPECT_EQ(small->graph.wide_width, 1u);
    EXPECT_EQ(neighbours(small->graph, 2), (std::vector<uint64_t>{1}));
    auto wide = CandidateGraph::build(line_metric(3), empty_artifact(3), config(1, 9, 10));
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(neighbours(wide->graph, 2), (std::vector<uint64_t>{1, 0}));
    // Above the size limit there is no fill, so a node without rows fails.
    CandidateGraphConfig limited = config(2, 4, 4);
    // With 6 nodes, a limit of 5 turns the fill off and a limit of 6 keeps it, so the fill runs
    // when the dimension is at most the limit.
    limited.nearest_fill_max_dimension = 5;
    auto none = CandidateGraph::build(line_metric(6), empty_artifact(6), limited);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "unsupported TSP input: node 0 has no candidate edges");
    limited.nearest_fill_max_dimension = 6;
    EXPECT_TRUE(CandidateGraph::build(line_metric(6), empty_artifact(6), limited).has_value());
}

TEST(CandidateGraph, RejectsBadArtifactsWithTheirLines) {
    struct Case {
        const char* name;
        CandidateArtifact artifact;
        bool dads;
        std::string message;
    };
    std::vector<Case> cases;
    {
        CandidateArtifact a = empty_artifact(4);
        a.dimension = 5;
        cases.push_back({"dimension", a, true,
                         "invalid LKH candidate file at line 1: candidate dimension 5 does not "
                         "match metric dimension 4"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        a.scale = 3;
        cases.push_back({"scale", a, true,
                         "invalid LKH candidate file at line 1: candidate metric scale 3 does not "
                         "match instance scale 1"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        a.rows[0].candidates = {{1, 0}, {0, 0}};
        cases.push_back({"self candidate", a, true,
                         "invalid LKH candidate file at line 2: invalid candidate 1 for node 1"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        a.rows[2].candidates = {{4, 0}};
        cases.push_back({"candidate outside", a, true,
                         "invalid LKH candidate file at line 4: invalid candidate 5 for node 3"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        a.rows[1].dad = 8;
        // Row 1's bad Dad comes earlier, yet row 3's bad candidate is reported, so all candidates
        // are checked before any Dad. The largest uint64 prints as 18446744073709551616, one more
        // than itself, so the 1-based number does not wrap.
        a.rows[3].candidates = {{0, 0}, {~uint64_t{0}, 1}};
        cases.push_back({"candidate errors come before Dad errors", a, true,
                         "invalid LKH candidate file at line 5: invalid candidate "
                         "18446744073709551616 for node 4"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        a.rows[1].dad = 8;
        cases.push_back({"Dad outside", a, true,
                         "invalid LKH candidate file at line 3: Dad 9 is outside the instance"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        a.rows[2].node = 7;
        cases.push_back({"row node outside", a, true,
                         "invalid LKH candidate file at line 4: node 8 is outside the instance"});
    }
    {
        CandidateArtifact a = empty_artifact(4);
        // Each node lists its successor mod 4. Clearing row 1 leaves node 1 empty even though node
        // 0 lists it, so LKH candidates, unlike Dads, are not mirrored to the other end.
        for (auto& r : a.rows) r.candidates = {{(r.node + 1) % 4, 0}};
        a.rows[1].candidates.clear();
        a.rows[1].dad = 1;  // a self-Dad is skipped
        cases.push_back(
            {"no edges, 0-based", a, true, "unsupported TSP input: node 1 has no candidate edges"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fill is 0 here, so only the artifact supplies edges and an empty row cannot be rescued.
        auto inst = CandidateGraph::build(line_metric(4), c.artifact, config(2, 3, 0, c.dads));
        ASSERT_FALSE(inst.has_value());
        EXPECT_EQ(inst.error().message(), c.message);
    }
    // Without Dad edges an outside Dad is never looked at.
    CandidateArtifact a = empty_artifact(4);
    for (auto& r : a.rows) r.candidates = {{(r.node + 1) % 4, 0}};
    a.rows[1].dad = 8;
    EXPECT_TRUE(CandidateGraph::build(line_metric(4), a, config(2, 3, 0, false)).has_value());
}

// The fill by its definition: all j != i sorted by (distance, j), cut.
std::vector<std::pair<int64_t, uint64_t>> brute_fill(const Metric& m, uint64_t i, uint64_t fill) {
    // Pairs sort by distance and then by index, so ties go to the lower index; the fill must break
    // ties the same way to match.
    std::vector<std::pair<int64_t, uint64_t>> all;
    for (uint64_t j = 0; j < m.dimension(); ++j) {
        if (j != i) all.emplace_back(m.distance(i, j), j);
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min<size_t>(all.size(), fill));
    return all;
}

// Each metric is built with a wide width of 512, above every fill, so lists hold the fill alone.
// Each entry must then be nearest-only, have no alpha, and have a rank equal to its position. The
// grids and the 3-D cube use few coordinate values and the matrix uses weights 0 to 8, so ties in
// distance are common.
TEST(CandidateGraph, NearestFillMatchesItsDefinition) {
    XorShift64Star rng(99);
    std::vector<std::pair<const char*, Metric>> metrics;
    std::vector<Point2d> grid(300);
    for (auto& p : grid) {
        p = {static_cast<double>(rng.next_below(12)), static_cast<double>(rng.next_below(12))};
    }
    metrics.emplace_back("tie-heavy grid", Metric::euclidean_2d(grid, 1).value());
    metrics.emplace_back("grid, scale 7", Metric::euclidean_2d(grid, 7).value());
    std::vector<Point2d> spread(300);
    for (auto& p : spread) {
        p = {static_cast<double>(rng.next_u64() % 1000000) / 7.0,
             static_cast<double>(rng.next_u64() % 1000000) / 3.0};
    }
    metrics.emplace_back("real coordinates", Metric::euclidean_2d(spread, 1).value());
    std::vector<Point3d> cube(200);
    for (auto& p : cube) {
        p = {static_cast<double>(rng.next_below(6)), static_cast<double>(rng.next_below(6)),
             static_cast<double>(rng.next_below(6)) * 0.5};
    }
    metrics.emplace_back("3-D", Metric::euclidean_3d(cube, 1000).value());
    std::vector<int64_t> w(100 * 100, 0);
    for (uint64_t i = 0; i < 100; ++i) {
        for (uint64_t j = i + 1; j < 100; ++j) {
            // Only pairs above the diagonal are drawn and each is mirrored, so the matrix is
            // symmetric with a zero diagonal.
            w[i * 100 + j] = w[j * 100 + i] = static_cast<int64_t>(rng.next_below(9));
        }
    }
    metrics.emplace_back("matrix", Metric::explicit_matrix(100, w, 1).value());
    for (const auto& [name, m] : metrics) {
        for (const uint64_t fill : {1u, 5u, 16u}) {
            SCOPED_TRACE(testing::Message() << name << ", fill " << fill);
            const uint64_t n = m.dimension();
            auto inst = CandidateGraph::build(m, empty_artifact(n), config(1, 512, fill));
            ASSERT_TRUE(inst.has_value());
            for (uint64_t i = 0; i < n; ++i) {
                const auto expected = brute_fill(m, i, fill);
                const auto list = inst->graph.list(i);
                ASSERT_EQ(list.size(), expected.size());
                for (uint64_t k = 0; k < list.size(); ++k) {
                    ASSERT_EQ(list[k].neighbour, expected[k].second) << "node " << i;
                    ASSERT_EQ(list[k].distance, expected[k].first);
                    ASSERT_EQ(list[k].rank, k);
                    ASSERT_EQ(list[k].sources, kNearest);
                    ASSERT_FALSE(list[k].alpha.has_value());
                }
            }
        }
    }
}

// Each mutation changes one input from the base and must change the fingerprint, while building
// the base twice from fresh copies must give the same value.
TEST(Instance, FingerprintIsStableAndSeesEveryInput) {
    const auto base_artifact = [] {
        CandidateArtifact a = empty_artifact(5);
        a.rows[0].candidates = {{1, 4}, {2, 9}};
        a.rows[3].dad = 4;
        a.candidate_type = "POPMUSIC";
        a.source = "LKH_3_0_10_FFI";
        return a;
    };
    const auto base_points = [] {
        return std::vector<Point2d>{{0, 0}, {1, 5}, {3, 1}, {6, 2}, {2, 7}};
    };
    // Besides returning the stored fingerprint, fp checks it against a fresh instance_fingerprint
    // of the built metric and graph.
    const auto fp = [](const Metric& m, const CandidateArtifact& a, const CandidateGraphConfig& c) {
        auto inst = CandidateGraph::build(m, a, c);
        EXPECT_TRUE(inst.has_value());
        EXPECT_EQ(inst->fingerprint, instance_fingerprint(inst->metric, inst->graph));
        return inst->fingerprint;
    };
    const Metric base_metric = Metric::euclidean_2d(base_points(), 1).value();
    const uint64_t base = fp(base_metric, base_artifact(), config(2, 3, 2));
    EXPECT_EQ(base,
              fp(Metric::euclidean_2d(base_points(), 1).value(), base_artifact(), config(2, 3, 2)));

    struct Mutation {
        const char* name;
        std::function<void(std::vector<Point2d>&, int64_t&, CandidateArtifact&,
                           CandidateGraphConfig&)>
            apply;
    };
    // The coordinate mutation moves one x by a single ulp, so even the smallest change to a double
    // must count. Type and source labels count too, and an absent type must differ from a set one.
    const Mutation mutations[] = {
        {"coordinate bit",
         [](auto& p, auto&, auto&, auto&) { p[2].x = std::nextafter(p[2].x, 10.0); }},
        {"scale", [](auto&, auto& s, auto&, auto&) { s = 2; }},
        {"Dad", [](auto&, auto&, auto& a, auto&) { a.rows[3].dad = 2; }},
        {"alpha", [](auto&, auto&, auto& a, auto&) { a.rows[0].candidates[1].second = 8; }},
        {"narrow width", [](auto&, auto&, auto&, auto& c) { c.narrow_width = 1; }},
        {"wide width", [](auto&, auto&, auto&, auto& c) { c.wide_width = 4; }},
        {"fill", [](auto&, auto&, auto&, auto& c) { c.nearest_fill_width = 1; }},
        {"type name", [](auto&, auto&, auto& a, auto&) { a.candidate_type = "ALPHA"; }},
        {"no type name", [](auto&, auto&, auto& a, auto&) { a.candidate_type.reset(); }},
        {"source label", [](auto&, auto&, auto& a, auto&) { a.source = "other"; }},
    };
    for (const auto& mutation : mutations) {
        SCOPED_TRACE(mutation.name);
        auto points = base_points();
        int64_t scale = 1;
        CandidateArtifact a = base_artifact();
        CandidateGraphConfig c = config(2, 3, 2);
        mutation.apply(points, scale, a, c);
        EXPECT_NE(fp(Metric::euclidean_2d(points, scale).value(), a, c), base);
    }
    // Matrix weights count as well.
    std::vector<int64_t> w{0, 1, 2, 1, 0, 3, 2, 3, 0};
    const uint64_t mbase =
        fp(Metric::explicit_matrix(3, w, 1).value(), empty_artifact(3), config(1, 2, 2));
    // Indices 5 and 7 are the (1, 2) and (2, 1) pair, raised together from 3 to 4 so the matrix
    // stays symmetric.
    w[5] = w[7] = 4;
    EXPECT_NE(fp(Metric::explicit_matrix(3, w, 1).value(), empty_artifact(3), config(1, 2, 2)),
              mbase);
}

// Golden values: the words below were hashed by hand (FNV-1a over 64-bit
// words, then the type and source bytes), so a change to the word order, a
// field or a constant shows up here even when every input still counts.
TEST(Instance, FingerprintMatchesTheHashOfItsWords) {
    using E = CandidateEdge;
    using Lists = std::vector<std::vector<CandidateEdge>>;
    struct Case {
        const char* name;
        Metric metric;
        CandidateArtifact artifact;
        CandidateGraphConfig config;
        Lists lists;
        uint64_t metric_hash;
        uint64_t graph_hash;
        uint64_t fingerprint;
    };
    // Points (0, 0), (1.5, 0), (0, 2) at scale 2: d01 = 3, d02 = 4, d12 = 5.
    // Metric words: 2, 2, then the bits of 0.0 0.0 1.5 0.0 0.0 2.0.
    // Graph words: 3 1 2 | 0 0, 1 3 1 0 0 7 | 1 1, 0 3 1 0 0 6 |
    // 2 0, 1 5 1 0 0 1, 0 4 0 0 4 | then "ALPHA" and "LKH_3_0_10_FFI".
    CandidateArtifact points = empty_artifact(3);
    // Scaled distances are 2 * 1.5 = 3, 2 * 2 = 4 and 2 * 2.5 = 5. Node 1's Dad 0 joins node 0's
    // LKH candidate 1 and its nearest fill into one entry with alpha 0. Node 2's fill entry is
    // node 0 (4 < 5) and carries no alpha.
    points.rows[0].candidates = {{1, 5}};
    points.rows[1].dad = 0;
    points.rows[2].candidates = {{1, 0}};
    points.candidate_type = "ALPHA";
    points.source = "LKH_3_0_10_FFI";
    // A 4-node matrix at scale 3, no type or source, no fill.
    // Metric words: 4, 4, 3, then the 16 weights row by row.
    // Graph words: 4 2 3 | 0 0, 1 2 1 0 0 1, 2 9 1 11 0 1 | 1 3, 2 4 1 0 0 2 |
    // 2 4, 3 3 1 0 0 2, 1 4 1 0 0 2, 0 9 1 6 0 1 |
    // 3 0, 2 3 1 0 0 2, 1 8 1 2 0 1, 0 7 1 2 1 1.
    CandidateArtifact matrix = empty_artifact(4);
    matrix.rows[0].candidates = {{2, 11}, {1, 0}};
    matrix.rows[1].dad = 2;
    matrix.rows[2].dad = 3;
    matrix.rows[2].candidates = {{0, 6}};
    // Both of node 3's candidates have alpha 2. Node 1 stays first though it is farther (8 > 7),
    // so equal alphas keep row order, and node 0 gets rank min(1, 2) = 1.
    matrix.rows[3].candidates = {{1, 2}, {0, 2}};
    const std::vector<int64_t> weights{0, 2, 9, 7, 2, 0, 4, 8, 9, 4, 0, 3, 7, 8, 3, 0};

    // Each case compares the lists before the hashes, so a merge mismatch is reported apart from a
    // hashing mismatch.
    const Case cases[] = {
        {"points",
         Metric::euclidean_2d({{0, 0}, {1.5, 0}, {0, 2}}, 2).value(),
         points,
         config(1, 2, 1),
         {{E{0, 1, 3, 0, kLkh | kDad | kNearest}},
          {E{0, 0, 3, 0, kDad | kNearest}},
          {E{0, 1, 5, 0, kLkh}, E{std::nullopt, 0, 4, 0, kNearest}}},
         0x5B0A7D58E1A073BDULL,
         0xFA0769E756C5F915ULL,
         0x10C064E4CB2F2146ULL},
        {"matrix",
         Metric::explicit_matrix(4, weights, 3).value(),
         matrix,
         config(2, 3, 0),
         {{E{0, 1, 2, 0, kLkh}, E{11, 2, 9, 0, kLkh}},
          {E{0, 2, 4, 0, kDad}},
          {E{0, 3, 3, 0, kDad}, E{0, 1, 4, 0, kDad}, E{6, 0, 9, 0, kLkh}},
          {E{0, 2, 3, 0, kDad}, E{2, 1, 8, 0, kLkh}, E{2, 0, 7, 1, kLkh}}},
         0x62751DC612147C62ULL,
         0xF7B62D74CB8A5D66ULL,
         0x1986BDD728994ECEULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inst = CandidateGraph::build(c.metric, c.artifact, c.config);
        ASSERT_TRUE(inst.has_value()) << inst.error().message();
        Lists lists;
        for (uint64_t i = 0; i < c.lists.size(); ++i) {
            lists.emplace_back(inst->graph.list(i).begin(), inst->graph.list(i).end());
        }
        ASSERT_EQ(lists, c.lists);
        EXPECT_EQ(metric_fingerprint(inst->metric), c.metric_hash);
        EXPECT_EQ(graph_fingerprint(inst->graph), c.graph_hash);
        EXPECT_EQ(inst->fingerprint, c.fingerprint);
    }
}

// The tour 0-1-2-3 on x = 0, 1, 4, 9 has edges of 1, 3, 5 and 9. The closing edge 3-0 is the
// longest and is expected as TourEdge{9, 0, 3}. Both overloads of longest_edges must agree.
TEST(Instance, LongestEdgesThroughTheInstance) {
    auto inst = CandidateGraph::build(line_metric(4), empty_artifact(4), config(1, 3, 3));
    ASSERT_TRUE(inst.has_value());
    const Tour t = Tour::from_order({0, 1, 2, 3}, inst->metric).value();
    EXPECT_EQ(t.longest_edges(*inst, 2), t.longest_edges(inst->metric, 2));
    EXPECT_EQ(t.longest_edges(*inst, 1).front(), (TourEdge{9, 0, 3}));
}

}  // namespace
}  // namespace quelmar
