// Tour quality and time of the Lin-Kernighan searches on TSPLIB instances.
//
// Per instance, on its ALPHA candidates (5 per node, the ascent's time shown):
// the 2-opt and 3-opt local optima and one LK trial (MOVE_TYPE 5) from the
// greedy start, then one run of n trials (or --trials), each with its gap to
// the known optimum and its search time; then the polish times: mode 0 on the
// run's tour made about 1% costlier by random double bridges, modes 2 and 3
// on the run's tour; last, the time to the optimum: the same runs stopped as
// soon as they reach it, their mean search time and how many did. Prints a
// table; not a test.
//
// Usage: lk_search_bench [--dir DIR] [--trials T] [--seeds S] [--seconds L] [--no-pi]
//                        [--no-time-to-opt] [name:optimum ...]
//        lk_search_bench --random N ALPHA|QUADRANT   (one trial on N random points)
//   Instances are read from DIR (default: ../shared/tsplib beside the source);
//   --seeds runs the n-trial run S times and reports the mean gap and how
//   often it hit the optimum;
//   --no-pi searches on the original costs instead of the ascent's transformed ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/search.h"
#include "lin_kernighan/solver.h"
#include "tsplib/tsplib.h"
#include "util/rng.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The moves of polish mode `code` (0, 2 or 3) under the default parameters.
lk::MoveConfig polish_mode(int code) {
    return lk::move_config(lk::Parameters{}, static_cast<lk::PolishMode>(code));
}

// Random double bridges on a copy of `t` until it costs about 1% more.
std::vector<int> worsened(const lk::Problem& p, std::vector<int> t, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    const int64_t target = lk::tour_cost(p, t) + lk::tour_cost(p, t) / 100;
    const int n = static_cast<int>(t.size());
    while (lk::tour_cost(p, t) < target) {
        // Reverse a short segment: a local 2-opt change.
        int i = static_cast<int>(rng.next_below(static_cast<uint64_t>(n - 12)));
        int len = 2 + static_cast<int>(rng.next_below(10));
        std::reverse(t.begin() + i + 1, t.begin() + i + 1 + len);
    }
    return t;
}

// One trial of find seed (greedy construction plus LK) on n random uniform
// points, against the ascent's lower bound; then a polish of a random tour
// under a 0.05 s limit, to show how closely the deadline is kept.
void random_uniform(int n, const std::string& type) {
    quelmar::XorShift64Star rng(5);
    std::vector<double> xy;
    xy.reserve(2 * static_cast<size_t>(n));
    for (int i = 0; i < 2 * n; ++i) xy.push_back(static_cast<double>(rng.next_below(1000000)));
    lk::Problem p = lk::Problem::points_2d(xy, 1);
    lk::Parameters params;
    params.max_candidates = 5;
    params.candidate_set_type =
        type == "QUADRANT" ? lk::CandidateSetType::Quadrant : lk::CandidateSetType::Alpha;
    double t0 = now();
    lk::CandidateBuild build = lk::build_candidates(p, params, lk::process_clock());
    const double ascent = now() - t0;
    lk::RunConfig rc;
    rc.trials = 1;
    rc.transform = {build.pi, params.precision};
    uint64_t seed = 1;
    std::vector<int> out;
    t0 = now();
    int64_t cost = lk::find_tour(p, build.set, rc, seed, lk::Deadline::never(), {}, out);
    const double search = now() - t0;
    const double bound = build.stats.lower_bound;
    std::printf("random %d (%s): candidates %.2f s, one trial %.2f s, %.2f%% above the bound\n", n,
                type.c_str(), ascent, search, 100.0 * (static_cast<double>(cost) - bound) / bound);
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[i] = i;  // random points: index order is a random tour
    t0 = now();
    lk::improve_tour(p, build.set, order, lk::MoveConfig{},
                     lk::Deadline::after(lk::process_clock(), 0.05));
    std::printf("  polish of a random tour with a 0.05 s limit returned after %.3f s\n",
                now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t trials = -1;
    int seeds = 1;
    double seconds = 0;
    bool use_pi = true;
    bool time_to_opt = true;
    std::string dir = QUELMAR_TSPLIB_DIR;
    std::vector<std::pair<std::string, int64_t>> instances;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--trials" && i + 1 < argc)
            trials = std::atoll(argv[++i]);
        else if (a == "--seeds" && i + 1 < argc)
            seeds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-pi")
            use_pi = false;
        else if (a == "--no-time-to-opt")
            time_to_opt = false;
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--random" && i + 2 < argc) {
            int n = std::atoi(argv[++i]);
            random_uniform(n, argv[++i]);
            return 0;
        } else {
            auto colon = a.find(':');
            instances.emplace_back(a.substr(0, colon), std::atoll(a.c_str() + colon + 1));
        }
    }
    if (instances.empty()) {
        instances = {{"kroA100", 21282}, {"gr120", 6942},    {"brg180", 1950},   {"lin318", 42029},
                     {"pcb442", 50778},  {"pa561", 2763},    {"rat783", 8806},   {"pr1002", 259045},
                     {"fl1577", 22249},  {"pr2392", 378032}, {"pcb3038", 137694}};
    }
    std::printf(
        "%-9s %5s %6s | %7s %6s | %7s %6s | %7s %6s | %7s %7s %5s | %7s %6s %6s | %6s %5s\n",
        "instance", "n", "asc s", "2opt%", "s", "3opt%", "s", "LK%", "s", "run%", "s", "opt",
        "pol0 ms", "pol2", "pol3", "to opt", "hit");
    double sum_gap = 0;
    int counted = 0;
    for (auto& [name, opt] : instances) {
        std::ifstream in(dir + "/" + name + ".tsp");
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = quelmar::parse_tsplib(text.str());
        if (!in || !parsed.has_value()) {
            std::printf("%-9s unreadable\n", name.c_str());
            continue;
        }
        lk::Problem p(parsed.value().metric);
        const int n = p.dimension();
        lk::Parameters params;
        params.candidate_set_type = lk::CandidateSetType::Alpha;
        params.max_candidates = 5;
        double t0 = now();
        lk::CandidateBuild build = lk::build_candidates(p, params, lk::process_clock());
        const double ascent = now() - t0;
        const lk::CandidateSet& cands = build.set;
        auto gap = [optimum = opt](int64_t c) {
            return 100.0 * static_cast<double>(c - optimum) / static_cast<double>(optimum);
        };
        auto run = [&](const lk::MoveConfig& m, int64_t t, uint64_t seed, double* secs,
                       std::vector<int>* tour,
                       int64_t stop_at = std::numeric_limits<int64_t>::min()) {
            lk::RunConfig rc;
            rc.trials = t;
            rc.stop_at = stop_at;
            rc.moves = m;
            if (use_pi) rc.transform = {build.pi, params.precision};
            uint64_t rng = seed;
            std::vector<int> out;
            lk::Deadline d = seconds > 0 ? lk::Deadline::after(lk::process_clock(), seconds)
                                         : lk::Deadline::never();
            double start = now();
            int64_t c = lk::find_tour(p, cands, rc, rng, d, {}, out);
            *secs = now() - start;
            if (c != lk::tour_cost(p, out)) std::printf("COST MISMATCH %lld\n", (long long)c);
            if (tour != nullptr) *tour = out;
            return c;
        };
        double s2, s3, sl;
        const int64_t c2 = run(polish_mode(2), 1, 12345, &s2, nullptr);
        const int64_t c3 = run(polish_mode(3), 1, 12345, &s3, nullptr);
        const int64_t cl = run(polish_mode(0), 1, 12345, &sl, nullptr);
        const int64_t run_trials = trials < 0 ? n : trials;
        double run_gap = 0, run_secs = 0;
        int hits = 0;
        std::vector<int> best_tour;
        for (int s = 0; s < seeds; ++s) {
            double secs;
            std::vector<int> tour;
            int64_t c = run(polish_mode(0), run_trials, 12345 + 7919 * static_cast<uint64_t>(s),
                            &secs, &tour);
            run_gap += gap(c);
            run_secs += secs;
            hits += c == opt;
            if (s == 0) best_tour = tour;
        }
        // Time to the optimum: runs of the same seeds that stop at the optimum;
        // the mean search time of those that reach it within their trials.
        double to_opt = -1;
        int to_opt_hits = 0;
        for (int s = 0; time_to_opt && s < seeds; ++s) {
            double secs;
            if (run(polish_mode(0), run_trials, 12345 + 7919 * static_cast<uint64_t>(s), &secs,
                    nullptr, opt) == opt) {
                to_opt = (to_opt < 0 ? 0 : to_opt) + secs;
                ++to_opt_hits;
            }
        }
        if (to_opt_hits > 0) to_opt /= to_opt_hits;
        // Polish timings.
        double pol[4] = {0, 0, 0, 0};
        for (int code : {0, 2, 3}) {
            std::vector<int> t = code == 0 ? worsened(p, best_tour, 99) : best_tour;
            double start = now();
            lk::CostTransform tf;
            if (use_pi) tf = {build.pi, params.precision};
            lk::improve_tour(p, cands, t, polish_mode(code), lk::Deadline::never(), tf);
            pol[code] = (now() - start) * 1000.0;
        }
        sum_gap += run_gap / seeds;
        ++counted;
        std::printf(
            "%-9s %5d %6.2f | %7.3f %6.3f | %7.3f %6.3f | %7.3f %6.3f | %7.3f %7.2f %2d/%-2d | "
            "%7.2f %6.2f %6.2f | %6.3f %2d/%-2d\n",
            name.c_str(), n, ascent, gap(c2), s2, gap(c3), s3, gap(cl), sl, run_gap / seeds,
            run_secs / seeds, hits, seeds, pol[0], pol[2], pol[3], to_opt, to_opt_hits, seeds);
        std::fflush(stdout);
    }
    std::printf("average gap of the runs: %.3f%%\n", sum_gap / std::max(1, counted));
    return 0;
}
