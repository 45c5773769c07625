// The array tour against the two-level list in the searches the solver makes
// on large instances: per instance, one LK trial from the greedy start, then
// a polish of that tour by kicked trials for a fixed time, with each tour
// form. Prints the trial's time and the polish's gain in that time for both;
// the faster form reaches the lower cost. Instances: uniform and clustered
// random points of the given sizes, and TSPLIB files. DELAUNAY PURE
// candidates after the ascent, as the seed race's winner on large instances
// uses. Not a test.
//
// Usage: lk_tour_bench [--seconds L] [--sizes N,N,...] [file.tsp ...]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/search.h"
#include "lkh_shim/problem_loader.h"
#include "util/rng.h"

namespace {

double now() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

lk::Problem uniform(int n) {
    quelmar::XorShift64Star rng(7);
    std::vector<double> xy;
    xy.reserve(2 * static_cast<size_t>(n));
    for (int i = 0; i < 2 * n; ++i) xy.push_back(static_cast<double>(rng.next_below(1000000)));
    return lk::Problem::points_2d(xy, 1);
}

// n / 100 centres; each point lies near one of them (a sum of three uniform
// offsets, roughly normal), as in the DIMACS clustered instances.
lk::Problem clustered(int n) {
    quelmar::XorShift64Star rng(11);
    const int clusters = std::max(1, n / 100);
    std::vector<std::pair<double, double>> centres;
    centres.reserve(static_cast<size_t>(clusters));
    for (int c = 0; c < clusters; ++c) {
        centres.emplace_back(static_cast<double>(rng.next_below(1000000)),
                             static_cast<double>(rng.next_below(1000000)));
    }
    const double spread = 1000000.0 / std::sqrt(static_cast<double>(n));
    auto offset = [&] {
        double sum = 0;
        for (int k = 0; k < 3; ++k) sum += static_cast<double>(rng.next_below(1000001)) / 1e6 - 0.5;
        return std::round(sum * spread * 4);
    };
    std::vector<double> xy;
    xy.reserve(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto& [cx, cy] = centres[rng.next_below(static_cast<uint64_t>(clusters))];
        xy.push_back(cx + offset());
        xy.push_back(cy + offset());
    }
    return lk::Problem::points_2d(xy, 1);
}

void compare(const std::string& name, const lk::Problem& problem, double seconds) {
    lk::Parameters params;
    params.candidate_set_type = lk::CandidateSetType::DelaunayPure;
    params.max_candidates = 5;
    double t0 = now();
    const lk::CandidateBuild build = lk::build_candidates(problem, params, lk::process_clock());
    const double setup = now() - t0;
    std::printf("%-16s %8d  setup %6.2f s", name.c_str(), problem.dimension(), setup);
    std::vector<int> start;
    for (const lk::TourForm form : {lk::TourForm::Array, lk::TourForm::TwoLevel}) {
        lk::RunConfig config;
        config.tour = form;
        config.transform = {build.pi, params.precision};
        uint64_t seed = 1;
        std::vector<int> first;
        t0 = now();
        const int64_t first_cost =
            lk::find_tour(problem, build.set, config, seed, lk::Deadline::never(), {}, first);
        const double trial = now() - t0;
        if (start.empty()) start = first;
        // Every form polishes the same tour, the array's first trial.
        config.trials = problem.dimension();
        seed = 2;
        std::vector<int> polished;
        const int64_t start_cost = lk::tour_cost(problem, start);
        const int64_t cost =
            lk::find_tour(problem, build.set, config, seed,
                          lk::Deadline::after(lk::process_clock(), seconds), start, polished);
        std::printf(
            " | %s: trial %6.2f s (%lld), polish gain %.3f%%",
            form == lk::TourForm::Array ? "array" : "two-level", trial,
            static_cast<long long>(first_cost),
            100.0 * static_cast<double>(start_cost - cost) / static_cast<double>(start_cost));
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::vector<int> sizes = {10000, 20000, 50000, 100000};
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
        } else {
            files.push_back(a);
        }
    }
    std::printf("polish time %.1f s per tour form\n", seconds);
    for (const int n : sizes) {
        compare("uniform", uniform(n), seconds);
        compare("clustered", clustered(n), seconds);
    }
    for (const std::string& file : files) {
        const size_t slash = file.find_last_of('/');
        const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        try {
            compare(name, lkh_shim::load_problem(file).problem, seconds);
        } catch (const lk::Error& error) {
            std::printf("%-16s unreadable: %s\n", name.c_str(), error.what());
        }
    }
    return 0;
}
