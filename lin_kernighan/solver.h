// One Lin-Kernighan instance: parameters, problem, pi values and candidate sets
// (made once by the constructor through the subgradient ascent), the current
// tour, the best tour of the find-seed runs, the seed and its generator.
// pi, the candidates and the costs never change after construction; runs and
// polishes change only the current tour, the best-tour record and the seed.
// Not thread-safe: one caller at a time (the shim holds a process-wide lock).
// Different Solver objects are independent and may be used in parallel.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "lin_kernighan/candidate_sets.h"
#include "lin_kernighan/candidates.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/params.h"
#include "lin_kernighan/problem.h"
#include "lin_kernighan/search.h"

namespace lk {

inline constexpr int64_t kNoCost = std::numeric_limits<int64_t>::max();

// The outcome of one run: its cost (kNoCost when no trial completed) and tour.
struct RunTour {
    int64_t cost = kNoCost;
    std::vector<int> tour;
};

// Search modes of polish: the parameter file's full configuration, or a plain
// 2-opt / 3-opt local optimum over the candidates.
enum class PolishMode { Full = 0, TwoOpt = 2, ThreeOpt = 3 };

// The moves a search of `mode` makes under `params`: full mode follows the
// parameter file, the 2-opt and 3-opt modes chain no moves and skip GAIN23.
MoveConfig move_config(const Parameters& params, PolishMode mode);

class Solver {
 public:
    // Runs the ascent and builds the candidate set the parameters ask for.
    // Throws Error on a candidate type the problem cannot serve (QUADRANT or
    // DELAUNAY without coordinates) and on invalid parameters.
    Solver(Parameters params, Problem problem, const Clock& clock);
    // Takes the candidate sets and pi from `prebuilt` (made by build_candidates
    // for this problem and these parameters, e.g. read back from a
    // preprocessing file) instead of building them.
    Solver(Parameters params, Problem problem, const Clock& clock, CandidateBuild prebuilt);
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    int dimension() const { return problem_.dimension(); }
    const Parameters& parameters() const { return params_; }
    const Problem& problem() const { return problem_; }
    const CandidateSet& candidates() const { return candidates_; }
    const std::vector<int64_t>& pi() const { return pi_; }
    const BuildStats& build_stats() const { return stats_; }
    const Clock& clock() const { return *clock_; }

    // Transformed cost d(a,b) * PRECISION + pi(a) + pi(b), 64-bit.
    int64_t transformed_cost(int a, int b) const;

    // --- find seed ---
    // One run over MAX_TRIALS trials; leaves the run's tour as the current tour.
    // Returns its cost, or kNoCost when no trial completed.
    int64_t run(const Deadline& deadline);
    // The next `count` runs without a deadline, from seeds seed(), seed() + 1,
    // ..., on up to `threads` threads. Each is what run() gives for its seed, so
    // taking them in order with adopt_run(), each followed by advance_seed(),
    // changes nothing but the time. Empty when the runs cannot be made ahead
    // (no trials to run, or the generator already past the start of seed()).
    std::vector<RunTour> runs_ahead(int count, int threads);
    // Takes a run of runs_ahead as the current tour, as run() does; returns its cost.
    int64_t adopt_run(RunTour&& run);
    // Merges the current tour with the best tour (RECOMBINATION); the result, never
    // costlier than either, becomes the current tour. Returns its cost.
    int64_t merge_with_best(int64_t current_cost);
    // Takes the current tour as the best one when `cost` is lower than the best cost.
    void record_best(int64_t cost);
    // Forgets the best cost (the tour stays as a fallback record).
    void clear_best_cost() { best_cost_ = kNoCost; }
    int64_t best_cost() const { return best_cost_; }
    const std::vector<int>& best_tour() const { return best_tour_; }
    // SEED + 1, generator reseeded from it.
    void advance_seed();
    uint64_t seed() const { return seed_; }

    // --- polish ---
    // The current tour becomes `order` (a permutation of 0..n-1; unchecked);
    // the set of visited local optima is forgotten.
    void load_tour(std::span<const int32_t> order);
    // Cost of the current tour through the transformed costs:
    // sum(c(a,b) - pi(a) - pi(b)) / PRECISION.
    int64_t current_cost_via_pi() const;
    // Improves the current tour in place within the deadline; never costlier.
    // Full mode continues the local optimum with kicked trials (up to n, and
    // ending once max(50, n / 20) of them in a row found nothing cheaper).
    int64_t lin_kernighan(PolishMode mode, const Deadline& deadline);
    const std::vector<int>& current_tour() const { return current_; }

 private:
    void install(CandidateBuild build);
    RunConfig run_config() const;

    Parameters params_;
    Problem problem_;
    const Clock* clock_;
    CandidateSet candidates_;
    std::vector<int64_t> pi_;
    BuildStats stats_;
    std::vector<int> current_;
    std::vector<int> best_tour_;
    int64_t best_cost_ = kNoCost;
    uint64_t seed_ = 1;
    uint64_t rng_state_ = 1;
    // Every run and polish searches this problem and these candidates.
    SearchEngines engines_;
};

}  // namespace lk
