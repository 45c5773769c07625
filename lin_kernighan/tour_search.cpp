// Runs and trials: the randomised greedy start tour, the kicked trials of one
// run and the polish entry point.
//
// Idea: chained Lin-Kernighan (Martin, Otto & Felten 1991; Applegate, Cook &
// Rohe 2003) with segment kicks. Trial 1 optimises a start tour with every
// node active. Each later trial cuts the run's best tour at four random
// points inside a window of W consecutive positions (W = n/2 clamped to
// 200..1000), reconnects the three inner segments as a double bridge, makes
// the whole window active and re-optimises. A polish of 10,000 nodes or more
// kicks within 300 positions and activates only the nodes near the cuts, so
// that its time limit buys many more, cheaper trials. A trial that ends
// costlier than the run's best is undone through the move journal, so a trial
// costs about as much as the local work it causes, not O(n). Local optima met
// before are recognised by their hash and cost and cut the search short. On
// the TSPLIB benchmark, kicks among spatially close nodes with only their
// endpoints active reached 0.3-0.6% above the optimum after n trials; the
// window kick reaches the optimum on most instances up to 1000 nodes.
//
// A single chain stalls in a deep local optimum on larger instances (pcb3038
// stays 0.11% above the optimum however many trials follow). So the first
// half of a run's trials is shared by two chains from independent greedy
// starts, whose tours are merged by partition crossover (merge.cpp); the
// second half kicks the merged tour. On pcb3038 this halves the final gap.
//
// The start tour: greedy matching over the candidate edges (cheapest first,
// with a small random perturbation of the order so that runs differ), then the
// fragments joined nearest end first. O(nK log nK + f^2) for f fragments.
#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <type_traits>
#include <utility>

#include "lin_kernighan/error.h"
#include "lin_kernighan/lk_search.h"
#include "lin_kernighan/merge.h"
#include "lin_kernighan/search.h"
#include "lin_kernighan/tour_check.h"
#include "lin_kernighan/union_find.h"
#include "util/rng.h"

namespace lk {

struct SearchEngines::Slots {
    struct Key {
        const Problem* problem = nullptr;
        const CandidateSet* candidates = nullptr;
        const int64_t* pi = nullptr;
        size_t pi_size = 0;
        int64_t precision = 1;
        bool operator==(const Key&) const = default;
    };
    template <class Engine>
    struct Slot {
        Key key;
        std::unique_ptr<Engine> engine;
    };
    // [0]: original costs, [1]: transformed costs.
    Slot<LocalSearch> array[2];
    Slot<LargeLocalSearch> large[2];

    // The first chain of a stalling run from a given tour: what it started
    // from (the run's settings, generator and laid-out first local optimum)
    // and where it stalled.
    struct ChainMemo {
        struct Start {
            Key engine;
            bool two_level = false;
            int64_t trials = 0;
            int opening_chains = 0;
            int64_t stop_at = 0;
            int64_t stall_trials = 0;
            MoveConfig moves;
            uint64_t rng = 0;
            int64_t cost = 0;
            std::vector<int> tour;
            bool operator==(const Start&) const = default;
        };
        Start start;

        int64_t trial = 0;  // the trial the chain stalled before
        std::vector<int> chain;
        int64_t chain_cost = 0;
        uint64_t rng = 0;
        TourHashSet visited;
        double seconds = -1.0;  // the chain's kicked trials took; negative: not timed
    };
    // A few are enough: the polishes of one solve keep coming back to the
    // tours the solve has already polished. On huge tours fewer are kept.
    static constexpr size_t kMemos = 4;
    static constexpr size_t kMemoNodes = size_t{1} << 22;  // tour entries over all memos
    std::vector<ChainMemo> memos;                          // the most recent first

    const ChainMemo* find(const ChainMemo::Start& start) const {
        for (const ChainMemo& m : memos)
            if (m.start == start) return &m;
        return nullptr;
    }
    void remember(ChainMemo memo) {
        memos.insert(memos.begin(), std::move(memo));
        size_t keep = 0, entries = 0;
        for (const ChainMemo& m : memos) {
            entries += m.start.tour.size() + m.chain.size();
            if (keep == kMemos || (keep > 0 && entries > kMemoNodes)) break;
            ++keep;
        }
        memos.resize(keep);
    }

    template <class Engine>
    Slot<Engine>& get(bool transformed) {
        if constexpr (std::is_same_v<Engine, LocalSearch>) {
            return array[transformed ? 1 : 0];
        } else {
            return large[transformed ? 1 : 0];
        }
    }
};

SearchEngines::SearchEngines() : slots_(std::make_unique<Slots>()) {}
SearchEngines::~SearchEngines() = default;

namespace {

void check_permutation(const std::vector<int>& order, int n) {
    switch (tour_fault(order, n)) {
        case TourFault::None:
            return;
        case TourFault::WrongLength:
            throw Error("tour has " + std::to_string(order.size()) + " nodes, expected " +
                        std::to_string(n));
        case TourFault::NotPermutation:
            throw Error("tour is not a permutation of the nodes");
    }
}

struct GreedyEdge {
    int64_t key;  // the cost with a little noise
    int a, b;
};

// Every candidate edge once, cheapest key first.
template <class Engine>
std::vector<GreedyEdge> noisy_edges(const Engine& ls, const Problem& problem,
                                    quelmar::XorShift64Star& rng) {
    std::vector<GreedyEdge> edges;
    for (int a = 0; a < ls.size(); ++a) {
        for (int b : ls.neighbours(a)) {
            // Each undirected edge once: from the smaller end, or from the larger
            // when the smaller does not list it.
            if (a > b) {
                auto nb = ls.neighbours(b);
                if (std::find(nb.begin(), nb.end(), a) != nb.end()) continue;
            }
            int64_t cost = problem.cost(a, b);
            // Up to ~3% of noise: a slightly different greedy tour in every run.
            auto noise = static_cast<int64_t>(rng.next_below(32));
            int64_t key = cost > (std::numeric_limits<int64_t>::max() >> 6)
                              ? cost
                              : cost * 1024 + (cost * noise);
            edges.push_back({key, a, b});
        }
    }
    std::sort(edges.begin(), edges.end(), [](const GreedyEdge& x, const GreedyEdge& y) {
        if (x.key != y.key) return x.key < y.key;
        if (x.a != y.a) return x.a < y.a;
        return x.b < y.b;
    });
    return edges;
}

// The paths of the greedy matching and the links that join them into a
// cycle.
struct Fragments {
    std::vector<int> adj;         // two slots a node; -1: empty
    std::vector<uint8_t> degree;  // matched edges at a node
    std::vector<int> other_end;   // of a path's end; a lone node is its own
    std::vector<int> ends;        // one end per path
    std::vector<int> link;        // two slots a node; -1: empty
    std::vector<uint8_t> link_count;
};

// Takes the edges in order while both ends have degree below 2 and no cycle
// closes, then walks each path from an end.
Fragments match_edges(const std::vector<GreedyEdge>& edges, int n) {
    Fragments f;
    f.adj.assign(2 * static_cast<size_t>(n), -1);
    f.degree.assign(static_cast<size_t>(n), 0);
    UnionFind uf(n);
    int joined = 0;
    for (const GreedyEdge& e : edges) {
        if (joined == n - 1) break;
        if (f.degree[e.a] == 2 || f.degree[e.b] == 2) continue;
        if (!uf.unite(e.a, e.b)) continue;
        f.adj[2 * e.a + f.degree[e.a]++] = e.b;
        f.adj[2 * e.b + f.degree[e.b]++] = e.a;
        ++joined;
    }
    std::vector<uint8_t> done(static_cast<size_t>(n), 0);
    f.other_end.assign(static_cast<size_t>(n), -1);
    for (int a = 0; a < n; ++a) {
        if (done[a] || f.degree[a] == 2) continue;
        int prev = -1, cur = a;
        while (true) {
            done[cur] = 1;
            int next = -1;
            for (int s = 0; s < f.degree[cur]; ++s)
                if (f.adj[2 * cur + s] != prev) next = f.adj[2 * cur + s];
            if (next < 0) break;
            prev = cur;
            cur = next;
        }
        f.other_end[a] = cur;
        f.other_end[cur] = a;
        f.ends.push_back(a);
    }
    return f;
}

// Links the paths into one cycle: from a random path, on from its other end
// to the nearest free path end, looking at candidates first and scanning all
// free ends otherwise.
template <class Engine>
void join_fragments(const Engine& ls, const Problem& problem, Fragments& f,
                    quelmar::XorShift64Star& rng) {
    const int n = ls.size();
    std::vector<int> slot(static_cast<size_t>(n), -1);  // index in `free_ends` of a fragment end
    std::vector<int> free_ends;
    for (int a : f.ends) {
        slot[a] = static_cast<int>(free_ends.size());
        free_ends.push_back(a);
        if (f.other_end[a] != a) {
            slot[f.other_end[a]] = static_cast<int>(free_ends.size());
            free_ends.push_back(f.other_end[a]);
        }
    }
    auto take = [&](int a) {
        for (int x : {a, f.other_end[a]}) {
            int s = slot[x];
            if (s < 0) continue;
            int last = free_ends.back();
            free_ends[s] = last;
            slot[last] = s;
            free_ends.pop_back();
            slot[x] = -1;
        }
    };
    f.link.assign(2 * static_cast<size_t>(n), -1);
    f.link_count.assign(static_cast<size_t>(n), 0);
    auto add_link = [&](int a, int b) {
        f.link[2 * a + f.link_count[a]++] = b;
        f.link[2 * b + f.link_count[b]++] = a;
    };
    if (f.ends.empty()) return;
    int start = f.ends[rng.next_below(f.ends.size())];
    take(start);
    int cur = f.other_end[start];
    while (!free_ends.empty()) {
        int best = -1;
        int64_t best_cost = std::numeric_limits<int64_t>::max();
        for (int b : ls.neighbours(cur)) {
            if (slot[b] >= 0 && problem.cost(cur, b) < best_cost) {
                best = b;
                best_cost = problem.cost(cur, b);
            }
        }
        if (best < 0) {
            for (int b : free_ends) {
                int64_t cb = problem.cost(cur, b);
                if (cb < best_cost) {
                    best = b;
                    best_cost = cb;
                }
            }
        }
        take(best);
        add_link(cur, best);
        cur = f.other_end[best];
    }
    add_link(cur, start);
}

// The cycle made of path edges and links, from node 0.
std::vector<int> walk_cycle(const Fragments& f, int n) {
    std::vector<int> order;
    order.reserve(static_cast<size_t>(n));
    int prev = -1, cur = 0;
    for (int step = 0; step < n; ++step) {
        order.push_back(cur);
        int next = -1;
        for (int s = 0; s < f.degree[cur] && next < 0; ++s)
            if (f.adj[2 * cur + s] != prev) next = f.adj[2 * cur + s];
        for (int s = 0; s < f.link_count[cur] && next < 0; ++s)
            if (f.link[2 * cur + s] != prev) next = f.link[2 * cur + s];
        if (next < 0)
            next = f.degree[cur] > 0 ? f.adj[2 * cur] : f.link[2 * cur];  // n == 2 style cycles
        prev = cur;
        cur = next;
    }
    return order;
}

// The greedy start tour: matching, then joining the paths.
template <class Engine>
std::vector<int> greedy_tour(const Engine& ls, const Problem& problem,
                             quelmar::XorShift64Star& rng) {
    const int n = ls.size();
    if (n <= 0) return {};
    Fragments fragments = match_edges(noisy_edges(ls, problem, rng), n);
    join_fragments(ls, problem, fragments, rng);
    return walk_cycle(fragments, n);
}

// Window of tour positions a trial perturbs and re-optimises: wide enough for
// the search to rebuild a region, small enough to stay local on large tours.
// Runs shorter than this skip the opening chains.
constexpr int64_t kMinTrialsForChains = 40;

// Smallest tour whose polish starts with a 3-opt pass instead of a full one.
// A full pass over a given tour costs about 12 us a node and finds little:
// on pla85900 a 250 ms polish never finished it and a 2000 ms one spent half
// its time in it, while its kicked trials found 20 times more. The 3-opt
// pass also left the 2,000-6,000 node benchmark instances closer to their
// optima (an LK pass limited to 3-opt moves, with node insertion, did not).
// Below this size the full pass with node insertion stays: pr1002 needs it
// to reach the optimum.
constexpr int kThreeOptFirstPassFrom = 1500;

// The first pass of a polish of an n-node tour.
MoveConfig first_pass_moves(MoveConfig moves, int n) {
    if (n < kThreeOptFirstPassFrom) {
        moves.node_insertion = true;
        return moves;
    }
    return descent_moves(moves, MoveKind::ThreeOpt);
}

// Kicks of a large polish. Its time limit cuts it short, so what counts is
// the gain per millisecond, not per trial: with a window of 300 and only the
// nodes within 10 positions of a cut active, a 2 s polish of a seed tour ends
// 0.01-0.07% closer to the optimum on five instances of 13k-86k nodes, and
// whole solves of them end cheaper. Runs, which count trials, keep the whole
// window, as do smaller polishes: a 12 s run on fl3795 ended 0.07% above the
// optimum with a window of 1000 and 0.17% with one of 300.
constexpr int kLocalKicksFrom = 10000;  // nodes
constexpr int kLocalKickWindow = 300;   // positions
constexpr int kLocalKickReach = 10;     // positions either side of a cut

struct KickShape {
    int window = 0;  // positions after the base that the cuts fall within
    int reach = -1;  // active positions either side of a cut; -1: the whole window
};

KickShape kick_shape(int n, bool polish) {
    if (polish && n >= kLocalKicksFrom) return {kLocalKickWindow, kLocalKickReach};
    return {std::min(n - 1, std::max(200, std::min(1000, n / 2))), -1};
}

// The segment double bridge of one trial: three more cut points at distinct
// random offsets within `shape.window` positions after the node at `base`.
// Fills the four nodes whose outgoing edges are cut and makes the window, or
// the nodes near its cuts, active: searching all of a small tour's window
// again, not only the kick's endpoints, finds far better tours per trial on
// the benchmark.
template <class Engine>
void segment_kick(Engine& ls, int base, KickShape shape, quelmar::XorShift64Star& rng, int* nodes) {
    const int window = shape.window;
    int offsets[4] = {0, 0, 0, 0};
    for (int q = 1; q < 4; ++q) {
        bool fresh;
        do {
            offsets[q] = 1 + static_cast<int>(rng.next_below(static_cast<uint64_t>(window)));
            fresh = std::find(offsets, offsets + q, offsets[q]) == offsets + q;
        } while (!fresh);
    }
    int v = base;
    for (int q = 0; q <= window; ++q, v = ls.tour().next(v)) {
        bool active = shape.reach < 0;
        for (int r = 0; r < 4; ++r) {
            if (offsets[r] == q) nodes[r] = v;
            // Both ends of the cut edge, offsets[r] and offsets[r] + 1.
            if (q >= offsets[r] - shape.reach && q <= offsets[r] + 1 + shape.reach) active = true;
        }
        if (active) ls.activate(v);
    }
}

// An engine for (problem, candidates, transform): the one kept in `engines`
// when it was built for them, else a new one (kept there when there is one,
// in `local` otherwise). Every user loads a tour first, which resets the
// engine's tour, queue and journal; its cost cache holds the same costs.
template <class Engine>
Engine& engine_for(SearchEngines* engines, std::unique_ptr<Engine>& local, const Problem& problem,
                   const CandidateSet& candidates, const CostTransform& transform) {
    if (engines == nullptr) {
        if (!local) local = std::make_unique<Engine>(problem, candidates, transform);
        return *local;
    }
    auto& slot = engines->slots().get<Engine>(!transform.pi.empty());
    const SearchEngines::Slots::Key key{&problem, &candidates, transform.pi.data(),
                                        transform.pi.size(), transform.precision};
    if (!slot.engine || !(slot.key == key)) {
        slot.engine.reset();  // at most one engine of a kind at a time
        slot.engine = std::make_unique<Engine>(problem, candidates, transform);
        slot.key = key;
    }
    return *slot.engine;
}

template <class Engine>
int64_t polish(const Problem& problem, const CandidateSet& candidates, std::vector<int>& order,
               const MoveConfig& config, const Deadline& deadline, const CostTransform& transform,
               SearchEngines* engines) {
    std::unique_ptr<Engine> local;
    Engine& ls = engine_for(engines, local, problem, candidates, transform);
    const int first = order[0];
    ls.load(order);
    const int64_t before = ls.cost();
    ls.activate_all();
    ls.optimise(config, deadline);
    // Saturated search costs (absurd weights) could mislead the gain test;
    // the exact cost decides.
    if (ls.cost() > before) return before;
    order = ls.tour().order_from(first);
    return ls.cost();
}

}  // namespace

int64_t improve_tour(const Problem& problem, const CandidateSet& candidates,
                     std::vector<int>& order, const MoveConfig& config, const Deadline& deadline,
                     const CostTransform& transform, SearchEngines* engines) {
    const int n = problem.dimension();
    check_permutation(order, n);
    if (n < 4) return tour_cost(problem, order);
    if (n >= kTwoLevelFrom)
        return polish<LargeLocalSearch>(problem, candidates, order, config, deadline, transform,
                                        engines);
    return polish<LocalSearch>(problem, candidates, order, config, deadline, transform, engines);
}

namespace {

// The trials of one run: its opening chains, the memo of its first chain and
// its stall rule. The steps draw from the run's generator in the order the
// trials need them.
//
// Opening chains: the first half of the trials goes to `chains_` chains from
// independent greedy starts, folded into `elite_` by merging; the second half
// continues from the merged tour. Runs from greedy starts search the
// transformed costs throughout: chains on the original costs took twice the
// time to the optimum of pr1002 and left pcb3038 further from it. A run from
// a given tour (a polish) alternates: its odd chains search the original
// costs, which find the other tours its merge needs (without them the polish
// of pr152 stalls above the optimum).
//
// A chain of a stalling run ends after config.stall_trials kicked trials in a
// row found no cheaper tour. The next chain starts only when the trials so
// far say that it ends before the deadline: one cut short adds nothing.
template <class LocalSearch>
class TrialRun {
 public:
    TrialRun(const Problem& problem, const CandidateSet& candidates, const RunConfig& config,
             uint64_t rng_state, const Deadline& deadline, const std::vector<int>& best,
             SearchEngines* engines, RunStats* stats)
        : problem_(problem),
          candidates_(candidates),
          config_(config),
          deadline_(deadline),
          best_(best),
          engines_(engines),
          stats_(stats),
          n_(problem.dimension()),
          stalls_(config.stall_trials > 0),
          rng_(rng_state),
          chains_(config.trials >= kMinTrialsForChains ? config.opening_chains : 0),
          chain_budget_(chains_ > 0 ? config.trials / (2 * chains_) : 0),
          mixed_(!best.empty() && chains_ >= 2 && !config.transform.pi.empty()) {}

    // Runs the trials; the best tour goes to `out`, from the start tour's
    // first node, and the generator's state to `rng_state`. Returns its cost.
    int64_t run(std::vector<int>& out, uint64_t& rng_state) {
        primary_ = &engine_for(engines_, own_primary_, problem_, candidates_, config_.transform);
        ls_ = &chain_engine(0);
        count_moves_of(*ls_);
        std::vector<int> laid = optimise_start();
        kick_ = kick_shape(n_, !best_.empty());
        started_ = deadline_.infinite() ? 0.0 : deadline_.clock()->seconds();
        if (stalls_ && !best_.empty() && engines_ != nullptr && !deadline_.expired())
            recall_first_chain(std::move(laid));
        for (; trial_ <= config_.trials; ++trial_) {
            if (!next_trial()) break;
            ++trials_made_;
        }
        return finish(out, rng_state);
    }

 private:
    using ChainMemo = SearchEngines::Slots::ChainMemo;

    // The engine on original costs is built only when its chain begins, which
    // a short time limit on a large tour never reaches.
    LocalSearch& chain_engine(int64_t chain) {
        if (!mixed_ || chain >= chains_ || chain % 2 == 0) return *primary_;
        return engine_for(engines_, own_plain_, problem_, candidates_, CostTransform{});
    }

    // Trial 1: the start tour (greedy, or the given one) optimised with every
    // node active. Returns a given tour's local optimum as laid out.
    std::vector<int> optimise_start() {
        std::vector<int> start = best_.empty() ? greedy_tour(*ls_, problem_, rng_) : best_;
        first_ = start[0];
        ls_->load(start);
        const int64_t start_cost = ls_->cost();
        ls_->activate_all();
        // A given tour (a polish) comes from elsewhere and is near a local
        // optimum already: its first pass is the cheaper one that suits its
        // size. In every trial, node insertion cost the seven-instance
        // benchmark more than it found.
        const MoveConfig first_moves =
            best_.empty() ? config_.moves : first_pass_moves(config_.moves, n_);
        chain_cost_ = ls_->optimise(first_moves, deadline_);
        if (chain_cost_ > start_cost && !best_.empty()) {
            ls_->load(start);  // never worse than the given tour
            chain_cost_ = start_cost;
        }
        anchor_ = first_;
        std::vector<int> laid;
        if (!best_.empty()) laid = lay_out();
        visited_.insert(ls_->hash(), chain_cost_);
        return laid;
    }

    // A run from a given tour goes on from its local optimum laid out from
    // node 0 in one direction, so that polishes of different tours that reach
    // the same local optimum go on alike; `anchor_` is the node the run's own
    // orders start with, `first_` the one `out` starts with.
    std::vector<int> lay_out() {
        anchor_ = 0;
        std::vector<int> laid = ls_->tour().order_from(anchor_);
        if (laid[1] > laid.back()) std::reverse(laid.begin() + 1, laid.end());
        ls_->load(laid);
        // Kick positions count from node 0, so with one generator every polish
        // of a large tour, cut short by its limit, kicked the same few places
        // of whatever tour it was given. Mixed with the local optimum's edge
        // hash, polishes of different tours kick different places, and one
        // local optimum still goes on alike.
        rng_ = quelmar::XorShift64Star(quelmar::splitmix64(rng_.state() ^ ls_->hash()));
        return laid;
    }

    // The first chain of a stalling polish is a function of its laid-out
    // start: met before, it goes on from where it stalled then. The time its
    // trials took counts as spent, so the run decides on later chains as it
    // would have after those trials. Not met, the start is kept until the
    // chain stalls.
    void recall_first_chain(std::vector<int>&& laid) {
        memo_ = std::make_unique<ChainMemo>();
        memo_->start = {.engine = {&problem_, &candidates_, config_.transform.pi.data(),
                                   config_.transform.pi.size(), config_.transform.precision},
                        .two_level = std::is_same_v<LocalSearch, LargeLocalSearch>,
                        .trials = config_.trials,
                        .opening_chains = config_.opening_chains,
                        .stop_at = config_.stop_at,
                        .stall_trials = config_.stall_trials,
                        .moves = config_.moves,
                        .rng = rng_.state(),
                        .cost = chain_cost_,
                        .tour = std::move(laid)};
        const ChainMemo* met = engines_->slots().find(memo_->start);
        const bool timed = !deadline_.infinite();
        if (met == nullptr ||
            (timed && (met->seconds < 0.0 || met->seconds > deadline_.remaining())))
            return;
        ls_->load(met->chain);
        chain_cost_ = met->chain_cost;
        rng_ = quelmar::XorShift64Star(met->rng);
        visited_ = met->visited;
        recalled_trials_ = met->trial - trial_;
        trial_ = met->trial;
        since_cheaper_ = config_.stall_trials;
        skipped_ = timed ? met->seconds : 0.0;
        memo_.reset();
    }

    // Reached before the deadline, so no trial of the chain was cut.
    void remember_first_chain() {
        memo_->trial = trial_;
        memo_->chain = ls_->tour().order_from(anchor_);
        memo_->chain_cost = chain_cost_;
        memo_->rng = rng_.state();
        memo_->visited = visited_;
        memo_->seconds = deadline_.infinite() ? -1.0 : deadline_.clock()->seconds() - started_;
        engines_->slots().remember(std::move(*memo_));
        memo_.reset();
    }

    bool next_chain_fits(int64_t trials_done) const {
        if (deadline_.infinite() || trials_done <= 0) return true;
        const double per_trial =
            (deadline_.clock()->seconds() - started_ + skipped_) / static_cast<double>(trials_done);
        return per_trial * static_cast<double>(chain_budget_) <= deadline_.remaining() - skipped_;
    }

    // Trial `trial_`: ends the chain or kicks it. False when the run ends.
    bool next_trial() {
        if (deadline_.expired()) return false;
        if (chain_cost_ <= config_.stop_at || elite_cost_ <= config_.stop_at) return false;
        const bool stalled = stalls_ && since_cheaper_ >= config_.stall_trials;
        if (stalled && memo_) remember_first_chain();
        if (stalled && chains_done_ >= chains_) return false;
        bool chain_ends = chains_done_ < chains_ && (stalled || ++chain_trials_ > chain_budget_);
        if (chain_ends && stalls_ && chains_done_ + 1 < chains_ && !next_chain_fits(trial_ - 1)) {
            // No other opening chain would end in time: a stalled chain ends
            // the run, a paying one goes on as its last.
            if (stalled) return false;
            if (elite_.empty()) {
                chains_ = chains_done_;
                chain_ends = false;
            } else {
                chains_ = chains_done_ + 1;  // merge now, then kick the merged tour
            }
        }
        if (chain_ends) {
            end_chain();
        } else {
            kicked_trial();
        }
        return true;
    }

    // Folds the chain's tour into the elite and starts the next chain from a
    // greedy tour, or, after the last opening chain, from the elite.
    void end_chain() {
        memo_.reset();  // a chain that ends unstalled is not remembered
        std::vector<int> chain = ls_->tour().order_from(anchor_);
        if (elite_.empty()) {
            elite_ = std::move(chain);
            elite_cost_ = chain_cost_;
        } else {
            elite_ = merge_tours(problem_, elite_, chain, &elite_cost_);
        }
        ++chains_done_;
        chain_trials_ = 0;
        ls_ = &chain_engine(chains_done_);
        count_moves_of(*ls_);
        ls_->load(chains_done_ < chains_ ? greedy_tour(*ls_, problem_, rng_) : elite_);
        ls_->activate_all();
        chain_cost_ = ls_->optimise(config_.moves, deadline_);
        visited_.insert(ls_->hash(), chain_cost_);
        since_cheaper_ = 0;
    }

    // Kicks the chain's tour and re-optimises it; keeps the result when it is
    // cheaper, or as cheap and new, and undoes it otherwise.
    void kicked_trial() {
        LocalSearch& ls = *ls_;
        const int base = static_cast<int>(rng_.next_below(static_cast<uint64_t>(n_)));
        int nodes[4] = {base, base, base, base};
        segment_kick(ls, base, kick_, rng_, nodes);
        ls.clear_journal();
        const size_t mark = ls.journal_mark();
        ls.double_bridge(nodes[0], nodes[1], nodes[2], nodes[3]);
        const int64_t cost = ls.optimise(config_.moves, deadline_, &visited_);
        const bool fresh = visited_.insert(ls.hash(), cost);
        since_cheaper_ = cost < chain_cost_ ? 0 : since_cheaper_ + 1;
        // Equal cost moves the run along a plateau, but only to a new tour.
        if (cost < chain_cost_ || (cost == chain_cost_ && fresh)) {
            chain_cost_ = cost;
            ++kicks_kept_;
        } else {
            ls.undo_to(mark);
        }
    }

    // Counts the moves of `engine` from now on, unless it is counted already.
    void count_moves_of(const LocalSearch& engine) {
        for (auto& [counted, base] : counted_) {
            if (counted == &engine) return;
            if (counted == nullptr) {
                counted = &engine;
                base = engine.move_counts();
                return;
            }
        }
    }

    void report(RunStats& stats) const {
        stats = RunStats{};
        stats.trials = trials_made_;
        stats.kicks_kept = kicks_kept_;
        stats.recalled_trials = recalled_trials_;
        MoveCounts& sum = stats.moves;
        for (const auto& [engine, base] : counted_) {
            if (engine == nullptr) continue;
            const MoveCounts& now = engine->move_counts();
            for (size_t k = 0; k < sum.closed.size(); ++k)
                sum.closed[k] += now.closed[k] - base.closed[k];
            sum.chained += now.chained - base.chained;
            sum.patched += now.patched - base.patched;
            sum.pass_2opt += now.pass_2opt - base.pass_2opt;
            sum.inserted += now.inserted - base.inserted;
        }
    }

    int64_t finish(std::vector<int>& out, uint64_t& rng_state) {
        rng_state = rng_.state();
        if (stats_ != nullptr) report(*stats_);
        // Interrupted while the opening chains ran: the elite may be better.
        if (!elite_.empty() && chains_done_ < chains_ && elite_cost_ < chain_cost_) {
            out = std::move(elite_);
            std::rotate(out.begin(), std::find(out.begin(), out.end(), first_), out.end());
            return elite_cost_;
        }
        out = ls_->tour().order_from(first_);
        return chain_cost_;
    }

    const Problem& problem_;
    const CandidateSet& candidates_;
    const RunConfig& config_;
    const Deadline& deadline_;
    const std::vector<int>& best_;  // the given tour; empty: start from a greedy tour
    SearchEngines* engines_;
    RunStats* stats_;
    const int n_;
    const bool stalls_;
    quelmar::XorShift64Star rng_;

    int64_t chains_;              // opening chains; fewer when the deadline leaves no time for more
    const int64_t chain_budget_;  // kicked trials of an opening chain
    const bool mixed_;            // odd opening chains search the original costs
    int64_t chains_done_ = 0;
    int64_t chain_trials_ = 0;  // of the current opening chain
    std::vector<int> elite_;
    int64_t elite_cost_ = std::numeric_limits<int64_t>::max();

    std::unique_ptr<LocalSearch> own_primary_, own_plain_;
    LocalSearch* primary_ = nullptr;
    LocalSearch* ls_ = nullptr;  // the current chain's engine
    int first_ = 0;              // the node `out` starts with
    int anchor_ = 0;             // the node the run's own orders start with
    int64_t chain_cost_ = 0;
    TourHashSet visited_;
    KickShape kick_;

    double started_ = 0.0;  // s on the deadline's clock after trial 1
    double skipped_ = 0.0;  // s a recalled first chain took
    int64_t since_cheaper_ = 0;
    int64_t trial_ = 2;
    std::unique_ptr<ChainMemo> memo_;  // the first chain's start, until it stalls

    // What the run did, for `stats_`.
    int64_t trials_made_ = 1;
    int64_t kicks_kept_ = 0;
    int64_t recalled_trials_ = 0;
    std::pair<const LocalSearch*, MoveCounts> counted_[2] = {};  // engines and their first counts
};

}  // namespace

int64_t find_tour(const Problem& problem, const CandidateSet& candidates, const RunConfig& config,
                  uint64_t& rng_state, const Deadline& deadline, const std::vector<int>& best,
                  std::vector<int>& out, SearchEngines* engines, RunStats* stats) {
    out.clear();
    if (stats != nullptr) *stats = RunStats{};
    const int n = problem.dimension();
    if (config.trials <= 0 || n <= 0) return std::numeric_limits<int64_t>::max();
    if (!best.empty()) check_permutation(best, n);
    if (n < 4) {
        out = best.empty() ? std::vector<int>(static_cast<size_t>(n)) : best;
        if (best.empty()) std::iota(out.begin(), out.end(), 0);
        return tour_cost(problem, out);
    }
    const bool two_level =
        config.tour == TourForm::BySize ? n >= kTwoLevelFrom : config.tour == TourForm::TwoLevel;
    if (two_level)
        return TrialRun<LargeLocalSearch>(problem, candidates, config, rng_state, deadline, best,
                                          engines, stats)
            .run(out, rng_state);
    return TrialRun<LocalSearch>(problem, candidates, config, rng_state, deadline, best, engines,
                                 stats)
        .run(out, rng_state);
}

}  // namespace lk
