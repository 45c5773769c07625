// Figures for the problem model: reading a 10,000-node EUC_2D TSPLIB text,
// building the candidate graph and instance with a nearest fill for 10,000
// nodes, and the tour operations the engine calls most (copy, 2-opt delta and
// apply, longest edges, edge distance). TSPLIB files named on the command
// line are parsed and timed first.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "candidate_graph/candidate_graph.h"
#include "instance/candidate_walk.h"
#include "tour/tour.h"
#include "tsplib/tsplib.h"
#include "util/os.h"
#include "util/rng.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time in milliseconds as a double, so sub-millisecond steps still show.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds a complete EUC_2D TSPLIB text in memory, so the timed parse involves no file access.
std::string random_euc2d_text(uint64_t n, uint64_t seed) {
    quelmar::XorShift64Star rng(seed);
    std::string text = "NAME: bench\nTYPE: TSP\nDIMENSION: " + std::to_string(n) +
                       "\nEDGE_WEIGHT_TYPE: EUC_2D\nNODE_COORD_SECTION\n";
    for (uint64_t i = 1; i <= n; ++i) {
        // Coordinates fall in tenths from 0 to 99999.9. to_string prints six decimals, for example
        // "12345.600000".
        const double x = static_cast<double>(rng.next_below(1000000)) / 10.0;
        const double y = static_cast<double>(rng.next_below(1000000)) / 10.0;
        text += std::to_string(i) + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
    }
    text += "EOF\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quelmar;
    // Optional TSPLIB files given on the command line: parse time of each.
    for (int a = 1; a < argc; ++a) {
        // A file that cannot be read is named as such, not parsed as empty text.
        auto bytes = FileBytes::open(argv[a]);
        if (!bytes) {
            std::printf("parse_tsplib %s: unreadable: %s\n", argv[a], bytes.error().text().c_str());
            continue;
        }
        // Copying the mapped bytes into a string keeps the file access out of the parse_tsplib
        // timing below.
        const std::string file_text(bytes->view());
        const auto start = Clock::now();
        auto parsed = parse_tsplib(file_text);
        const double ms = ms_since(start);
        std::printf("parse_tsplib %s: %.1f ms, %s\n", argv[a], ms,
                    parsed ? ("n=" + std::to_string(parsed->metric.dimension())).c_str()
                           : parsed.error().message().c_str());
        // The file reader as the processes of a solve use it: mapped, with
        // the UTF-8 check.
        const auto file_start = Clock::now();
        // Unlike the parse above, this timing includes opening and mapping the file.
        auto read = read_tsplib_file(argv[a]);
        std::printf("read_tsplib_file %s: %.1f ms, %s\n", argv[a], ms_since(file_start),
                    read ? "ok" : read.error().message().c_str());
    }
    const uint64_t n = 10000;
    const std::string text = random_euc2d_text(n, 1);

    auto t0 = Clock::now();
    auto problem = parse_tsplib(text);
    const double parse_ms = ms_since(t0);
    if (!problem) {
        std::fprintf(stderr, "%s\n", problem.error().message().c_str());
        return 1;
    }
    std::printf("parse_tsplib EUC_2D n=%llu (%zu bytes): %.1f ms\n",
                static_cast<unsigned long long>(n), text.size(), parse_ms);

    // Only the dimension is set on the artifact.
    CandidateArtifact artifact;
    artifact.dimension = n;
    // The printed line describes this configuration as a nearest fill of 16 with its limit raised
    // to n.
    const CandidateGraphConfig config{5, 16, 16, n, true};
    t0 = Clock::now();
    auto instance = CandidateGraph::build(problem->metric, artifact, config);
    const double build_ms = ms_since(t0);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().message().c_str());
        return 1;
    }
    std::printf("CandidateGraph::build n=%llu, nearest fill 16 (limit raised to n): %.1f ms\n",
                static_cast<unsigned long long>(n), build_ms);

    const Metric& metric = instance->metric;
    t0 = Clock::now();
    auto seeds = candidate_walk_seeds(metric, instance->graph, 8, 7);
    std::printf("candidate_walk_seeds 8 walks: %.1f ms (best cost %lld)\n", ms_since(t0),
                static_cast<long long>(seeds->front().cost()));

    Tour tour = seeds->front();
    XorShift64Star rng(11);
    constexpr int kDeltas = 2'000'000;
    // Adding every result into sink, which is printed, keeps the calls in use. value_or(0) counts
    // a call that yields no delta as zero. The random pairs may coincide or be adjacent.
    int64_t sink = 0;
    t0 = Clock::now();
    for (int k = 0; k < kDeltas; ++k) {
        sink += tour.two_opt_delta(rng.next_below(n), rng.next_below(n), metric).value_or(0);
    }
    // Milliseconds times 1e6 over the call count gives nanoseconds per call. For example, 20 ms
    // over 2,000,000 calls prints 10.0.
    std::printf("two_opt_delta: %.1f ns/call (sink %lld)\n", ms_since(t0) * 1e6 / kDeltas,
                static_cast<long long>(sink));

    constexpr int kApplies = 20000;
    t0 = Clock::now();
    for (int k = 0; k < kApplies; ++k) {
        const uint64_t i = rng.next_below(n);
        (void)tour.apply_two_opt(i, (i + 2 + rng.next_below(50)) % n, metric);
    }
    std::printf("apply_two_opt, segments <= 50, unshared: %.2f us/call\n",
                ms_since(t0) * 1e3 / kApplies);

    constexpr int kCopies = 2000;
    t0 = Clock::now();
    for (int k = 0; k < kCopies; ++k) {
        // Each copy takes one 2-opt and is then dropped, so the time includes the copy-on-write of
        // the tour while the original stays unchanged.
        Tour copy = tour;
        const uint64_t i = rng.next_below(n);
        (void)copy.apply_two_opt(i, (i + 2 + rng.next_below(50)) % n, metric);
    }
    std::printf("copy + first apply_two_opt (copy on write of n=%llu): %.2f us/call\n",
                static_cast<unsigned long long>(n), ms_since(t0) * 1e3 / kCopies);

    constexpr int kLongest = 2000;
    t0 = Clock::now();
    uint64_t edges = 0;
    // Summing the result sizes keeps the calls in use; the total is printed.
    for (int k = 0; k < kLongest; ++k) edges += tour.longest_edges(metric, 8).size();
    std::printf("longest_edges limit 8: %.2f us/call (%llu)\n", ms_since(t0) * 1e3 / kLongest,
                static_cast<unsigned long long>(edges));

    t0 = Clock::now();
    uint64_t dist = 0;
    // Measures the distance between the tour after all the applies above and the last walk seed.
    for (int k = 0; k < kLongest; ++k) dist += Tour::edge_distance(tour, seeds->back());
    std::printf("edge_distance: %.2f us/call (%llu)\n", ms_since(t0) * 1e3 / kLongest,
                static_cast<unsigned long long>(dist));
    return 0;
}
