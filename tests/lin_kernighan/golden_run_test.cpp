// Golden runs: whole searches of our Lin-Kernighan library on TSPLIB instances
// with fixed seeds, each pinned by its final tour (a hash of the order), its
// cost, the generator state it leaves and what it did (trials, kicks kept,
// trials a remembered chain spared, moves by kind). A changed rule of the
// search -- which edges a move may add or remove again, the gain criterion,
// which equal-cost tour a chain keeps, the kick, the memo -- changes one of
// them even where every unit test of the rule still passes.
//
// No deadline can bind (none is given), runs use no threads, and the
// candidates come from the ascent, which depends on the problem alone. When a
// change to the search is meant to change its results, the failure prints the
// new row to paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/search.h"
#include "lin_kernighan/solver.h"
#include "tsplib/tsplib.h"

namespace {

lk::Problem load(std::string_view file) {
    std::ifstream in(std::string(QUELMAR_TEST_DATA_DIR) + "/" + std::string(file));
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = quelmar::parse_tsplib(text.str());
    if (!in || !parsed.has_value()) throw std::runtime_error("unreadable " + std::string(file));
    return lk::Problem(parsed.value().metric);
}

// FNV-1a over the order: the start node and the direction count.
uint64_t order_hash(const std::vector<int>& order) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int v : order) {
        for (int i = 0; i < 4; ++i) {
            h ^= (static_cast<uint32_t>(v) >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ULL;
        }
    }
    return h;
}

// One call of find_tour as pinned.
struct Result {
    int64_t cost = 0;
    uint64_t tour = 0;  // order_hash of the tour
    uint64_t rng = 0;   // the generator state the run leaves
    lk::RunStats stats;
    bool operator==(const Result&) const = default;
};

std::string row(const Result& r) {
    const lk::RunStats& s = r.stats;
    const lk::MoveCounts& m = s.moves;
    std::ostringstream out;
    out << "{" << r.cost << ", 0x" << std::hex << r.tour << "ULL, 0x" << r.rng << "ULL" << std::dec
        << ", {" << s.trials << ", " << s.kicks_kept << ", " << s.recalled_trials << ", {{";
    for (size_t k = 0; k < m.closed.size(); ++k) out << (k ? ", " : "") << m.closed[k];
    out << "}, " << m.chained << ", " << m.patched << ", " << m.pass_2opt << ", " << m.inserted
        << "}}}";
    return out.str();
}

void PrintTo(const Result& r, std::ostream* out) { *out << row(r); }

// The setting of one golden run on an instance with its ALPHA candidates (5
// per node) and pi.
struct Setting {
    lk::Parameters params;  // of the candidates
    bool pi = true;         // search the ascent's transformed costs
    lk::RunConfig config;
    uint64_t seed = 0;
    bool polish = false;  // from a 2-opt local optimum of a greedy tour
    int calls = 1;        // calls sharing one SearchEngines
};

struct Case {
    std::string_view name;
    std::string_view file;
    std::function<void(Setting&, int n)> setup;
    std::vector<Result> expected;  // one per call
};

lk::MoveConfig full_moves() { return lk::move_config(lk::Parameters{}, lk::PolishMode::Full); }

std::vector<Case> cases() {
    return {
        // A run from greedy starts as the solver makes it: two opening
        // chains, their merge, then kicks of the merged tour, all on the
        // transformed costs with every move of the library.
        {"a280 run, 5-opt moves, opening chains",
         "a280.tsp",
         [](Setting& r, int) {
             r.config.trials = 120;
             r.seed = 11;
         },
         {{2579,
           0x9eab779dc19ce0e9ULL,
           0x48332ab93fa70e9fULL,
           {120, 61, 0, {{0, 0, 507, 325, 223, 429}, 9561, 1219, 0, 0}}}}},
        // A polish as the solver makes it: a given tour, a first pass with
        // node insertion (which 3 candidates a node leave work for), odd
        // chains on the original costs, a stall limit; the second call meets
        // the first chain's start again and goes on from where it stalled.
        {"pr439 polish twice, stalling, remembered chain",
         "pr439.tsp",
         [](Setting& r, int n) {
             r.params.max_candidates = 3;
             r.config.trials = n;
             r.config.stall_trials = 50;
             r.seed = 5;
             r.polish = true;
             r.calls = 2;
         },
         {{107243,
           0xcc2db74af6681a05ULL,
           0xde1d977faa277ea8ULL,
           {231, 14, 0, {{0, 0, 1314, 716, 285, 274}, 6828, 1585, 19, 2}}},
          {107243,
           0xcc2db74af6681a05ULL,
           0xde1d977faa277ea8ULL,
           {162, 11, 69, {{0, 0, 939, 515, 218, 194}, 4215, 1111, 12, 2}}}}},
        // A short polish on the original costs of a drilling board, whose
        // many equal distances put the strictness of each gain test to work.
        {"a280 polish on original costs, ties",
         "a280.tsp",
         [](Setting& r, int) {
             r.params.max_candidates = 3;
             r.pi = false;
             r.config.trials = 60;
             r.config.stall_trials = 20;
             r.seed = 13;
             r.polish = true;
         },
         {{2579,
           0xe443f50e532a267dULL,
           0xa29f7f1985c9580bULL,
           {53, 22, 0, {{0, 0, 341, 159, 93, 87}, 1365, 412, 0, 2}}}}},
        // 4-opt moves on the two-level list, with chains of at most 8 moves
        // and 3 alternatives per level.
        {"rat783 run, 4-opt moves, two-level tour, narrow",
         "rat783.tsp",
         [](Setting& r, int) {
             r.config.trials = 30;
             r.config.tour = lk::TourForm::TwoLevel;
             r.config.moves.move_type = 4;
             r.config.moves.max_swaps = 8;
             r.config.moves.max_breadth = 3;
             r.seed = 3;
         },
         {{8813,
           0x80f8e2a2c02da8afULL,
           0xc2e2c352d42604bbULL,
           {30, 6, 0, {{0, 0, 233, 157, 190, 0}, 4404, 380, 3, 0}}}}},
        // 3-opt moves without patching or the restriction, on the original
        // costs: too few trials for opening chains.
        {"pr439 run, 3-opt moves, plain",
         "pr439.tsp",
         [](Setting& r, int) {
             r.config.trials = 35;
             r.pi = false;
             r.config.moves.move_type = 3;
             r.config.moves.gain23 = false;
             r.config.moves.patching_c = 0;
             r.config.moves.restricted_search = false;
             r.seed = 8;
         },
         {{107355,
           0x1a73458bf3c345c9ULL,
           0x4de234538c610b63ULL,
           {35, 4, 0, {{0, 0, 483, 596, 0, 0}, 9762, 0, 0, 0}}}}},
        // The 2-opt and 3-opt polish modes: one descent each from a greedy tour.
        {"a280 2-opt descent",
         "a280.tsp",
         [](Setting& r, int) {
             r.config.moves = lk::move_config(lk::Parameters{}, lk::PolishMode::TwoOpt);
             r.pi = false;
             r.seed = 21;
         },
         {{2789,
           0xc722ddaf6d379d41ULL,
           0xffeff188f19d95dcULL,
           {1, 0, 0, {{0, 0, 57, 0, 0, 0}, 0, 0, 0, 0}}}}},
        {"rat783 3-opt descent",
         "rat783.tsp",
         [](Setting& r, int) {
             r.config.moves = lk::move_config(lk::Parameters{}, lk::PolishMode::ThreeOpt);
             r.pi = false;
             r.seed = 22;
         },
         {{8974,
           0xe440907c355fa743ULL,
           0x9cb2ba5595f28804ULL,
           {1, 0, 0, {{0, 0, 97, 141, 0, 0}, 0, 0, 0, 0}}}}},
    };
}

TEST(GoldenRun, WholeSearchesGiveTheirPinnedToursCostsAndCounts) {
    lk::RunStats total;  // over every call, to check what the table covers
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const lk::Problem problem = load(c.file);
        const int n = problem.dimension();
        Setting r;
        r.config.moves = full_moves();
        c.setup(r, n);
        const lk::Parameters& params = r.params;
        const lk::CandidateBuild build = lk::build_candidates(problem, params, lk::process_clock());
        if (r.pi) r.config.transform = {build.pi, params.precision};
        std::vector<int> start;
        if (r.polish) {
            lk::RunConfig descent;
            descent.moves = lk::move_config(params, lk::PolishMode::TwoOpt);
            uint64_t state = r.seed + 1000;
            lk::find_tour(problem, build.set, descent, state, lk::Deadline::never(), {}, start);
            ASSERT_EQ(start.size(), static_cast<size_t>(n));
        }
        lk::SearchEngines engines;
        std::vector<Result> got;
        std::vector<std::vector<int>> tours;
        for (int call = 0; call < r.calls; ++call) {
            Result result;
            std::vector<int> out;
            result.rng = r.seed;
            result.cost = lk::find_tour(problem, build.set, r.config, result.rng,
                                        lk::Deadline::never(), start, out, &engines, &result.stats);
            ASSERT_EQ(result.cost, lk::tour_cost(problem, out));
            result.tour = order_hash(out);
            got.push_back(result);
            tours.push_back(out);
        }
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.expected[i]) << "call " << i;
            // A remembered chain changes how long a call takes, never its tour.
            EXPECT_EQ(tours[i], tours[0]);
            const lk::RunStats& s = got[i].stats;
            total.trials += s.trials;
            total.kicks_kept += s.kicks_kept;
            total.recalled_trials += s.recalled_trials;
            for (size_t k = 0; k < s.moves.closed.size(); ++k)
                total.moves.closed[k] += s.moves.closed[k];
            total.moves.chained += s.moves.chained;
            total.moves.patched += s.moves.patched;
            total.moves.pass_2opt += s.moves.pass_2opt;
            total.moves.inserted += s.moves.inserted;
        }
    }
    // The table exercises every move kind, the kicks and the memo.
    for (int k = 2; k <= 5; ++k) EXPECT_GT(total.moves.closed[k], 0u) << k << "-opt";
    EXPECT_GT(total.moves.chained, 0u);
    EXPECT_GT(total.moves.patched, 0u);
    EXPECT_GT(total.moves.pass_2opt, 0u);
    EXPECT_GT(total.moves.inserted, 0u);
    EXPECT_GT(total.kicks_kept, 0);
    EXPECT_GT(total.recalled_trials, 0);
}

}  // namespace
