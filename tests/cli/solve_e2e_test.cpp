// End-to-end tests of "solve-json": the real executable with a request on its
// standard input. Every run gets a private TMPDIR, which must be empty again
// afterwards (request file, LKH directories of the parent and its workers),
// and the test process is a child subreaper, so a worker process that outlived
// its solver would be reparented here and found.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metric/metric.h"
#include "support/diagnostics_keys.h"
#include "support/json_at.h"
#include "support/private_tmpdir.h"
#include "support/run_program.h"
#include "tsplib/tsplib.h"
#include "util/json.h"
#include "util/os.h"
#include "util/rng.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

// ---- requests ------------------------------------------------------------------

enum class Shape { Points2d, Points3d, Explicit };

// The shape decides which vector is used: points for Points2d and Points3d, costs for Explicit,
// whose points are cleared once the matrix is built.
struct Problem {
    Shape shape = Shape::Points2d;
    std::vector<std::vector<double>> points;  // 2 or 3 coordinates each
    std::vector<std::vector<int64_t>> costs;  // Explicit, scale 1
};

// Integer coordinates in [0, 1000): written and read back exactly.
Problem random_problem(Shape shape, size_t n, uint64_t seed) {
    // A seeded generator, so a given seed always yields the same problem.
    XorShift64Star rng(seed);
    Problem p;
    p.shape = shape;
    const size_t axes = shape == Shape::Points3d ? 3 : 2;
    for (size_t i = 0; i < n; ++i) {
        std::vector<double> point;
        for (size_t a = 0; a < axes; ++a)
            point.push_back(static_cast<double>(rng.next_below(1000)));
        p.points.push_back(point);
    }
    // Explicit matrices are the rounded Euclidean distances between random 2-D points. llround of
    // the same distance is taken for (i, j) and (j, i), so the matrix is symmetric with a zero
    // diagonal.
    if (shape == Shape::Explicit) {
        for (size_t i = 0; i < n; ++i) {
            std::vector<int64_t> row;
            for (size_t j = 0; j < n; ++j) {
                const double dx = p.points[i][0] - p.points[j][0];
                const double dy = p.points[i][1] - p.points[j][1];
                row.push_back(std::llround(std::sqrt(dx * dx + dy * dy)));
            }
            p.costs.push_back(row);
        }
        p.points.clear();
    }
    return p;
}

std::string problem_json(const Problem& p) {
    std::string out;
    auto list = [&out](const auto& values) {
        out += '[';
        for (size_t k = 0; k < values.size(); ++k) {
            if (k > 0) out += ',';
            // The element type picks the formatting at compile time: double rows are coordinates
            // and int64_t rows are matrix costs.
            if constexpr (std::is_same_v<std::decay_t<decltype(values[k])>, double>) {
                out += std::to_string(static_cast<int64_t>(values[k]));
            } else {
                out += std::to_string(values[k]);
            }
        }
        out += ']';
    };
    if (p.shape == Shape::Explicit) {
        out += R"({"metric":"EXPLICIT","costs":[)";
        for (size_t i = 0; i < p.costs.size(); ++i) {
            if (i > 0) out += ',';
            list(p.costs[i]);
        }
    } else {
        out += p.shape == Shape::Points2d ? R"({"metric":"EXACT_2D","points":[)"
                                          : R"({"metric":"EXACT_3D","points":[)";
        for (size_t i = 0; i < p.points.size(); ++i) {
            if (i > 0) out += ',';
            list(p.points[i]);
        }
    }
    out += "]}";
    return out;
}

// The cost of a route recomputed from the request itself.
int64_t request_cost(const Problem& p, const std::vector<uint64_t>& route) {
    const size_t n = route.size();
    if (p.shape == Shape::Explicit) {
        int64_t total = 0;
        // (k + 1) % n links the last node back to the first, closing the tour.
        for (size_t k = 0; k < n; ++k) total += p.costs[route[k]][route[(k + 1) % n]];
        return total;
    }
    // Starts as an error value only so the variable exists before the shape chooses the metric;
    // both branches overwrite it.
    Result<Metric, TspError> metric = make_unexpected(TspError::invalid_scale(0));
    if (p.shape == Shape::Points2d) {
        std::vector<Point2d> pts;
        for (const auto& q : p.points) pts.push_back({q[0], q[1]});
        // Scale 1000 matches the scale that expect_solution requires of coordinate answers, so the
        // costs are in the same units.
        metric = Metric::euclidean_2d(pts, 1000);
    } else {
        std::vector<Point3d> pts;
        for (const auto& q : p.points) pts.push_back({q[0], q[1], q[2]});
        metric = Metric::euclidean_3d(pts, 1000);
    }
    EXPECT_TRUE(metric.has_value());
    int64_t total = 0;
    for (size_t k = 0; k < n; ++k) total += metric->distance(route[k], route[(k + 1) % n]);
    return total;
}

// Builds a schema 1 request with job id e2e and the fast profile. extra, when given, is spliced in
// as further top-level members, so it must not begin or end with a comma.
std::string request_json(const Problem& p, std::string_view mode, std::string_view extra = {}) {
    std::string out = R"({"schema_version":1,"job_id":"e2e","profile":"fast","solver_mode":")";
    out += mode;
    out += R"(","problem":)" + problem_json(p);
    if (!extra.empty()) {
        out += ',';
        out += extra;
    }
    out += '}';
    return out;
}

// ---- fixture ---------------------------------------------------------------------

struct Answer {
    int exit_code = -1;
    JsonValue doc;
    std::string out;
};

class SolveE2e : public PrivateTmpdirTest {
 protected:
    // Runs one request; checks the one-line document, that the temporary
    // directory is empty again and that no child process is left.
    Answer solve(const std::string& request) {
        // Runs the real executable with the request as its standard input.
        const auto run = run_program(QUELMAR_EXE, {"solve-json"}, request);
        Answer answer;
        answer.exit_code = run.exit_code;
        answer.out = run.out;
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(run.out.empty());
        // The output must be exactly one line: its first newline is its last byte.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out.substr(0, 300);
        auto doc = parse_json(run.out);
        EXPECT_TRUE(doc.has_value()) << run.out.substr(0, 300);
        if (doc.has_value()) answer.doc = std::move(doc).value();
        expect_no_leftovers();
        return answer;
    }

    void expect_no_leftovers() {
        std::vector<std::string> left;
        std::error_code ec;
        // The error_code overload does not throw; if the directory cannot be read, nothing is
        // listed.
        for (const auto& entry : fs::directory_iterator(tmp_, ec)) {
            left.push_back(entry.path().filename().string());
        }
        // The streamed message is evaluated only when the expectation fails, which is when left is
        // non-empty, so front() is safe to call there.
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << left.front();
        int status = 0;
        // WNOHANG returns at once. -1 with ECHILD means this process has no child at all: a
        // running child would give 0, and an exited but unreaped one its pid.
        const pid_t child = waitpid(-1, &status, WNOHANG);
        EXPECT_EQ(child, -1) << "a child process outlived the solver";
        EXPECT_EQ(errno, ECHILD);
    }
};

std::vector<uint64_t> route_of(const JsonValue& doc) {
    std::vector<uint64_t> route;
    for (const JsonValue& v : at(doc, "route_indices").as_array()) route.push_back(v.as_u64());
    return route;
}

// A success document: the route is a permutation and its cost is the
// request's own cost of that route.
void expect_solution(const Answer& answer, const Problem& p) {
    ASSERT_EQ(answer.exit_code, 0) << answer.out.substr(0, 400);
    ASSERT_EQ(at(answer.doc, "status").as_string(), "success");
    const std::vector<uint64_t> route = route_of(answer.doc);
    const size_t n = p.shape == Shape::Explicit ? p.costs.size() : p.points.size();
    ASSERT_EQ(route.size(), n);
    // A set of the same size, with every entry below n, means each node appears exactly once.
    EXPECT_EQ(std::set<uint64_t>(route.begin(), route.end()).size(), n);
    for (uint64_t v : route) EXPECT_LT(v, n);
    const JsonValue& cost = at(answer.doc, "cost_scaled");
    // cost_scaled can parse as either a signed or an unsigned number, so both kinds are read.
    const int64_t reported = cost.kind() == JsonValue::Kind::Signed
                                 ? cost.as_i64()
                                 : static_cast<int64_t>(cost.as_u64());
    EXPECT_EQ(reported, request_cost(p, route));
    // Explicit costs are used as given (scale 1); coordinate requests are scaled by 1000.
    EXPECT_EQ(at(answer.doc, "scale").as_u64(), p.shape == Shape::Explicit ? 1u : 1000u);
}

// ---- successes -------------------------------------------------------------------

TEST_F(SolveE2e, KolvaneModeResolvesTheCandidateTypeAndBackend) {
    // Candidate type names are matched after trimming and regardless of case, and " delaunay pure
    // " runs as DELAUNAY PURE. A 3-D request asking for DELAUNAY runs with ALPHA, and so does a
    // matrix that names no type. Any LKH worker selects the process-pool backend; with none, the
    // mutex backend is used.
    struct Case {
        std::string_view name;
        Shape shape;
        std::string_view type;
        uint64_t lkh_workers;
        std::string_view used_type;
    };
    const Case cases[] = {
        {"2-D alpha", Shape::Points2d, "ALPHA", 0, "ALPHA"},
        {"2-D delaunay, two workers", Shape::Points2d, "DELAUNAY", 2, "DELAUNAY"},
        {"2-D delaunay pure", Shape::Points2d, " delaunay pure ", 0, "DELAUNAY PURE"},
        {"2-D popmusic", Shape::Points2d, "popmusic", 0, "POPMUSIC"},
        {"2-D quadrant", Shape::Points2d, "QUADRANT", 1, "QUADRANT"},
        {"3-D delaunay falls back to alpha", Shape::Points3d, "DELAUNAY", 0, "ALPHA"},
        {"3-D popmusic", Shape::Points3d, "POPMUSIC", 0, "POPMUSIC"},
        {"3-D quadrant", Shape::Points3d, "QUADRANT", 0, "QUADRANT"},
        {"explicit default type becomes alpha", Shape::Explicit, "", 2, "ALPHA"},
        {"explicit popmusic", Shape::Explicit, "POPMUSIC", 0, "POPMUSIC"},
    };
    // Worker counts above the processors are refused as settings.
    const uint64_t cpus = quelmar::available_processors();
    uint64_t seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Problem p = random_problem(c.shape, 30, ++seed);
        // Worker counts are capped at the machine's processors so the request stays valid on small
        // machines; the expected backend follows the capped count.
        const uint64_t workers = std::min(c.lkh_workers, cpus);
        std::string extra =
            R"("runtime":{"workers":{"run":1,"batch":1,"lkh":)" + std::to_string(workers) + "}}";
        if (!c.type.empty()) extra += R"(,"candidate_set_type":")" + std::string(c.type) + "\"";
        const Answer answer = solve(request_json(p, "kolvane", extra));
        ASSERT_NO_FATAL_FAILURE(expect_solution(answer, p));
        const JsonValue& d = at(answer.doc, "diagnostics");
        EXPECT_EQ(at(d, "solver_mode").as_string(), "kolvane");
        EXPECT_EQ(at(d, "lkh_seed_candidate_type").as_string(), c.used_type);
        EXPECT_EQ(at(d, "lkh_parallel_workers").as_u64(), workers);
        EXPECT_EQ(at(d, "local_search_backend").as_string(),
                  workers > 0 ? "LKH_3_0_10_FFI_SELECTIVE_PROCESS_POOL"
                              : "LKH_3_0_10_FFI_SELECTIVE_MUTEX");
        // The pool's request counters are checked only when there is no pool, where both must be
        // zero.
        if (workers == 0) {
            EXPECT_EQ(at(d, "lkh_parallel_requests").as_u64(), 0u);
            EXPECT_EQ(at(d, "lkh_max_parallel_requests").as_u64(), 0u);
        }
        EXPECT_TRUE(at(d, "lkh_hybrid_seed_runs").is_null());
        EXPECT_TRUE(at(d, "lkh_hybrid_seed_time_limit_ms").is_null());
        EXPECT_TRUE(at(d, "lkh_anchor_cost").is_null());
        EXPECT_TRUE(at(d, "lower_bound_floor").is_null());
        EXPECT_TRUE(at(d, "lower_bound_gap").is_null());
        EXPECT_TRUE(at(d, "lkh_seed_race_attempts").as_array().empty());
        EXPECT_EQ(at(d, "candidate_variant").as_string(), "LKH_3_0_10_FFI");
        EXPECT_EQ(at(d, "lkh_seed_race_alpha_max_dimension").as_u64(), 10000u);
        // Every LKH search call is a 2-opt, 3-opt or full call, so the three counters add up to
        // the total.
        EXPECT_EQ(at(d, "lkh_search_calls").as_u64(), at(d, "lkh_2opt_calls").as_u64() +
                                                          at(d, "lkh_3opt_calls").as_u64() +
                                                          at(d, "lkh_full_calls").as_u64());
        EXPECT_EQ(testing::object_keys_in_order(answer.out, "diagnostics"),
                  testing::kDiagnosticsKeys);
    }
}

// Hybrid mode races the candidate types the problem supports, in a fixed order: four for 2-D
// points, two for 3-D points or a matrix. The race's best seed becomes the anchor. The backend is
// the process pool, with at least one LKH worker even when 0 are requested.
TEST_F(SolveE2e, HybridModeRacesTheVariantsOfTheProblem) {
    struct Case {
        std::string_view name;
        Shape shape;
        uint64_t lkh_workers;
        std::vector<std::string_view> variants;
    };
    const Case cases[] = {
        {"2-D", Shape::Points2d, 0, {"ALPHA", "DELAUNAY", "DELAUNAY PURE", "POPMUSIC"}},
        {"3-D", Shape::Points3d, 2, {"ALPHA", "POPMUSIC"}},
        {"explicit", Shape::Explicit, 0, {"ALPHA", "POPMUSIC"}},
    };
    const uint64_t cpus = quelmar::available_processors();
    uint64_t seed = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Problem p = random_problem(c.shape, 30, ++seed);
        const uint64_t workers = std::min(c.lkh_workers, cpus);
        // The request's candidate type plays no part in this mode.
        const std::string extra = R"("candidate_set_type":"QUADRANT","runtime":{"workers":)"
                                  R"({"run":1,"batch":1,"lkh":)" +
                                  std::to_string(workers) + "}}";
        const Answer answer = solve(request_json(p, "hybrid_kolvane", extra));
        ASSERT_NO_FATAL_FAILURE(expect_solution(answer, p));
        const JsonValue& d = at(answer.doc, "diagnostics");
        EXPECT_EQ(at(d, "solver_mode").as_string(), "hybrid_kolvane");
        EXPECT_EQ(at(d, "local_search_backend").as_string(),
                  "LKH_3_0_10_FFI_SELECTIVE_PROCESS_POOL");
        EXPECT_EQ(at(d, "lkh_parallel_workers").as_u64(), std::max<uint64_t>(workers, 1));
        EXPECT_EQ(at(d, "lkh_hybrid_seed_runs").as_u64(), 10u);
        EXPECT_EQ(at(d, "lkh_hybrid_seed_time_limit_ms").as_u64(), 0u);
        EXPECT_EQ(at(d, "lkh_seed_calls").as_u64(), 1u);
        const JsonValue& anchor = at(d, "lkh_anchor_cost");
        ASSERT_EQ(anchor.kind(), JsonValue::Kind::Unsigned);
        // The final cost is at most the anchor's, which is the cost of the selected seed.
        EXPECT_LE(at(answer.doc, "cost_scaled").as_u64(), anchor.as_u64());

        const auto& attempts = at(d, "lkh_seed_race_attempts").as_array();
        ASSERT_EQ(attempts.size(), c.variants.size());
        // Exactly one attempt may be selected. Its cost must be the anchor, the anchor must equal
        // the lowest attempt cost, and the reported seed candidate type must be that attempt's.
        size_t selected = 0;
        uint64_t best = UINT64_MAX;
        for (size_t k = 0; k < attempts.size(); ++k) {
            const JsonValue& a = attempts[k];
            EXPECT_EQ(at(a, "candidate_set_type").as_string(), c.variants[k]);
            EXPECT_EQ(at(a, "status").as_string(), "success");
            EXPECT_EQ(a.find("error"), nullptr);
            best = std::min(best, at(a, "cost").as_u64());
            if (at(a, "selected").as_bool()) {
                ++selected;
                EXPECT_EQ(at(d, "lkh_seed_candidate_type").as_string(), c.variants[k]);
                EXPECT_EQ(at(a, "cost").as_u64(), anchor.as_u64());
            }
        }
        EXPECT_EQ(selected, 1u);
        EXPECT_EQ(anchor.as_u64(), best);
        EXPECT_EQ(testing::object_keys_in_order(answer.out, "diagnostics"),
                  testing::kDiagnosticsKeys);
    }
}

// The largest LKH step limits, which no step of a small instance reaches: with
// pinned workers a run is the same on every machine however busy (the fast
// profile's limits cut steps on a loaded one).
constexpr std::string_view kUnboundLimits =
    R"("overrides":{"lkh_cooperation":{"limits":{"seed_ms":600000,"scout_ms":600000,)"
    R"("intensify_ms":600000,"kick_ms":600000,"final_polish_ms":600000}}})";

// One run thread, one batch thread and `lkh` LKH workers.
std::string pinned_workers(uint64_t lkh) {
    return R"("runtime":{"workers":{"run":1,"batch":1,"lkh":)" + std::to_string(lkh) + "}}";
}

// The workers start before the local LKH set-up and take its preprocessing:
// the answer is the one without workers, but for the pool's own diagnostics
// and the timings.
TEST_F(SolveE2e, KolvaneModeAnswersAlikeWithAndWithoutWorkers) {
    const uint64_t workers = std::min<uint64_t>(2, quelmar::available_processors());
    // These keys, plus every key starting with timing_, may differ between the two runs; every
    // other diagnostic must be equal.
    const std::set<std::string, std::less<>> pool_keys = {
        "local_search_backend", "lkh_parallel_workers", "lkh_parallel_requests",
        "lkh_max_parallel_requests"};
    const Problem problems[] = {random_problem(Shape::Points2d, 60, 71),
                                random_problem(Shape::Explicit, 40, 72)};
    for (const Problem& p : problems) {
        std::vector<Answer> answers;
        for (const uint64_t lkh : {uint64_t{0}, workers}) {
            const std::string extra = std::string(kUnboundLimits) + "," + pinned_workers(lkh);
            answers.push_back(solve(request_json(p, "kolvane", extra)));
            ASSERT_NO_FATAL_FAILURE(expect_solution(answers.back(), p));
        }
        EXPECT_EQ(route_of(answers[0].doc), route_of(answers[1].doc));
        EXPECT_EQ(at(answers[0].doc, "cost_scaled"), at(answers[1].doc, "cost_scaled"));
        const JsonValue& alone = at(answers[0].doc, "diagnostics");
        const JsonValue& pooled = at(answers[1].doc, "diagnostics");
        EXPECT_EQ(at(pooled, "lkh_parallel_workers").as_u64(), workers);
        for (const auto& [key, value] : alone.as_object()) {
            if (key.starts_with("timing_") || pool_keys.contains(key)) continue;
            EXPECT_EQ(at(pooled, key), value) << key;
        }
        // Comparing sizes catches a key that only the pooled answer has, which the loop over
        // alone's keys would not see.
        EXPECT_EQ(pooled.as_object().size(), alone.as_object().size());
    }
}

// A file of the test data as an explicit request of the instance's own
// distances; no costs when it cannot be read.
Problem tsplib_matrix(std::string_view file) {
    Problem p;
    p.shape = Shape::Explicit;
    // The instance's own metric supplies every distance, so the explicit request keeps its
    // rounding and the listed optimum still applies.
    auto parsed = read_tsplib_file(std::string(QUELMAR_TEST_DATA_DIR) + "/" + std::string(file));
    // An unreadable file gives empty costs; callers assert against that, so the failure names the
    // file.
    if (!parsed.has_value()) return p;
    const Metric& m = parsed->metric;
    for (uint64_t i = 0; i < m.dimension(); ++i) {
        std::vector<int64_t> row;
        for (uint64_t j = 0; j < m.dimension(); ++j) row.push_back(m.distance(i, j));
        p.costs.push_back(row);
    }
    return p;
}

// The TSPLIB optimum as an explicit request of the instance's own distances,
// with pinned workers and unbound LKH steps.
TEST_F(SolveE2e, SmallTsplibInstancesReachTheirOptimumWithTheFastProfile) {
    struct Case {
        std::string_view file;
        int64_t optimum;
    };
    const Case cases[] = {{"gr17.tsp", 2085},     {"bays29.tsp", 2020}, {"dantzig42.tsp", 699},
                          {"berlin52.tsp", 7542}, {"pr76.tsp", 108159}, {"kroA100.tsp", 21282},
                          {"kroC100.tsp", 20749}, {"gr120.tsp", 6942},  {"pr144.tsp", 58537},
                          {"pr152.tsp", 73682}};
    const std::string unbound = std::string(kUnboundLimits) + "," + pinned_workers(0);
    for (const Case& c : cases) {
        const Problem p = tsplib_matrix(c.file);
        ASSERT_FALSE(p.costs.empty()) << c.file;
        // Each instance runs in both modes with no LKH workers, and the cost must equal the listed
        // optimum exactly.
        for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
            SCOPED_TRACE(std::string(c.file) + " " + std::string(mode));
            const Answer answer = solve(request_json(p, mode, unbound));
            ASSERT_NO_FATAL_FAILURE(expect_solution(answer, p));
            EXPECT_EQ(static_cast<int64_t>(at(answer.doc, "cost_scaled").as_u64()), c.optimum);
        }
    }
}

// The search counters a golden solve pins.
constexpr std::array<std::string_view, 14> kGoldenCounters = {
    "stats_iterations",
    "stats_candidate_states",
    "stats_local_search_calls",
    "stats_scout_evaluations",
    "stats_intensify_evaluations",
    "stats_final_polish_evaluations",
    "stats_accepted_moves",
    "stats_global_best_updates",
    "lkh_seed_calls",
    "lkh_parallel_requests",
    "lkh_2opt_calls",
    "lkh_3opt_calls",
    "lkh_full_calls",
    "lkh_skipped_requests",
};

// berlin52 in each solver mode, with pinned workers and unbound LKH steps:
// the route, its cost and the search counters recorded from the solver as it
// stands. Not pinned: the timings, the pool's size (it follows the processors)
// and its peak of requests in flight.
TEST_F(SolveE2e, GoldenSolvesReturnTheRecordedRouteAndCounters) {
    const std::vector<uint64_t> kolvane_route = {
        37, 47, 23, 4,  14, 5,  3,  24, 11, 27, 26, 25, 46, 12, 13, 51, 10, 50,
        32, 42, 9,  8,  7,  40, 18, 44, 31, 48, 0,  21, 30, 17, 2,  16, 20, 41,
        6,  1,  29, 22, 19, 49, 28, 15, 45, 43, 33, 34, 35, 38, 39, 36};
    struct Case {
        std::string_view name;
        std::string_view mode;
        uint64_t lkh_workers;
        std::vector<uint64_t> route;
        std::array<uint64_t, kGoldenCounters.size()> counters;
    };
    // The two kolvane cases share the route and differ only in lkh_parallel_requests, so handing
    // work to the pool leaves the search itself unchanged. The hybrid route is the kolvane route
    // rotated to start at node 0.
    const Case cases[] = {
        {"kolvane",
         "kolvane",
         0,
         kolvane_route,
         {24, 193, 195, 1, 6, 1, 20, 1, 0, 0, 6, 0, 2, 187}},
        {"kolvane with LKH workers",
         "kolvane",
         2,
         kolvane_route,
         {24, 193, 195, 1, 6, 1, 20, 1, 0, 8, 6, 0, 2, 187}},
        {"hybrid_kolvane",
         "hybrid_kolvane",
         0,
         {0,  21, 30, 17, 2,  16, 20, 41, 6,  1, 29, 22, 19, 49, 28, 15, 45, 43,
          33, 34, 35, 38, 39, 36, 37, 47, 23, 4, 14, 5,  3,  24, 11, 27, 26, 25,
          46, 12, 13, 51, 10, 50, 32, 42, 9,  8, 7,  40, 18, 44, 31, 48},
         {24, 188, 191, 2, 6, 1, 20, 1, 1, 9, 7, 0, 2, 182}},
    };
    const Problem p = tsplib_matrix("berlin52.tsp");
    ASSERT_FALSE(p.costs.empty());
    // Worker counts are capped at the processors like everywhere else in this file.
    const uint64_t cpus = quelmar::available_processors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string extra =
            std::string(kUnboundLimits) + "," + pinned_workers(std::min(c.lkh_workers, cpus));
        const Answer answer = solve(request_json(p, c.mode, extra));
        ASSERT_NO_FATAL_FAILURE(expect_solution(answer, p));
        EXPECT_EQ(route_of(answer.doc), c.route);
        EXPECT_EQ(at(answer.doc, "cost_scaled").as_u64(), 7542u);  // the optimum
        const JsonValue& d = at(answer.doc, "diagnostics");
        for (size_t k = 0; k < kGoldenCounters.size(); ++k) {
            EXPECT_EQ(at(d, kGoldenCounters[k]).as_u64(), c.counters[k]) << kGoldenCounters[k];
        }
    }
}

// ---- failures --------------------------------------------------------------------

TEST_F(SolveE2e, EveryReachableErrorCodeHasItsExitCode) {
    // The cases cover each code a request can reach through the real program: a parse error, a
    // schema error, a settings range, problem data with only two points, and two LKH failures. The
    // LKH failures are QUADRANT candidates on a matrix and a point 3000000 away at scale 1000.
    // Only the request and settings errors name a field.
    const Problem small = random_problem(Shape::Points2d, 12, 3);
    Problem quadrant_matrix = random_problem(Shape::Explicit, 12, 4);
    struct Case {
        std::string_view name;
        std::string request;
        int exit_code;
        std::string_view code;
        std::optional<std::string_view> field;
    };
    const Case cases[] = {
        {"not JSON", "{", 2, "invalid_json", std::nullopt},
        {"schema",
         R"({"schema_version":3,"job_id":"j","profile":"fast","problem":)" + problem_json(small) +
             "}",
         2, "invalid_input", "schema_version"},
        {"settings", request_json(small, "kolvane", R"("overrides":{"kolvane":{"runs":0}})"), 2,
         "invalid_settings", "overrides.kolvane.runs"},
        {"problem data",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_2D","points":[[0,0],[1,1]]}})",
         2, "invalid_input", "problem"},
        {"LKH rejects quadrant without coordinates",
         request_json(quadrant_matrix, "kolvane", R"("candidate_set_type":"QUADRANT")"), 5,
         "lkh_failure", std::nullopt},
        {"edge costs beyond LKH's range",
         R"({"schema_version":1,"job_id":"j","profile":"fast","solver_mode":"hybrid_kolvane",)"
         R"("problem":{"metric":"EXACT_2D","points":[[0,0],[3000000,0],[0,1],[1,1]]}})",
         5, "lkh_failure", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = solve(c.request);
        EXPECT_EQ(answer.exit_code, c.exit_code);
        EXPECT_EQ(at(answer.doc, "status").as_string(), "error");
        const JsonValue& error = at(answer.doc, "error");
        EXPECT_EQ(at(error, "code").as_string(), c.code);
        if (c.field) {
            EXPECT_EQ(at(error, "field").as_string(), *c.field);
        } else {
            EXPECT_EQ(error.find("field"), nullptr);
        }
    }
}

// The local LKH set-up fails while the workers started for it wait for its
// preprocessing: the answer is the one without workers, and the workers end
// quietly, before they could start a set-up of their own, with nothing of
// theirs left (solve() checks standard error, TMPDIR and children). Repeated:
// whether a worker could get that far is a race.
TEST_F(SolveE2e, AFailedLocalSetUpAnswersAsWithoutWorkers) {
    const Problem matrix = random_problem(Shape::Explicit, 12, 4);
    const uint64_t workers = std::min<uint64_t>(2, quelmar::available_processors());
    // QUADRANT on a matrix with no coordinates makes the local LKH set-up fail with exit 5; lkh
    // selects how many workers are started.
    auto answer_with = [&](uint64_t lkh) {
        const std::string extra = R"("candidate_set_type":"QUADRANT",)" + pinned_workers(lkh);
        const Answer answer = solve(request_json(matrix, "kolvane", extra));
        EXPECT_EQ(answer.exit_code, 5);
        return answer.out;
    };
    const std::string alone = answer_with(0);
    EXPECT_NE(alone.find("QUADRANT candidate sets need node coordinates"), std::string::npos)
        << alone;
    // Repeats stop after the first failure, so one mismatch is reported once rather than twenty
    // times.
    for (int repeat = 0; repeat < 20 && !HasFailure(); ++repeat) {
        SCOPED_TRACE(repeat);
        EXPECT_EQ(answer_with(workers), alone);
    }
}

TEST_F(SolveE2e, AnUnusableTemporaryDirectoryIsAnInitializationFailure) {
    // The child inherits this process's environment, so the solver's TMPDIR is a directory that
    // does not exist.
    setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
    const Problem p = random_problem(Shape::Points2d, 10, 5);
    const auto run = run_program(QUELMAR_EXE, {"solve-json"}, request_json(p, "kolvane"));
    EXPECT_EQ(run.exit_code, 4);
    const auto doc = parse_json(run.out);
    ASSERT_TRUE(doc.has_value()) << run.out;
    EXPECT_EQ(at(at(*doc, "error"), "code").as_string(), "initialization_failure");
    EXPECT_EQ(at(*doc, "job_id").as_string(), "e2e");
    // The job id is echoed although the solve never started. The empty tmp_ also shows that the
    // program did not create the missing directory.
    expect_no_leftovers();
}

// The checks of the command in their fixed order, through the real program.
// Requests that pass the job-id and profile checks stop at a bad "lkh" value,
// so no solve runs.
TEST_F(SolveE2e, ChecksRunInTheirFixedOrder) {
    const std::string problem = problem_json(random_problem(Shape::Points2d, 8, 6));
    // move_type 2 fails the LKH value check, the last check before the problem. A request that
    // reports lkh.move_type therefore passed every earlier check.
    const std::string stop = R"(,"lkh":{"move_type":2})";
    auto with_id = [&](std::string_view id_json) {
        return R"({"schema_version":1,"job_id":)" + std::string(id_json) +
               R"(,"profile":"fast","problem":)" + problem + stop + "}";
    };
    // 128 one-byte characters make the longest job id accepted. The limit counts bytes, so 43
    // three-byte characters (129 bytes) fail even though they are only 43 characters.
    const std::string id128(128, 'a');
    std::string id129_utf8;
    for (int k = 0; k < 43; ++k) id129_utf8 += "\xE2\x82\xAC";  // 43 x U+20AC = 129 bytes
    struct Case {
        std::string_view name;
        std::string request;
        std::string_view message;  // prefix
        std::optional<std::string_view> field;
        // The job_id expected to be echoed. nullopt means the document has none, because decoding
        // failed before the id was read. Once decoded, the id is echoed even when it is itself
        // invalid (empty or too long).
        std::optional<std::string> job_id;
    };
    // Decoding errors come first and name no field or job id: empty input, a non-object, a
    // byte-order mark, a float where u32 is expected, an unknown key. Then come schema version,
    // job id (byte length, then control characters: tab and U+0085 fail, U+00A0 passes), profile,
    // settings ranges, candidate type, LKH values and finally the problem. With two job_id keys,
    // the last one is used.
    const Case cases[] = {
        {"empty input", "", "EOF while parsing a value at line 1 column 0", std::nullopt,
         std::nullopt},
        {"an array", "[]", "solve request must be a JSON object", std::nullopt, std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", std::nullopt,
         std::nullopt},
        {"a float schema version fails in decoding",
         R"({"schema_version":1.0,"job_id":"j","profile":"fast","problem":)" + problem + "}",
         "invalid type: floating point `1.0`, expected u32", std::nullopt, std::nullopt},
        {"an unknown key before a missing job id",
         R"({"schema_version":1,"zzz":1,"profile":"fast","problem":)" + problem + "}",
         "unknown field `zzz`", std::nullopt, std::nullopt},
        {"schema before job id",
         R"({"schema_version":2,"job_id":"","profile":"fast","problem":)" + problem + "}",
         "unsupported protocol schema 2; expected 1", "schema_version", ""},
        {"the last of two job ids",
         R"({"schema_version":1,"job_id":"first","job_id":"","profile":"fast","problem":)" +
             problem + "}",
         "must contain 1 to 128 bytes", "job_id", ""},
        {"128 bytes pass", with_id("\"" + id128 + "\""), "must be between 3 and 5", "lkh.move_type",
         id128},
        {"129 bytes fail", with_id("\"" + id128 + "b\""), "must contain 1 to 128 bytes", "job_id",
         id128 + "b"},
        {"43 three-byte characters fail", with_id("\"" + id129_utf8 + "\""),
         "must contain 1 to 128 bytes", "job_id", id129_utf8},
        {"a tab", with_id(R"("a\tb")"), "must not contain control characters", "job_id", "a\tb"},
        {"U+0085", with_id(R"("a\u0085b")"), "must not contain control characters", "job_id",
         "a\xC2\x85"
         "b"},
        {"U+00A0 passes", with_id(R"("a\u00a0b")"), "must be between 3 and 5", "lkh.move_type",
         "a\xC2\xA0"
         "b"},
        {"a profile alias with blanks passes",
         R"({"schema_version":1,"job_id":"j","profile":" Quality ","problem":)" + problem + stop +
             "}",
         "must be between 3 and 5", "lkh.move_type", "j"},
        {"an unknown profile is quoted as sent",
         R"({"schema_version":1,"job_id":"j","profile":"fast!","problem":)" + problem + "}",
         "unknown profile 'fast!'; expected fast, balanced, or heavy", "profile", "j"},
        {"settings before the candidate type",
         R"({"schema_version":1,"job_id":"j","profile":"fast","candidate_set_type":"x",)"
         R"("runtime":{"seed_count":2000},"problem":)" +
             problem + "}",
         "must be between 0 and 1024, got 2000", "runtime.seed_count", "j"},
        {"candidate type before the LKH values",
         R"({"schema_version":1,"job_id":"j","profile":"fast","candidate_set_type":"delaunay_pure",)"
         R"("problem":)" +
             problem + stop + "}",
         "unknown candidate-set type 'delaunay_pure'; expected ALPHA, DELAUNAY, DELAUNAY PURE, "
         "POPMUSIC, or QUADRANT",
         "candidate_set_type", "j"},
        {"LKH values before the problem",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_2D","points":[]})" +
             stop + "}",
         "must be between 3 and 5", "lkh.move_type", "j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = solve(c.request);
        EXPECT_EQ(answer.exit_code, 2);
        EXPECT_EQ(at(answer.doc, "status").as_string(), "error");
        const JsonValue& error = at(answer.doc, "error");
        const std::string& message = at(error, "message").as_string();
        // Only a prefix of the message is compared, so any detail after it is not checked.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        if (c.field) {
            EXPECT_EQ(at(error, "field").as_string(), *c.field);
            // A bad "lkh" value is the request's fault, not the settings'.
            if (c.field->starts_with("lkh.")) {
                EXPECT_EQ(at(error, "code").as_string(), "invalid_input");
            }
        } else {
            EXPECT_EQ(error.find("field"), nullptr);
        }
        if (c.job_id) {
            EXPECT_EQ(at(answer.doc, "job_id").as_string(), *c.job_id);
        } else {
            EXPECT_EQ(answer.doc.find("job_id"), nullptr);
        }
    }
}

}  // namespace
}  // namespace quelmar
