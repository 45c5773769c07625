/*
 * Tests the LKH search step, which decides for each request whether to call the polish backend,
 * with which search mode and time limit, and whether to follow a cheap polish with a full one.
 * RecordingBackend stands in for the backend: it logs each call's mode, limit and input cost, and
 * answers from a script. The step shares a best-cost cache on the context, keyed by the request
 * key; requests offer costs to it, and a cost that beats the cached entry can switch a call to
 * full search. Further tests cover building the context from resolved settings, and the cache's
 * own rules.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/lkh_step.h"
#include "adapter_fixture.h"
#include "settings/effective_settings.h"

namespace quelmar {
namespace {

using kolvane::LocalSearchKind;
using kolvane::LocalSearchOutcome;
using kolvane::LocalSearchRequest;
using testing::context_for;
using testing::make_instance;
using testing::points_metric;
using testing::tour_of;

// What the backend returns: the polished tour and whether it beat the input.
struct FakePolish {
    Tour tour;
    bool improved = false;
};

struct PolishCall {
    LkhSearchMode mode = LkhSearchMode::Full;
    uint64_t limit_ms = 0;
    int64_t input_cost = 0;
    // Defaulted equality lets whole call lists be compared.
    bool operator==(const PolishCall&) const = default;
};

// Records every polish call; replies from the script in call order (nullopt
// fails), then hands the input back unchanged.
class RecordingBackend {
 public:
    std::vector<std::optional<Tour>> script;
    // Mutable because polish and record_failure are const yet must record what happened.
    mutable std::vector<PolishCall> calls;
    mutable std::vector<std::string> failures;

    Result<FakePolish, TspError> polish(const Tour& tour, const Metric&, LkhSearchMode mode,
                                        uint64_t limit_ms) const {
        const size_t k = calls.size();
        calls.push_back({mode, limit_ms, tour.cost()});
        if (k < script.size()) {
            if (!script[k]) return make_unexpected(TspError::lkh_bridge("LKH polish failed"));
            // Improved only when strictly cheaper than the input.
            return FakePolish{*script[k], script[k]->cost() < tour.cost()};
        }
        // Past the end of the script the input comes back unchanged and not improved.
        return FakePolish{tour, false};
    }
    void record_failure(std::string text) const { failures.push_back(std::move(text)); }
};

// Six points on a 20 x 10 rectangle: `good` is optimal (60), `bad` costs 74.
class LkhStepTest : public ::testing::Test {
 protected:
    LkhStepTest()
        : context_(context_for(make_instance(
              points_metric({{0, 0}, {10, 0}, {20, 0}, {20, 10}, {10, 10}, {0, 10}}), {}))),
          good_(tour_of({0, 1, 2, 3, 4, 5}, context_.metric())),
          bad_(tour_of({0, 1, 2, 4, 3, 5}, context_.metric())) {
        // Each phase gets a distinct time limit, so a recorded call shows whose limit it used. The
        // seed mode ThreeOpt and the intensify mode TwoOpt also differ from Full, so each mode
        // choice can be seen.
        context_.seed_ms = 11;
        context_.intensify_ms = 22;
        context_.kick_ms = 33;
        context_.final_polish_ms = 44;
        context_.seed_search_mode = LkhSearchMode::ThreeOpt;
        context_.intensify_search_mode = LkhSearchMode::TwoOpt;
        context_.intensify_period = 4;
        context_.intensify_candidate_limit = 2;
        context_.full_stagnation_period = 3;
    }

    LocalSearchOutcome step(const RecordingBackend& backend, const Tour& tour,
                            LocalSearchRequest request) {
        return run_lkh_search_step(context_, backend, tour, request);
    }

    static LocalSearchRequest request(LocalSearchKind kind, uint64_t c, uint64_t s = 0,
                                      uint64_t iteration = 1) {
        LocalSearchRequest r;
        // Key 7 names the cache entry that the cases read and write.
        r.key = 7;
        r.iteration = iteration;
        r.candidate_index = c;
        r.stagnation = s;
        r.random = 0xDEADBEEF;
        r.kind = kind;
        return r;
    }

    ProblemContext context_;
    Tour good_;
    Tour bad_;
};

// Seed and scout rules: scout never polishes. A first seed (c = 0) resets the entry to the offered
// 74 and runs full. A later seed runs full when 74 beats the entry or no entry exists, and
// otherwise uses the seed mode. Offering a new best writes it to the entry, which is why several
// cases end at 74.
TEST_F(LkhStepTest, DecisionTable) {
    using enum LkhSearchMode;
    constexpr int64_t kCost = 74;  // the offered tour
    struct Case {
        std::string_view name;
        LocalSearchKind kind;
        uint64_t c, s, iteration;
        uint64_t period, limit, full_period;  // P, L, F
        std::optional<int64_t> cached;        // the run's entry before the step
        std::vector<PolishCall> expected;     // calls made
        std::optional<int64_t> cached_after;  // the run's entry after the step
    };
    const auto call = [](LkhSearchMode mode, uint64_t ms) { return PolishCall{mode, ms, kCost}; };
    // Intensify and kick rules. Intensify's first candidate runs full on a new best, or when s is
    // a positive multiple of F, even with P or L at 0. Otherwise intensify polishes in its own
    // mode only when the iteration is a multiple of P and c < L, and later candidates neither run
    // full nor touch the cache. A kick's first candidate runs full on a new best or on stagnation
    // and is two-opt otherwise, while later kick candidates skip. Final polish is always full.
    const std::vector<Case> cases = {
        {"scout always skips",
         LocalSearchKind::Scout,
         0,
         0,
         4,
         4,
         2,
         3,
         std::nullopt,
         {},
         std::nullopt},
        {"first seed resets the entry and runs full",
         LocalSearchKind::Seed,
         0,
         0,
         0,
         4,
         2,
         3,
         10,
         {call(Full, 11)},
         kCost},
        {"later seed with a new best runs full",
         LocalSearchKind::Seed,
         1,
         0,
         0,
         4,
         2,
         3,
         std::nullopt,
         {call(Full, 11)},
         kCost},
        {"later seed without a new best uses the seed mode",
         LocalSearchKind::Seed,
         1,
         0,
         0,
         4,
         2,
         3,
         50,
         {call(ThreeOpt, 11)},
         50},
        {"intensify first candidate with a new best runs full",
         LocalSearchKind::Intensify,
         0,
         0,
         1,
         4,
         2,
         3,
         100,
         {call(Full, 22)},
         kCost},
        {"intensify first candidate on the stagnation period runs full",
         LocalSearchKind::Intensify,
         0,
         6,
         1,
         4,
         2,
         3,
         50,
         {call(Full, 22)},
         50},
        {"intensify first candidate on a period iteration is cheap",
         LocalSearchKind::Intensify,
         0,
         0,
         8,
         4,
         2,
         3,
         50,
         {call(TwoOpt, 22)},
         50},
        {"intensify candidate below the limit is cheap and not cached",
         LocalSearchKind::Intensify,
         1,
         0,
         8,
         4,
         2,
         3,
         std::nullopt,
         {call(TwoOpt, 22)},
         std::nullopt},
        {"intensify candidate at the limit skips",
         LocalSearchKind::Intensify,
         2,
         0,
         8,
         4,
         2,
         3,
         std::nullopt,
         {},
         std::nullopt},
        {"intensify off the period skips",
         LocalSearchKind::Intensify,
         1,
         0,
         7,
         4,
         2,
         3,
         std::nullopt,
         {},
         std::nullopt},
        {"intensify with period 0 skips a plain first candidate",
         LocalSearchKind::Intensify,
         0,
         0,
         8,
         0,
         2,
         3,
         50,
         {},
         50},
        {"intensify with period 0 still polishes a new best",
         LocalSearchKind::Intensify,
         0,
         0,
         8,
         0,
         2,
         3,
         std::nullopt,
         {call(Full, 22)},
         kCost},
        {"intensify with limit 0 still polishes on the stagnation period",
         LocalSearchKind::Intensify,
         0,
         6,
         8,
         4,
         0,
         3,
         50,
         {call(Full, 22)},
         50},
        {"intensify with limit 0 skips a later candidate",
         LocalSearchKind::Intensify,
         1,
         6,
         8,
         4,
         0,
         3,
         50,
         {},
         50},
        {"kick later candidate skips",
         LocalSearchKind::Kick,
         1,
         0,
         1,
         4,
         2,
         3,
         std::nullopt,
         {},
         std::nullopt},
        {"kick with a new best runs full",
         LocalSearchKind::Kick,
         0,
         0,
         1,
         4,
         2,
         3,
         std::nullopt,
         {call(Full, 33)},
         kCost},
        {"kick on the stagnation period runs full",
         LocalSearchKind::Kick,
         0,
         6,
         1,
         4,
         2,
         3,
         50,
         {call(Full, 33)},
         50},
        {"kick off the stagnation period is two_opt",
         LocalSearchKind::Kick,
         0,
         5,
         1,
         4,
         2,
         3,
         50,
         {call(TwoOpt, 33)},
         50},
        {"kick with F = 0 and no new best is two_opt",
         LocalSearchKind::Kick,
         0,
         6,
         1,
         4,
         2,
         0,
         50,
         {call(TwoOpt, 33)},
         50},
        {"final polish is full without a new best",
         LocalSearchKind::FinalPolish,
         0,
         0,
         9,
         4,
         2,
         3,
         50,
         {call(Full, 44)},
         50},
        {"final polish offers its tour to the cache",
         LocalSearchKind::FinalPolish,
         0,
         0,
         9,
         4,
         2,
         3,
         std::nullopt,
         {call(Full, 44)},
         kCost},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh cache for each case keeps one case's entry from reaching the next.
        context_.best_costs = std::make_shared<BestCostCache>();
        if (tc.cached) context_.best_costs->reset(7, *tc.cached);
        context_.intensify_period = tc.period;
        context_.intensify_candidate_limit = tc.limit;
        context_.full_stagnation_period = tc.full_period;
        ASSERT_EQ(bad_.cost(), kCost);

        RecordingBackend backend;
        const LocalSearchOutcome out =
            step(backend, bad_, request(tc.kind, tc.c, tc.s, tc.iteration));
        EXPECT_EQ(backend.calls, tc.expected);
        EXPECT_EQ(context_.best_costs->get(7), tc.cached_after);
        // The script is empty, so every call returns the input and no gain arises.
        EXPECT_EQ(out.tour.order(), bad_.order());
        EXPECT_FALSE(out.stats.gain.has_value());
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(out.failed, 0u);
        EXPECT_EQ(out.improved, 0u);
        // One evaluation per backend call.
        EXPECT_EQ(out.evaluations, tc.expected.size());
        if (tc.expected.empty()) {
            // A skip only counts itself and starts no timer.
            EXPECT_EQ(out.stats.counters, (kolvane::IdCounters{{kLkhStepSkipped, 1}}));
            EXPECT_TRUE(out.stats.timer_counts.empty());
            EXPECT_TRUE(out.stats.timer_nanos.empty());
            continue;
        }
        const LkhSearchMode mode = tc.expected.front().mode;
        // A completed call fills the whole counter set, setting only the flag of the mode it used.
        const kolvane::IdCounters counters = {
            {kLkhStepCalls, 1},
            {kLkhStepImprovements, 0},
            {kLkhStepTwoOpt, mode == TwoOpt ? 1u : 0u},
            {kLkhStepThreeOpt, mode == ThreeOpt ? 1u : 0u},
            {kLkhStepFull, mode == Full ? 1u : 0u},
            {kLkhStepCompleted, 1},
            {kLkhStepFailed, 0},
        };
        EXPECT_EQ(out.stats.counters, counters);
        EXPECT_EQ(out.stats.timer_counts, (kolvane::IdCounters{{kLkhStepNanos, 1}}));
        EXPECT_EQ(out.stats.timer_nanos.count(kLkhStepNanos), 1u);
    }
}

// The offered 74 equals the entry, and equal is no new best, so the seed uses its cheap mode. Its
// result of 60 beats the run best, so a full follow-up with the seed limit starts from 60; the
// gain is 74 - 60 = 14.
TEST_F(LkhStepTest, CheapSeedThatBeatsTheRunBestIsFollowedByFullPolish) {
    context_.seed_search_mode = LkhSearchMode::TwoOpt;
    context_.best_costs->reset(7, bad_.cost());  // no new best for the offered tour
    RecordingBackend backend;
    backend.script = {good_, good_};
    const LocalSearchOutcome out = step(backend, bad_, request(LocalSearchKind::Seed, 3));

    const std::vector<PolishCall> expected = {{LkhSearchMode::TwoOpt, 11, 74},
                                              {LkhSearchMode::Full, 11, 60}};
    EXPECT_EQ(backend.calls, expected);
    EXPECT_EQ(out.tour.order(), good_.order());
    EXPECT_EQ(out.stats.gain, 14);
    EXPECT_EQ(out.evaluations, 2u);
    EXPECT_EQ(out.improved, 1u);  // the follow-up kept the cost
    EXPECT_EQ(out.failed, 0u);
    const kolvane::IdCounters counters = {
        {kLkhStepCalls, 2}, {kLkhStepImprovements, 1}, {kLkhStepTwoOpt, 1}, {kLkhStepThreeOpt, 0},
        {kLkhStepFull, 1},  {kLkhStepCompleted, 2},    {kLkhStepFailed, 0},
    };
    EXPECT_EQ(out.stats.counters, counters);
    EXPECT_EQ(out.stats.timer_counts, (kolvane::IdCounters{{kLkhStepNanos, 2}}));
    EXPECT_EQ(context_.best_costs->get(7), 60);
}

// The cheap intensify result of 60 would beat any entry, yet no full follow-up is made, and the
// cache stays empty because later intensify candidates do not offer costs.
TEST_F(LkhStepTest, CheapPolishOfALaterCandidateNeverFollowsUp) {
    RecordingBackend backend;
    backend.script = {good_};
    const LocalSearchOutcome out =
        step(backend, bad_, request(LocalSearchKind::Intensify, 1, 0, 8));
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(out.tour.order(), good_.order());
    EXPECT_EQ(out.stats.gain, 14);
    EXPECT_EQ(out.improved, 1u);
    EXPECT_FALSE(context_.best_costs->get(7).has_value());
}

// A kick on the first candidate with an empty cache runs full. The failed call is counted as Full
// and Failed but not Completed, the input is returned, and the error text reaches record_failure.
TEST_F(LkhStepTest, FailedFirstCallReturnsTheInputAndRecordsTheError) {
    RecordingBackend backend;
    backend.script = {std::nullopt};
    const LocalSearchOutcome out = step(backend, bad_, request(LocalSearchKind::Kick, 0));
    EXPECT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(out.tour.order(), bad_.order());
    EXPECT_FALSE(out.stats.gain.has_value());
    EXPECT_EQ(out.evaluations, 1u);
    EXPECT_EQ(out.improved, 0u);
    EXPECT_EQ(out.failed, 1u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepCompleted), 0u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepFailed), 1u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepFull), 1u);
    EXPECT_EQ(backend.failures,
              std::vector<std::string>{TspError::lkh_bridge("LKH polish failed").message()});
}

// 74 does not beat 70, so the seed runs cheap. Its 60 does beat 70, so it is cached and followed
// up; the follow-up fails, and the output keeps the first result and its gain.
TEST_F(LkhStepTest, FailedFollowUpKeepsTheFirstResult) {
    context_.seed_search_mode = LkhSearchMode::TwoOpt;
    context_.best_costs->reset(7, 70);
    RecordingBackend backend;
    backend.script = {good_, std::nullopt};
    const LocalSearchOutcome out = step(backend, bad_, request(LocalSearchKind::Seed, 1));
    EXPECT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(out.tour.order(), good_.order());
    EXPECT_EQ(out.stats.gain, 14);
    EXPECT_EQ(out.evaluations, 2u);
    EXPECT_EQ(out.improved, 1u);
    EXPECT_EQ(out.failed, 1u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepCalls), 2u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepCompleted), 1u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepFull), 1u);
    EXPECT_EQ(out.stats.counters.at(kLkhStepFailed), 1u);
    EXPECT_EQ(backend.failures.size(), 1u);
    EXPECT_EQ(context_.best_costs->get(7), 60);  // offered before the follow-up
}

TEST(MakeProblemContext, CopiesTheAdapterAndCooperationValues) {
    // The fast profile supplies the values that are not overridden below.
    auto settings = resolve_settings(Profile::Fast, SolverOverrides{}, RuntimeSettings{}, 1);
    ASSERT_TRUE(settings.has_value());
    EffectiveSettings s = settings.value();
    s.guidance_width = 3;
    s.generated_move_limit = 5;
    s.relocate_segment_limit = 7;
    s.seed_ms = 11;
    s.scout_ms = 99;  // the step never uses it
    s.intensify_ms = 13;
    s.kick_ms = 17;
    s.final_polish_ms = 19;
    s.intensify_period = 23;
    s.intensify_candidate_limit = 29;
    s.full_stagnation_period = 31;
    // The numeric modes map as asserted below: 3 to ThreeOpt and 0 to Full.
    s.seed_search_mode = 3;
    s.intensify_search_mode = 0;

    Instance instance = make_instance(points_metric({{0, 0}, {10, 0}, {0, 10}}), {});
    instance.fingerprint = 0xF1;
    // A null backend is accepted, and a fresh, empty cache is created.
    const ProblemContext context = make_problem_context(std::move(instance), nullptr, s);
    EXPECT_EQ(context.fingerprint(), 0xF1u);
    EXPECT_EQ(context.metric().dimension(), 3u);
    EXPECT_EQ(context.backend, nullptr);
    ASSERT_NE(context.best_costs, nullptr);
    EXPECT_FALSE(context.best_costs->get(0).has_value());
    EXPECT_EQ(context.guidance_width, 3u);
    EXPECT_EQ(context.generated_move_limit, 5u);
    EXPECT_EQ(context.relocate_segment_limit, 7u);
    EXPECT_EQ(context.seed_ms, 11u);
    EXPECT_EQ(context.intensify_ms, 13u);
    EXPECT_EQ(context.kick_ms, 17u);
    EXPECT_EQ(context.final_polish_ms, 19u);
    EXPECT_EQ(context.intensify_period, 23u);
    EXPECT_EQ(context.intensify_candidate_limit, 29u);
    EXPECT_EQ(context.full_stagnation_period, 31u);
    EXPECT_EQ(context.seed_search_mode, LkhSearchMode::ThreeOpt);
    EXPECT_EQ(context.intensify_search_mode, LkhSearchMode::Full);

    // The fast profile's own modes are two_opt.
    const ProblemContext fast = make_problem_context(
        make_instance(points_metric({{0, 0}, {10, 0}, {0, 10}}), {}), nullptr, settings.value());
    EXPECT_EQ(fast.seed_search_mode, LkhSearchMode::TwoOpt);
    EXPECT_EQ(fast.intensify_search_mode, LkhSearchMode::TwoOpt);
    EXPECT_EQ(fast.guidance_width, 12u);
}

// record returns true only for a key's first entry or a strictly lower cost, and keys never affect
// each other. reset overwrites even upward. A fresh key given exactly the int64_t maximum is not
// recorded as a new best, while one below it is.
TEST(BestCostCache, KeepsTheLowestCostPerKey) {
    BestCostCache cache;
    EXPECT_FALSE(cache.get(1).has_value());
    EXPECT_TRUE(cache.record(1, 100));
    EXPECT_FALSE(cache.record(1, 100));  // equal is no new best
    EXPECT_TRUE(cache.record(1, 99));
    EXPECT_FALSE(cache.record(1, 120));
    EXPECT_TRUE(cache.record(2, 120));  // keys are independent
    EXPECT_EQ(cache.get(1), 99);
    cache.reset(1, 500);  // a new first seed may raise the entry
    EXPECT_EQ(cache.get(1), 500);
    EXPECT_TRUE(cache.record(3, std::numeric_limits<int64_t>::max() - 1));
    EXPECT_FALSE(cache.record(4, std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace quelmar
