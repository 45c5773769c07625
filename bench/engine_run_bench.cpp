// Engine bookkeeping against adapter time: one engine run on a 1,000-node
// random Euclidean instance with the toy adapter (bounded 2-opt as the
// local-search step). Every hook call is timed; what remains of the wall time
// is the engine's own work (construction bookkeeping, crediting, selection,
// layer step, archive and memories). Prints figures; not a test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/run_search.h"
#include "engine/support/toy_adapter.h"

namespace {

using kolvane::testing::ToyAdapter;
using Clock = std::chrono::steady_clock;

enum Hook { Step, Ranked, Kick, Recombine, Features, HookCount };
const char* const kHookNames[HookCount] = {"local search", "ranked moves", "kicks", "recombination",
                                           "tour features"};

// Forwards every hook to the toy adapter and adds up the time spent in it.
class TimedAdapter {
 public:
    explicit TimedAdapter(const ToyAdapter& toy) : toy_(toy) {}

    kolvane::LocalSearchOutcome lkh_search_step(const quelmar::Tour& t,
                                                const kolvane::LocalSearchRequest& r) const {
        Timer timer(nanos_[Step]);
        return toy_.lkh_search_step(t, r);
    }
    std::vector<kolvane::RankedMove> ranked_moves(const quelmar::Tour& t,
                                                  std::uint16_t selector) const {
        Timer timer(nanos_[Ranked]);
        return toy_.ranked_moves(t, selector);
    }
    kolvane::KickOutcome kick(quelmar::Tour t, std::uint64_t size, std::uint64_t& rng,
                              std::uint64_t stagnation, kolvane::LocalSearchKind phase) const {
        Timer timer(nanos_[Kick]);
        return toy_.kick(std::move(t), size, rng, stagnation, phase);
    }
    void recombine_edge_union(const quelmar::Tour& a, const quelmar::Tour& b,
                              const kolvane::RecombineContext& c,
                              std::vector<kolvane::BeamState>& pool, std::uint64_t& rng) const {
        Timer timer(nanos_[Recombine]);
        toy_.recombine_edge_union(a, b, c, pool, rng);
    }
    void tour_features(const quelmar::Tour& t, std::int64_t value,
                       std::vector<std::int64_t>& out) const {
        Timer timer(nanos_[Features]);
        toy_.tour_features(t, value, out);
    }
    const quelmar::Metric& metric() const { return toy_.metric(); }
    std::uint64_t fingerprint() const { return toy_.fingerprint(); }

    double seconds(int hook) const { return static_cast<double>(nanos_[hook].load()) / 1e9; }

 private:
    class Timer {
     public:
        explicit Timer(std::atomic<std::uint64_t>& total) : total_(total), start_(Clock::now()) {}
        ~Timer() {
            total_ += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_)
                    .count());
        }

     private:
        std::atomic<std::uint64_t>& total_;
        Clock::time_point start_;
    };

    const ToyAdapter& toy_;
    mutable std::atomic<std::uint64_t> nanos_[HookCount] = {};
};

static_assert(kolvane::SearchAdapter<TimedAdapter>);

double seconds(quelmar::u128 ns) { return static_cast<double>(ns) / 1e9; }

// Runs one search and prints its figures; returns the best tour.
quelmar::Tour run_scenario(const char* title, const kolvane::testing::ToyOptions& options,
                           const kolvane::EngineConfig& config,
                           std::vector<quelmar::Tour> seeds = {}) {
    constexpr std::uint64_t kNodes = 1000;
    const ToyAdapter toy = ToyAdapter::random_euclidean(kNodes, 42, options);
    const TimedAdapter adapter(toy);
    if (seeds.empty()) seeds = toy.random_tours(3, 7);

    const auto start = Clock::now();
    auto result = kolvane::run_search(adapter, seeds, config);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.has_value()) {
        const std::string_view text = kolvane::engine_error_text(result.error());
        std::printf("run_search failed: %.*s\n", static_cast<int>(text.size()), text.data());
        return seeds.front();
    }
    const kolvane::RunStats& s = result->stats;
    double adapter_total = 0;
    for (int h = 0; h < HookCount; ++h) adapter_total += adapter.seconds(h);
    const double engine = wall - adapter_total;

    std::printf("%s: %llu random nodes, 1 run, %llu iterations\n", title,
                static_cast<unsigned long long>(kNodes),
                static_cast<unsigned long long>(s.iterations));
    std::printf(
        "  best cost %lld (first seed %lld); %llu local-search calls, %llu kick phases, "
        "%llu restarts\n",
        static_cast<long long>(result->best_tour.cost()),
        static_cast<long long>(seeds.front().cost()),
        static_cast<unsigned long long>(s.local_search_calls),
        static_cast<unsigned long long>(s.kick_phases),
        static_cast<unsigned long long>(s.restarts));
    std::printf("  wall time                 %8.3f s\n", wall);
    for (int h = 0; h < HookCount; ++h) {
        std::printf("  adapter: %-16s %8.3f s\n", kHookNames[h], adapter.seconds(h));
    }
    std::printf("  adapter total             %8.3f s (%5.1f %%)\n", adapter_total,
                100.0 * adapter_total / wall);
    std::printf("  engine bookkeeping        %8.3f s (%5.1f %%), %.2f ms per iteration\n", engine,
                100.0 * engine / wall,
                s.iterations == 0 ? 0.0 : 1e3 * engine / static_cast<double>(s.iterations));
    std::printf("  engine timers: selection %.3f s, layer %.3f s\n\n", seconds(s.selection_ns),
                seconds(s.layer_ns));
    return result->best_tour;
}

}  // namespace

int main() {
    kolvane::EngineConfig config;
    config.runs = 1;
    config.iterations = 8;
    config.no_improvement_limit = 2;
    config.beam_width = 4;
    config.candidates_per_state = 7;
    config.signature_edges = 32;
    config.seed = 1;

    // An improving search: two 2-opt passes per step, as a stand-in for LKH.
    kolvane::testing::ToyOptions improving;
    improving.max_passes = 2;
    improving.log_calls = false;
    const quelmar::Tour good = run_scenario("improving search", improving, config);

    // The worst case for the engine's share: from the good tour found above, a
    // step that returns at once, so the run stagnates and kicks (recombination,
    // restarts) while the adapter costs almost nothing.
    kolvane::testing::ToyOptions idle = improving;
    idle.never_improve = true;
    config.iterations = 40;
    config.no_improvement_limit = 1;
    run_scenario("instant, never-improving step", idle, config, {good});
    return 0;
}
