#include "lin_kernighan/solver.h"

#include <algorithm>
#include <numeric>

#include "lin_kernighan/error.h"
#include "util/checked.h"
#include "util/rng.h"

namespace lk {

Solver::Solver(Parameters params, Problem problem, const Clock& clock)
    : params_(std::move(params)), problem_(std::move(problem)), clock_(&clock) {
    int n = problem_.dimension();
    seed_ = params_.seed;
    rng_state_ = quelmar::splitmix64(seed_);
    CandidateBuild build = build_candidates(problem_, params_, clock);
    candidates_ = std::move(build.set);
    pi_ = std::move(build.pi);
    stats_ = build.stats;
    current_.resize(n);
    std::iota(current_.begin(), current_.end(), 0);
}

Solver::~Solver() = default;

int64_t Solver::transformed_cost(int a, int b) const {
    return quelmar::sat_add_i64(
        quelmar::sat_add_i64(problem_.cost(a, b) * params_.precision, pi_[a]), pi_[b]);
}

static int64_t tour_cost(const Problem& p, const std::vector<int>& t) {
    int64_t c = 0;
    for (size_t i = 0; i < t.size(); ++i) c += p.cost(t[i], t[(i + 1) % t.size()]);
    return c;
}

int64_t Solver::run(const Deadline&) {
    if (params_.max_trials.has_value() && *params_.max_trials == 0) return kNoCost;
    int n = dimension();
    std::vector<char> used(n, 0);
    int cur = static_cast<int>(quelmar::xorshift_next(rng_state_) % static_cast<uint64_t>(n));
    current_.clear();
    for (int step = 0; step < n; ++step) {
        used[cur] = 1;
        current_.push_back(cur);
        int next = -1;
        int64_t best = kNoCost;
        for (int j = 0; j < n; ++j) {
            if (!used[j] && problem_.cost(cur, j) < best) best = problem_.cost(cur, j), next = j;
        }
        if (next < 0) break;
        cur = next;
    }
    return tour_cost(problem_, current_);
}

int64_t Solver::merge_with_best(int64_t current_cost) {
    if (best_cost_ < current_cost) {
        current_ = best_tour_;
        return best_cost_;
    }
    return current_cost;
}

void Solver::record_best(int64_t cost) {
    if (cost < best_cost_) {
        best_cost_ = cost;
        best_tour_ = current_;
    }
}

void Solver::advance_seed() {
    seed_ += 1;
    rng_state_ = quelmar::splitmix64(seed_);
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

int64_t Solver::lin_kernighan(PolishMode, const Deadline&) { return tour_cost(problem_, current_); }

}  // namespace lk
