// Prints the figures of the Lin-Kernighan library's construction: ascent and
// candidate times, ascent iterations and the ratio of the 1-tree bound to the
// known optimum on public TSPLIB instances, and candidate-set times on random
// uniform points. Not a test: nothing here fails.
//
// Usage: lk_candidates_bench [--period P] [tsplib|random|all] [tsplib_dir]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"
#include "util/rng.h"

namespace {

// Known optima (TSPLIB) of the instances the benchmark reads.
const std::map<std::string, double> kOptima = {
    {"kroA100", 21282},  {"ch150", 6528},      {"a280", 2579},      {"lin318", 42029},
    {"pcb442", 50778},   {"rat783", 8806},     {"pr1002", 259045},  {"fl1577", 22249},
    {"d2103", 80450},    {"pr2392", 378032},   {"pcb3038", 137694}, {"fl3795", 28772},
    {"fnl4461", 182566}, {"brd14051", 469385},
};

// Reads the EUC_2D coordinates of a TSPLIB file (enough for the benchmark).
bool read_euc2d(const std::string& path, std::vector<double>& xy) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    // Rows count as coordinates only after the NODE_COORD_SECTION header line, so the header block
    // before it is skipped.
    bool coords = false;
    while (std::getline(in, line)) {
        if (line.find("NODE_COORD_SECTION") != std::string::npos) {
            coords = true;
            continue;
        }
        if (!coords) continue;
        // Any line containing "EOF" ends the scan, so later sections are never read.
        if (line.find("EOF") != std::string::npos) break;
        std::istringstream row(line);
        double id, x, y;
        // The id column is read and discarded, so points keep file order rather than id order. A
        // row that does not parse as three numbers is skipped silently.
        if (row >> id >> x >> y) {
            xy.push_back(x);
            xy.push_back(y);
        }
    }
    // False both for an unreadable file and for a file with no coordinate rows. Points are
    // appended, so the caller passes an empty vector.
    return !xy.empty();
}

// INITIAL_PERIOD of the runs (0: the default max(n/2, 100)); set by --period.
int64_t g_period = 0;

// Both sections share these parameters and differ only in the candidate set type. initial_period
// keeps the library default unless --period gave a positive value.
lk::Parameters params_for(lk::CandidateSetType type) {
    lk::Parameters p;
    if (g_period > 0) p.initial_period = g_period;
    p.problem_file = "bench";
    p.candidate_set_type = type;
    // Five candidates per node, as the section headers print.
    p.max_candidates = 5;
    p.precision = 100;
    return p;
}

// Each listed instance is read from dir, gets an ALPHA candidate set, and prints one row of times,
// ascent iterations and its bound as a percentage of the known optimum.
void tsplib_section(const std::string& dir) {
    std::printf("ascent + ALPHA (5 candidates), TSPLIB, one core\n");
    std::printf("%-10s %7s %9s %9s %9s %8s %14s %10s\n", "instance", "n", "ascent_s", "alpha_s",
                "total_s", "iters", "bound", "bound/opt");
    const char* names[] = {"kroA100", "ch150", "a280",   "lin318",  "pcb442", "rat783", "pr1002",
                           "fl1577",  "d2103", "pr2392", "pcb3038", "fl3795", "fnl4461"};
    double ratio_sum = 0;
    int count = 0;
    for (const char* name : names) {
        std::vector<double> xy;
        // A missing file prints one line and is left out of the average.
        if (!read_euc2d(dir + "/" + name + ".tsp", xy)) {
            std::printf("%-10s (missing)\n", name);
            continue;
        }
        lk::Problem problem = lk::Problem::points_2d(xy);
        lk::CandidateBuild b = lk::build_candidates(
            problem, params_for(lk::CandidateSetType::Alpha), lk::process_clock());
        double opt = kOptima.at(name);
        // Example: a bound of 21000 on kroA100 (optimum 21282) gives 0.98675, printed as 98.6750%.
        double ratio = b.stats.lower_bound / opt;
        ratio_sum += ratio;
        ++count;
        std::printf("%-10s %7d %9.3f %9.3f %9.3f %8lld %14.1f %9.4f%%\n", name, problem.dimension(),
                    b.stats.ascent_seconds, b.stats.candidate_seconds,
                    b.stats.ascent_seconds + b.stats.candidate_seconds,
                    static_cast<long long>(b.stats.ascent_iterations), b.stats.lower_bound,
                    100.0 * ratio);
        // Flushing after each row shows results as each instance finishes, which matters on the
        // slow large instances.
        std::fflush(stdout);
    }
    // The average covers only the instances actually read. With none, nothing is printed, which
    // also avoids dividing by zero.
    if (count > 0) std::printf("average bound/opt: %.4f%%\n\n", 100.0 * ratio_sum / count);
}

// For each size the same point set is built once and then reused by all four candidate set types,
// so their times are comparable.
void random_section() {
    std::printf("random uniform points in [0, 1e6)^2, 5 candidates, one core\n");
    std::printf("%-14s %8s %9s %9s %9s %8s\n", "type", "n", "ascent_s", "cand_s", "total_s",
                "iters");
    const lk::CandidateSetType types[] = {
        lk::CandidateSetType::Delaunay, lk::CandidateSetType::Quadrant,
        lk::CandidateSetType::Popmusic, lk::CandidateSetType::Alpha};
    for (int n : {1000, 10000, 100000}) {
        // A seed of 12345 + n makes each size reproducible and gives different sizes different
        // points.
        quelmar::XorShift64Star rng(12345 + n);
        // 2n values, stored as interleaved x, y pairs, are what points_2d reads.
        std::vector<double> xy(2 * static_cast<size_t>(n));
        // Coordinates are whole numbers from 0 to 999999 held as doubles.
        for (double& v : xy) v = static_cast<double>(rng.next_below(1000000));
        lk::Problem problem = lk::Problem::points_2d(xy);
        for (auto type : types) {
            lk::CandidateBuild b =
                lk::build_candidates(problem, params_for(type), lk::process_clock());
            std::printf("%-14s %8d %9.3f %9.3f %9.3f %8lld\n",
                        std::string(lk::candidate_set_type_name(type)).c_str(), n,
                        b.stats.ascent_seconds, b.stats.candidate_seconds,
                        b.stats.ascent_seconds + b.stats.candidate_seconds,
                        static_cast<long long>(b.stats.ascent_iterations));
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --period is recognised only as the first two arguments. stoll throws on a non-numeric value.
    if (args.size() >= 2 && args[0] == "--period") {
        g_period = std::stoll(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    // Defaults to "all". Any other word runs neither section.
    std::string what = !args.empty() ? args[0] : "all";
    std::string dir = args.size() > 1 ? args[1] : QUELMAR_TSPLIB_DIR;
    if (g_period > 0) std::printf("INITIAL_PERIOD = %lld\n", static_cast<long long>(g_period));
    if (what == "tsplib" || what == "all") tsplib_section(dir);
    if (what == "random" || what == "all") random_section();
    return 0;
}
