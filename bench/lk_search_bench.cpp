// Tour quality and time of the Lin-Kernighan searches on TSPLIB instances.
//
// For each instance: 2-opt and 3-opt local optima from the greedy start, one
// LK trial (MOVE_TYPE 5) and one run of `trials` trials (default n), each with
// its gap to the known optimum and its time; then polish times in each mode on
// the run's tour. Prints a table; not a test.
//
// Usage: lk_search_bench [--trials T] [--seconds S] [--knn K] name:optimum ...
//   names are read from the TSPLIB directory (QUELMAR_TSPLIB_DIR).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lin_kernighan/candidates.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/search.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// EUC_2D coordinates only: enough for the benchmark set.
bool read_euc2d(const std::string& path, std::vector<double>& xy) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    bool coords = false, euc = false;
    while (std::getline(in, line)) {
        if (line.find("EDGE_WEIGHT_TYPE") != std::string::npos)
            euc = line.find("EUC_2D") != std::string::npos;
        if (line.find("NODE_COORD_SECTION") != std::string::npos) {
            coords = true;
            continue;
        }
        if (line.find("EOF") != std::string::npos) break;
        if (!coords) continue;
        std::istringstream ls(line);
        double id, x, y;
        if (ls >> id >> x >> y) {
            xy.push_back(x);
            xy.push_back(y);
        }
    }
    return euc && !xy.empty();
}

// K nearest neighbours by brute force, with a Dad path so that restricted
// search has something to exclude (a chain of nearest links is not needed here).
lk::CandidateSet knn(const lk::Problem& p, int k) {
    const int n = p.dimension();
    lk::CandidateSet set;
    set.lists.resize(static_cast<size_t>(n));
    set.dad.assign(static_cast<size_t>(n), -1);
    std::vector<std::pair<int64_t, int>> row;
    for (int a = 0; a < n; ++a) {
        row.clear();
        for (int b = 0; b < n; ++b)
            if (b != a) row.push_back({p.cost(a, b), b});
        size_t m = std::min<size_t>(static_cast<size_t>(k), row.size());
        std::partial_sort(row.begin(), row.begin() + static_cast<long>(m), row.end());
        for (size_t i = 0; i < m; ++i) set.lists[a].push_back({row[i].second, row[i].first});
    }
    return set;
}

int64_t tour_cost(const lk::Problem& p, const std::vector<int>& t) {
    int64_t s = 0;
    for (size_t i = 0; i < t.size(); ++i) s += p.cost(t[i], t[(i + 1) % t.size()]);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t trials = -1;
    double seconds = 0;
    int k = 8;
    int seeds = 1;
    std::vector<std::pair<std::string, int64_t>> instances;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--trials" && i + 1 < argc)
            trials = std::atoll(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--seeds" && i + 1 < argc)
            seeds = std::atoi(argv[++i]);
        else if (a == "--knn" && i + 1 < argc)
            k = std::atoi(argv[++i]);
        else {
            auto colon = a.find(':');
            instances.push_back({a.substr(0, colon), std::atoll(a.c_str() + colon + 1)});
        }
    }
    if (instances.empty()) {
        instances = {{"kroA100", 21282}, {"lin318", 42029},  {"pcb442", 50778},
                     {"rat783", 8806},   {"pr1002", 259045}, {"pr2392", 378032}};
    }
    std::printf("%-10s %6s | %8s %7s | %8s %7s | %8s %7s | %8s %7s %8s\n", "instance", "n", "2opt%",
                "s", "3opt%", "s", "LK%", "s", "run%", "s", "trials");
    double sum_gap = 0;
    for (auto& [name, opt] : instances) {
        std::vector<double> xy;
        if (!read_euc2d(std::string(QUELMAR_TSPLIB_DIR) + "/" + name + ".tsp", xy)) {
            std::printf("%-10s unreadable (EUC_2D only)\n", name.c_str());
            continue;
        }
        lk::Problem p = lk::Problem::points_2d(xy, 1);
        const int n = p.dimension();
        lk::CandidateSet cands = knn(p, k);
        auto gap = [&](int64_t c) { return 100.0 * static_cast<double>(c - opt) / opt; };
        uint64_t seed_base = 12345;
        auto run = [&](lk::MoveConfig m, int64_t t, double* secs) {
            lk::RunConfig rc;
            rc.trials = t;
            rc.moves = m;
            uint64_t rng = seed_base;
            std::vector<int> out;
            double t0 = now();
            lk::Deadline d = seconds > 0 ? lk::Deadline::after(lk::process_clock(), seconds)
                                         : lk::Deadline::never();
            int64_t c = lk::find_tour(p, cands, rc, rng, d, {}, out);
            *secs = now() - t0;
            if (c != tour_cost(p, out)) std::printf("COST MISMATCH %ld\n", (long)c);
            return std::make_pair(c, out);
        };
        lk::MoveConfig two;
        two.first_move = two.later_move = lk::MoveKind::TwoOpt;
        two.max_swaps = 0;
        two.gain23 = false;
        lk::MoveConfig three = two;
        three.first_move = lk::MoveKind::ThreeOpt;
        lk::MoveConfig full;
        double s2, s3, sl, sr;
        auto r2 = run(two, 1, &s2);
        auto r3 = run(three, 1, &s3);
        auto rl = run(full, 1, &sl);
        auto rr = run(full, trials < 0 ? n : trials, &sr);
        double run_gap = gap(rr.first), run_secs = sr;
        int hits = rr.first == opt;
        for (int s = 1; s < seeds; ++s) {
            seed_base = 12345 + 7919 * s;
            double t;
            auto more = run(full, trials < 0 ? n : trials, &t);
            run_gap += gap(more.first);
            run_secs += t;
            hits += more.first == opt;
        }
        rr.first = opt + static_cast<int64_t>(run_gap / seeds * opt / 100.0);
        sr = run_secs / seeds;
        if (seeds > 1)
            std::printf("  (%d seeds: mean gap %.3f%%, optimum %d times)\n", seeds, run_gap / seeds,
                        hits);
        sum_gap += run_gap / seeds;
        std::printf("%-10s %6d | %8.3f %7.3f | %8.3f %7.3f | %8.3f %7.3f | %8.3f %7.2f %8ld\n",
                    name.c_str(), n, gap(r2.first), s2, gap(r3.first), s3, gap(rl.first), sl,
                    gap(rr.first), sr, (long)(trials < 0 ? n : trials));
        std::fflush(stdout);
    }
    std::printf("average run gap %.3f%%\n", sum_gap / std::max<size_t>(1, instances.size()));
    return 0;
}
