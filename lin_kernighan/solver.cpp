#include "lin_kernighan/solver.h"

#include <algorithm>
#include <numeric>

#include "lin_kernighan/alpha.h"
#include "lin_kernighan/error.h"
#include "lin_kernighan/merge.h"
#include "lin_kernighan/parallel.h"
#include "lin_kernighan/search.h"
#include "util/checked.h"
#include "util/rng.h"

namespace lk {
namespace {

// The generator state of a seed: mixed, and never the absorbing zero state.
uint64_t generator_state(uint64_t seed) {
    uint64_t state = quelmar::splitmix64(seed);
    return state == 0 ? quelmar::kZeroSeedReplacement : state;
}

// Kicked trials in a row without a cheaper tour after which a polish ends a
// chain. Full-mode polishes in the solver come with a time limit that they
// used to spend whole, even on a tour no kick improves any more. On the
// balanced hybrid solve this ends the polishes of pr1002 within a third of
// their limits with the same final tour, and leaves the mean gap over seven
// instances of 1,577-5,915 nodes as it was (0.065%) in 5% less time; at n/20
// the larger instances, whose trials keep paying, rarely reach it. Half the
// minimum (25) made pr1002 faster still but lost its optimum.
int64_t polish_stall_trials(int n) { return std::max<int64_t>(50, n / 20); }

}  // namespace

MoveConfig move_config(const Parameters& params, PolishMode mode) {
    MoveConfig config;
    switch (mode) {
        case PolishMode::TwoOpt:
        case PolishMode::ThreeOpt:
            config = descent_moves(
                config, mode == PolishMode::TwoOpt ? MoveKind::TwoOpt : MoveKind::ThreeOpt);
            break;
        case PolishMode::Full:
            config.first_move = MoveKind::KOpt;
            config.later_move = MoveKind::KOpt;
            config.max_swaps = params.max_swaps.value_or(-1);
            config.gain23 = params.gain23;
            config.backtracking = params.backtracking;
            break;
    }
    config.move_type = params.move_type;
    config.patching_c = params.patching_c;
    config.patching_a = params.patching_a;
    config.max_breadth =
        static_cast<int>(std::min<int64_t>(params.max_breadth.value_or(INT32_MAX), INT32_MAX));
    config.restricted_search = params.restricted_search;
    return config;
}

Solver::Solver(Parameters params, Problem problem, const Clock& clock)
    : params_(std::move(params)), problem_(std::move(problem)), clock_(&clock) {
    install(build_candidates(problem_, params_, clock));
}

Solver::Solver(Parameters params, Problem problem, const Clock& clock, CandidateBuild prebuilt)
    : params_(std::move(params)), problem_(std::move(problem)), clock_(&clock) {
    install(std::move(prebuilt));
}

void Solver::install(CandidateBuild build) {
    int n = problem_.dimension();
    seed_ = params_.seed;
    rng_state_ = generator_state(seed_);
    candidates_ = std::move(build.set);
    pi_ = std::move(build.pi);
    stats_ = build.stats;
    current_.resize(n);
    std::iota(current_.begin(), current_.end(), 0);
}

Solver::~Solver() = default;

int64_t Solver::transformed_cost(int a, int b) const {
    return lk::transformed_cost(problem_, params_.precision, pi_, a, b);
}

RunConfig Solver::run_config() const {
    RunConfig config;
    config.trials = params_.max_trials.value_or(dimension());
    config.moves = move_config(params_, PolishMode::Full);
    // The search ranks moves on pi-transformed costs: the ascent's penalties steer
    // it towards 1-tree-like edges (much closer to optimal on clustered instances).
    config.transform = CostTransform{pi_, params_.precision};
    return config;
}

int64_t Solver::run(const Deadline& deadline) {
    const RunConfig config = run_config();
    if (config.trials <= 0) return kNoCost;
    std::vector<int> out;
    int64_t cost =
        find_tour(problem_, candidates_, config, rng_state_, deadline, {}, out, &engines_);
    if (cost == kNoCost || out.size() != static_cast<size_t>(dimension())) return kNoCost;
    current_ = std::move(out);
    return cost;
}

std::vector<RunTour> Solver::runs_ahead(int count, int threads) {
    const RunConfig config = run_config();
    if (count <= 0 || config.trials <= 0 || rng_state_ != generator_state(seed_)) return {};
    std::vector<RunTour> runs(static_cast<size_t>(count));
    // The calling thread searches with the solver's own engines, the others
    // with engines of their own.
    const int slots = std::clamp(threads, 1, count);
    std::vector<std::unique_ptr<SearchEngines>> own(static_cast<size_t>(slots - 1));
    for (auto& engines : own) engines = std::make_unique<SearchEngines>();
    for_each_index(runs.size(), slots, [&](size_t r, int slot) {
        SearchEngines* engines = slot == 0 ? &engines_ : own[static_cast<size_t>(slot - 1)].get();
        uint64_t rng_state = generator_state(seed_ + r);
        runs[r].cost = find_tour(problem_, candidates_, config, rng_state, Deadline::never(), {},
                                 runs[r].tour, engines);
    });
    return runs;
}

int64_t Solver::adopt_run(RunTour&& run) {
    if (run.cost == kNoCost || run.tour.size() != static_cast<size_t>(dimension())) return kNoCost;
    current_ = std::move(run.tour);
    return run.cost;
}

int64_t Solver::merge_with_best(int64_t current_cost) {
    if (best_tour_.size() != current_.size() || best_cost_ == kNoCost) return current_cost;
    int64_t merged_cost = current_cost;
    std::vector<int> merged = merge_tours(problem_, current_, best_tour_, &merged_cost);
    if (merged.size() != current_.size() || merged_cost > current_cost) return current_cost;
    current_ = std::move(merged);
    return merged_cost;
}

void Solver::record_best(int64_t cost) {
    if (cost < best_cost_) {
        best_cost_ = cost;
        best_tour_ = current_;
    }
}

void Solver::advance_seed() {
    seed_ += 1;
    rng_state_ = generator_state(seed_);
}

void Solver::load_tour(std::span<const int32_t> order) {
    current_.assign(order.begin(), order.end());
}

int64_t Solver::current_cost_via_pi() const {
    quelmar::i128 sum = 0;
    size_t n = current_.size();
    for (size_t i = 0; i < n; ++i) {
        int a = current_[i], b = current_[(i + 1) % n];
        sum += static_cast<quelmar::i128>(transformed_cost(a, b)) - pi_[a] - pi_[b];
    }
    return quelmar::sat_i128_to_i64(sum / params_.precision);
}

int64_t Solver::lin_kernighan(PolishMode mode, const Deadline& deadline) {
    if (mode != PolishMode::Full) {
        // The 2-opt and 3-opt modes promise plain local optima, so they rank
        // moves on original costs.
        return improve_tour(problem_, candidates_, current_, move_config(params_, mode), deadline,
                            {}, &engines_);
    }
    // Full mode is a run started from the loaded tour: its LK local optimum,
    // then up to n kicked trials within the deadline, while they pay. One
    // local optimum from a poor start lands 0.2-1.3% above the optimum on
    // 100-200 node instances; the trials close that gap at the cost of the
    // time the caller allows. The generator starts afresh from the parameter
    // file's SEED (mixed with the tour's local optimum by find_tour), not from
    // the seed the find-seed runs have advanced, so a polish depends only on
    // its input tour when the deadline does not cut it short: in a pool, on
    // the worker that made the seed tour as on any other.
    RunConfig config;
    config.trials = dimension();
    config.moves = move_config(params_, mode);
    config.transform = CostTransform{pi_, params_.precision};
    config.stall_trials = polish_stall_trials(dimension());
    uint64_t rng_state = generator_state(params_.seed);
    std::vector<int> out;
    const int64_t cost =
        find_tour(problem_, candidates_, config, rng_state, deadline, current_, out, &engines_);
    if (out.empty()) return current_cost_via_pi();  // no nodes, no trial
    current_ = std::move(out);
    return cost;
}

}  // namespace lk
