// Prints end-to-end figures of the bridge on public TSPLIB instances: the
// initialisation (TSPLIB reading, ascent and ALPHA candidates), one seed
// request (one run of MAX_TRIALS trials) and its gap to the known optimum, and
// polishes of that seed in each mode. Not a test: nothing here fails.
//
// Usage: lkh_shim_bench [trials] [tsplib_dir]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lkh_shim/lkh_bridge.h"

namespace {

// Seconds on the steady clock; only differences between two calls are meaningful.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    // Trials stays a string because it is written verbatim into the parameter file.
    const std::string trials = argc > 1 ? argv[1] : "1";
    const std::string dir = argc > 2 ? argv[2] : QUELMAR_TSPLIB_DIR;
    const std::map<std::string, double> optima = {
        {"kroA100", 21282}, {"gr120", 6942},     {"lin318", 42029},
        {"pcb442", 50778},  {"rat783", 8806},    {"pr1002", 259045},
        {"pr2392", 378032}, {"pcb3038", 137694}, {"fnl4461", 182566}};
    // The process id in the name keeps simultaneous runs from sharing one parameter file. The file
    // is rewritten for each instance.
    const std::string par = (std::filesystem::temp_directory_path() /
                             ("lkh_shim_bench_" + std::to_string(getpid()) + ".par"))
                                .string();
    std::printf("bridge end to end: ALPHA, 5 candidates, MOVE_TYPE 5, MAX_TRIALS %s, one run\n",
                trials.c_str());
    std::printf("%-9s %6s %8s %8s %12s %8s %9s %9s %9s\n", "instance", "n", "init_s", "seed_s",
                "cost", "gap%", "polish2_s", "polish3_s", "polish0_s");
    // std::map iterates in name order, so rows appear alphabetically rather than by size.
    for (const auto& [name, opt] : optima) {
        // The temporary stream is flushed and closed at the end of this statement, before
        // initialize reads the file.
        std::ofstream(par) << "PROBLEM_FILE = " << dir << "/" << name
                           << ".tsp\nCANDIDATE_SET_TYPE = ALPHA\nMOVE_TYPE = 5\nPATCHING_C = 1\n"
                              "PATCHING_A = 1\nMAX_CANDIDATES = 5\nMAX_TRIALS = "
                           << trials
                           << "\nPOPMUSIC_SOLUTIONS = 50\nGAIN23 = YES\nRESTRICTED_SEARCH = YES\n"
                              "PRECISION = 100\nRUNS = 1\nSEED = 1\nTRACE_LEVEL = 0\n";
        char msg[1024];
        int32_t n = 0;
        double t0 = now();
        // A non-zero return means failure. Its text is in msg, and that instance is skipped.
        if (lkh_bridge_initialize(par.c_str(), &n, msg, sizeof msg) != 0) {
            std::printf("%-9s failed: %s\n", name.c_str(), msg);
            continue;
        }
        double t1 = now();
        // Both buffers are sized from the dimension that initialize wrote to n.
        std::vector<int32_t> tour(n), out(n);
        int64_t cost = 0, polished = 0;
        // The polishes below run only if this status is zero; otherwise their times stay zero.
        int32_t status = lkh_bridge_find_seed(0.0, 1, tour.data(), n, &cost, msg, sizeof msg);
        double t2 = now();
        double polish_s[3] = {0, 0, 0};
        // The modes run in the order 2, 3, 0, matching the printed columns polish2_s, polish3_s,
        // polish0_s.
        const int modes[3] = {2, 3, 0};
        for (int m = 0; m < 3 && status == 0; ++m) {
            double a = now();
            // Every mode starts from the same seed tour, because output goes to out. The polished
            // cost and the return value are not reported, only the time.
            lkh_bridge_polish(tour.data(), n, cost, modes[m], 0.0, out.data(), &polished, msg,
                              sizeof msg);
            polish_s[m] = now() - a;
        }
        std::printf("%-9s %6d %8.3f %8.3f %12lld %8.3f %9.4f %9.4f %9.4f\n", name.c_str(), n,
                    t1 - t0, t2 - t1, static_cast<long long>(cost),
                    100.0 * (static_cast<double>(cost) - opt) / opt, polish_s[0], polish_s[1],
                    polish_s[2]);
        std::fflush(stdout);
        // Bridge state is reset before the next instance is initialised.
        lkh_bridge_reset();
    }
    std::remove(par.c_str());
    return 0;
}
