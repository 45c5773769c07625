/*
 * Tests the run loop's construction and bookkeeping steps through ToyAdapter and ScriptedAdapter,
 * which record each hook call or return scripted ranked moves and kicks. Most tests build a
 * RunState with init_run from seed tours, call construct_from for one beam entry, and compare each
 * candidate's MoveRecord and tour with values worked out by hand from the slot index, kick
 * strength, stagnation and the history. Others drive run_iterations to check its limit and stop
 * handling, take_new_best's crediting of the operator budget and learning memory, and the learning
 * decay schedule.
 */
#include "core/run_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/run_search.h"
#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ScriptedAdapter;
using testing::ToyAdapter;
using testing::ToyCall;
using testing::ToyHook;

// The operator key each construction kick record is expected to carry.
constexpr OperatorKey kRandomKick{OperatorKind::RandomKick, kKickOperatorParam};

// Keeps only the recorded kick hook calls, in the order they were made.
std::vector<ToyCall> kicks_of(const ToyAdapter& adapter) {
    std::vector<ToyCall> out;
    for (const auto& c : adapter.calls()) {
        if (c.hook == ToyHook::Kick) out.push_back(c);
    }
    return out;
}

// With empty move lists every slot is a kick of size (j div 2) mod ks + 1,
// plus ks once the run has stagnated for half the limit.
TEST(RunLoop, ConstructionKicksWhenNoMoveIsRanked) {
    testing::ToyOptions options;
    options.ranked_moves = false;
    const ToyAdapter adapter = ToyAdapter::random_euclidean(30, 2, options);
    EngineConfig config = EngineConfig{}.normalized();
    // Four slots j = 0..3 with kick strength 2 give sizes (j div 2) mod 2 + 1 = 1, 1, 2, 2.
    config.candidates_per_state = 4;
    config.kick_strength = 2;
    config.no_improvement_limit = 6;
    RunState st =
        init_run(adapter, {adapter.random_tour(1)}, config, 0, Clock::now(), run_seed(1, 0));
    ASSERT_EQ(st.beam.size(), 1u);
    const std::uint64_t accepted_after_seeds = st.stats.accepted_moves;

    struct Case {
        std::uint64_t stagnation;
        std::vector<std::uint64_t> sizes;
    };
    // With a limit of 6 the threshold is 3, so stagnation 3 adds the strength 2 to each size: 3,
    // 3, 4, 4.
    for (const Case& c : {Case{0, {1, 1, 2, 2}}, Case{3, {3, 3, 4, 4}}}) {
        SCOPED_TRACE(c.stagnation);
        adapter.clear_calls();
        st.stagnation = c.stagnation;
        // The first kick must see the rng after exactly one advance, so construction draws nothing
        // else from it before kicking.
        std::uint64_t expected_rng = st.rng;
        quelmar::xorshift_advance(expected_rng);  // one state-only step per parent
        std::vector<BeamState> candidates;
        construct_from(st, adapter, 0, candidates);
        ASSERT_EQ(candidates.size(), 4u);
        const auto kicks = kicks_of(adapter);
        ASSERT_EQ(kicks.size(), 4u);
        EXPECT_EQ(kicks[0].rng_before, expected_rng);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(kicks[j].argument, c.sizes[j]);
            EXPECT_EQ(kicks[j].phase, LocalSearchKind::Scout);
            const MoveRecord& r = *candidates[j].move_record;
            EXPECT_EQ(r.kick_level, c.sizes[j]);
            EXPECT_EQ(r.candidate_index, j);
            EXPECT_EQ(r.move_key, (MoveKey{kMoveKick, 0}));
            EXPECT_EQ(r.operator_key->kind, OperatorKind::RandomKick);
            // first_parent takes the parent's signature hash, while parent_tour_hash takes its
            // tour hash.
            EXPECT_EQ(r.first_parent, st.beam[0].signature_hash);
            EXPECT_EQ(candidates[j].parent_tour_hash, st.beam[0].tour_hash);
            ASSERT_EQ(candidates[j].events.size(), 1u);
            EXPECT_EQ(std::get<CandidateOutcome>(candidates[j].events[0]).stage,
                      OutcomeStage::Constructed);
            // The trace is optional; when present it keys on the parent's tour hash and signature
            // hash.
            if (candidates[j].trace) {
                EXPECT_EQ(candidates[j].trace->key, st.beam[0].tour_hash);
                EXPECT_EQ(candidates[j].trace->second_key, st.beam[0].signature_hash);
            }
        }
    }
    // Each case ran construct_from once on one parent making four candidates, hence 2 and 8.
    EXPECT_EQ(st.stats.parents_expanded, 2u);
    EXPECT_EQ(st.stats.candidates_constructed, 8u);
    // Construction kicks are not counted as accepted or failed moves.
    EXPECT_EQ(st.stats.accepted_moves, accepted_after_seeds);
}

TEST(RunLoop, ReachedLimitDoesNothingAndStopEndsTheRun) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 2);
    EngineConfig config = EngineConfig{}.normalized();
    config.iterations = 10;
    RunState st =
        init_run(adapter, adapter.random_tours(2, 1), config, 0, Clock::now(), run_seed(1, 0));
    // The argument is the iteration to run up to, not a count of further iterations.
    run_iterations(st, adapter, 3);
    EXPECT_EQ(st.iteration, 3u);
    EXPECT_EQ(st.stats.iterations, 3u);

    // The limit is reached: not even the stop test runs.
    st.config.max_seconds = MaxDuration{0, 0};
    // The iteration already equals 3, so the loop body, and with it the stop test, never runs.
    run_iterations(st, adapter, 3);
    EXPECT_EQ(st.stats.stopped_early_runs, 0u);

    // Further on, the stop test fires at once and ends the run.
    adapter.clear_calls();
    // The zero duration makes the stop test fire before any iteration work: iteration jumps to 10,
    // stats.iterations stays 3 and no adapter hook is called.
    run_iterations(st, adapter, 10);
    EXPECT_EQ(st.iteration, 10u);
    EXPECT_EQ(st.stats.iterations, 3u);
    EXPECT_EQ(st.stats.stopped_early_runs, 1u);
    EXPECT_EQ(st.stats.wall_time_budget_hits, 1u);
    EXPECT_TRUE(adapter.calls().empty());
}

// `tour` after a ranked move, made with the tour's own moves.
quelmar::Tour moved(quelmar::Tour tour, const TourMove& move, const quelmar::Metric& metric) {
    if (const auto* m = std::get_if<TwoOptMove>(&move)) {
        EXPECT_TRUE(tour.apply_two_opt(m->i, m->j, metric).value());
    } else {
        const auto& r = std::get<RelocateMove>(move);
        EXPECT_TRUE(tour.relocate_segment(r.start, r.len, r.target, metric).value());
    }
    return tour;
}

// What the construction should have made in one slot.
struct Made {
    std::uint16_t move_kind;
    std::uint64_t kick_level;
    quelmar::Tour tour;
};

// Checks slot by slot; tours are compared only through their edge hashes.
void expect_made(const std::vector<BeamState>& candidates, const std::vector<Made>& expected) {
    ASSERT_EQ(candidates.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) {
        SCOPED_TRACE(j);
        const MoveRecord& r = *candidates[j].move_record;
        EXPECT_EQ(r.move_key.kind, expected[j].move_kind);
        EXPECT_EQ(r.kick_level, expected[j].kick_level);
        EXPECT_EQ(r.candidate_index, j);
        // Only kick slots carry an operator key; ranked moves leave it empty.
        if (expected[j].move_kind == kMoveKick) {
            EXPECT_EQ(r.operator_key, kRandomKick);
        } else {
            EXPECT_FALSE(r.operator_key.has_value());
        }
        EXPECT_EQ(candidates[j].tour.edge_hash(), expected[j].tour.edge_hash());
    }
}

// Slot j takes A[j / 4] when j mod 4 = 0 and B[j / 4] when j mod 4 = 2; odd
// slots and slots past a list's end kick. A kick strength of 8 keeps the kick
// sizes (and so the scripted kicks) apart.
TEST(RunLoop, EvenSlotsTakeTheRankedMovesInTurn) {
    ScriptedAdapter adapter(ToyAdapter::random_euclidean(20, 5).metric(),
                            testing::never_improving());
    const TourMove a0 = TwoOptMove{2, 9}, a1 = TwoOptMove{4, 12}, a2 = TwoOptMove{6, 15};
    const TourMove b0 = RelocateMove{3, 1, 10}, b1 = RelocateMove{5, 2, 14};
    adapter.two_opt = {{0, a0}, {0, a1}, {0, a2}};
    adapter.relocate = {{0, b0}, {0, b1}};
    EngineConfig config = EngineConfig{}.normalized();
    // Eleven slots: slots 0, 4, 8 take A[0..2], slots 2, 6 take B[0..1], and slot 10 would take
    // B[2]. Kick sizes (j div 2) mod 8 + 1 for j = 1, 3, 5, 7, 9, 10 are 1 to 6.
    config.candidates_per_state = 11;
    config.kick_strength = 8;
    RunState st =
        init_run(adapter, {adapter.random_tour(3)}, config, 0, Clock::now(), run_seed(1, 0));
    const quelmar::Tour& p = st.beam[0].tour;
    const quelmar::Metric& metric = adapter.metric();
    for (const TourMove& m : {a0, a1, a2}) {
        const auto& t = std::get<TwoOptMove>(m);
        // Each A move must change the cost, or construction would refuse it and kick instead.
        ASSERT_NE(p.two_opt_delta(t.i, t.j, metric).value_or(0), 0);
    }

    std::vector<BeamState> candidates;
    construct_from(st, adapter, 0, candidates);
    // kicked gives the tour a scripted kick of that size makes from p, so expected and made tours
    // can be compared.
    auto kick = [&](std::uint64_t size) { return Made{kMoveKick, size, adapter.kicked(p, size)}; };
    expect_made(candidates, {{kMoveTwoOpt, 0, moved(p, a0, metric)},
                             kick(1),
                             {kMoveRelocate, 0, moved(p, b0, metric)},
                             kick(2),
                             {kMoveTwoOpt, 0, moved(p, a1, metric)},
                             kick(3),
                             {kMoveRelocate, 0, moved(p, b1, metric)},
                             kick(4),
                             {kMoveTwoOpt, 0, moved(p, a2, metric)},
                             kick(5),
                             kick(6)});  // B[2] does not exist
    // Each kick slot calls the adapter once, in slot order, so sizes come back as 1 to 6.
    EXPECT_EQ(adapter.kick_sizes(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
}

// A 2-opt is made only when its cost change is defined and not zero; a
// worsening one is made like any other. A refused move leaves a kick of size
// 1 in its slot.
TEST(RunLoop, TwoOptWithoutCostChangeIsRefused) {
    const ToyAdapter flat = ToyAdapter::flat(12);
    const ToyAdapter plane = ToyAdapter::random_euclidean(12, 4);
    const quelmar::Tour seed = plane.random_tour(6);
    std::optional<TwoOptMove> worsening;
    // Searches the seed for any 2-opt with a positive cost change; value_or(0) treats an undefined
    // change as none.
    for (std::uint64_t i = 0; i + 2 < 12 && !worsening; ++i) {
        for (std::uint64_t j = i + 2; j < 12 && !worsening; ++j) {
            if (seed.two_opt_delta(i, j, plane.metric()).value_or(0) > 0) worsening = {i, j};
        }
    }
    ASSERT_TRUE(worsening.has_value());

    struct Case {
        std::string_view name;
        const ToyAdapter* problem;
        TwoOptMove move;
        bool made;
    };
    const Case cases[] = {
        {"flat problem: every 2-opt changes nothing", &flat, {2, 7}, false},
        {"adjacent positions: no cost change defined", &plane, {3, 4}, false},
        {"a worsening 2-opt", &plane, *worsening, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAdapter adapter(c.problem->metric(), testing::never_improving());
        adapter.two_opt = {{0, c.move}};
        EngineConfig config = EngineConfig{}.normalized();
        config.candidates_per_state = 1;
        // Every case seeds the same plane tour and has one slot holding the single scripted 2-opt.
        RunState st = init_run(adapter, {seed}, config, 0, Clock::now(), run_seed(1, 0));
        std::vector<BeamState> candidates;
        construct_from(st, adapter, 0, candidates);
        const quelmar::Tour& p = st.beam[0].tour;
        if (c.made) {
            expect_made(candidates, {{kMoveTwoOpt, 0, moved(p, c.move, adapter.metric())}});
        } else {
            // A refused move in slot 0 falls back to a kick of size (0 div 2) mod ks + 1 = 1.
            expect_made(candidates, {{kMoveKick, 1, adapter.kicked(p, 1)}});
        }
    }
}

// A candidate whose tour the parent already yielded is replaced by a kick of
// the parent of size max(k, 1) + (j mod 3) + 1, kept even when that kick
// repeats an earlier tour. Scripted kicks of equal size give equal tours, and
// A lists the same move twice (slots 0 and 4).
TEST(RunLoop, RepeatedCandidateBecomesALargerKick) {
    ScriptedAdapter adapter(ToyAdapter::random_euclidean(16, 7).metric(),
                            testing::never_improving());
    const TourMove m = TwoOptMove{3, 9};
    // The same move twice: slot 4 makes the tour slot 0 already made.
    adapter.two_opt = {{0, m}, {0, m}};
    EngineConfig config = EngineConfig{}.normalized();
    config.candidates_per_state = 6;
    config.kick_strength = 2;
    RunState st =
        init_run(adapter, {adapter.random_tour(2)}, config, 0, Clock::now(), run_seed(1, 0));
    const quelmar::Tour& p = st.beam[0].tour;

    std::vector<BeamState> candidates;
    construct_from(st, adapter, 0, candidates);
    auto kick = [&](std::uint64_t size) { return Made{kMoveKick, size, adapter.kicked(p, size)}; };
    expect_made(candidates, {
                                {kMoveTwoOpt, 0, moved(p, m, adapter.metric())},
                                kick(1),  // j 1: (0 mod 2) + 1
                                kick(2),  // j 2: B is empty, (1 mod 2) + 1
                                kick(3),  // j 3: kick 2 again, so 2 + 0 + 1
                                kick(3),  // j 4: the move again, so 1 + 1 + 1; a repeat, kept
                                kick(4),  // j 5: kick 1 again, so 1 + 2 + 1
                            });
    // Seven calls for six slots: a repeated kick is made first and then followed by its
    // replacement, so slot 3 calls 2 then 3 and slot 5 calls 1 then 4, while slot 4's repeated
    // move calls only its replacement 3.
    EXPECT_EQ(adapter.kick_sizes(), (std::vector<std::uint64_t>{1, 2, 2, 3, 3, 1, 4}));
}

// The parent's record in the history passes an acceptance chain on to every
// state made from that parent, and only to those.
TEST(RunLoop, AcceptanceChainCarriesOverToTheParentsCandidates) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(16, 2, testing::never_improving());
    const auto seeds = adapter.random_tours(2, 5);
    constexpr std::uint64_t kParentHash = 0;  // stands for the parent's own tour hash
    constexpr std::uint64_t kRef = 0xABC;
    struct Case {
        std::string_view name;
        MoveRecord record;  // of the second beam entry
        bool adaptive;
        std::optional<std::int64_t> reference;  // none: nothing carried over
        std::uint64_t reference_hash;
        std::uint8_t chain;
    };
    // Builds an accepted record with the given level, worse flag, parent score, reference,
    // reference hash and chain length.
    auto rec = [](std::uint8_t level, bool worse, std::int64_t parent,
                  std::optional<std::int64_t> reference, std::optional<std::uint64_t> hash,
                  std::uint8_t chain) {
        MoveRecord r;
        r.accepted = 1;
        r.acceptance_level = level;
        r.accepted_worse = worse ? 1 : 0;
        r.parent_score = parent;
        r.reference_score = reference;
        r.reference_hash = hash;
        r.chain_length = chain;
        return r;
    };
    // In every carried case the chain grows by one and saturates at 255. With both a reference and
    // a worse acceptance the higher score wins, and a tie goes to the parent's score and hash.
    // Chain length 4 marks a reference as spent, leaving only an accepted-worse record to carry on
    // from the parent's score.
    const Case cases[] = {
        {"accepted worse", rec(2, true, -500, {}, {}, 0), true, -500, kParentHash, 1},
        {"live reference", rec(3, false, -500, -400, kRef, 3), true, -400, kRef, 4},
        {"live reference without a hash", rec(3, false, -500, -400, {}, 0), true, -400, kParentHash,
         1},
        {"both, the reference higher", rec(4, true, -500, -400, kRef, 2), true, -400, kRef, 3},
        {"both, equal: the parent's score", rec(4, true, -400, -400, kRef, 2), true, -400,
         kParentHash, 3},
        {"both, the parent's score higher", rec(4, true, -300, -400, kRef, 2), true, -300,
         kParentHash, 3},
        {"spent reference", rec(3, false, -500, -400, kRef, 4), true, {}, 0, 0},
        {"spent reference, accepted worse", rec(3, true, -500, -400, kRef, 4), true, -500,
         kParentHash, 5},
        {"chain length saturates", rec(2, true, -500, {}, {}, 255), true, -500, kParentHash, 255},
        {"neither", rec(2, false, -500, {}, {}, 0), true, {}, 0, 0},
        {"adaptive acceptance off", rec(2, true, -500, {}, {}, 0), false, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config = EngineConfig{}.normalized();
        config.candidates_per_state = 3;
        config.adaptive_acceptance_enabled = c.adaptive;
        RunState st = init_run(adapter, seeds, config, 0, Clock::now(), run_seed(1, 0));
        ASSERT_EQ(st.beam.size(), 2u);
        // Cases expecting kParentHash compare against this, the tour hash of beam entry 1.
        const std::uint64_t parent_hash = st.beam[1].tour_hash;
        st.history[parent_hash] = c.record;

        std::vector<BeamState> candidates;
        construct_from(st, adapter, 0, candidates);
        // Only entry 1 has a history record, so candidates 0..2 from entry 0 must stay untouched.
        construct_from(st, adapter, 1, candidates);
        ASSERT_EQ(candidates.size(), 6u);
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            SCOPED_TRACE(k);
            const MoveRecord& r = *candidates[k].move_record;
            // Candidates that get a reference also take accepted = 1 and the parent record's
            // acceptance level.
            if (k < 3 || !c.reference) {
                EXPECT_FALSE(r.reference_score.has_value());
                EXPECT_FALSE(r.reference_hash.has_value());
                EXPECT_EQ(r.chain_length, 0);
                EXPECT_EQ(r.accepted, 0);
                EXPECT_EQ(r.acceptance_level, 0);
                continue;
            }
            EXPECT_EQ(r.reference_score, c.reference);
            EXPECT_EQ(r.reference_hash,
                      c.reference_hash == kParentHash ? parent_hash : c.reference_hash);
            EXPECT_EQ(r.chain_length, c.chain);
            EXPECT_EQ(r.accepted, 1);
            EXPECT_EQ(r.acceptance_level, c.record.acceptance_level);
        }
    }

    // A state that was accepted itself keeps its own acceptance level.
    EngineConfig config = EngineConfig{}.normalized();
    RunState st = init_run(adapter, seeds, config, 0, Clock::now(), run_seed(1, 0));
    // The parent record has level 3, while the state below was already accepted at level 1.
    st.history[st.beam[0].tour_hash] = rec(3, true, -500, {}, {}, 0);
    std::vector<BeamState> states(1);
    states[0].move_record = MoveRecord{};
    states[0].move_record->accepted = 1;
    states[0].move_record->acceptance_level = 1;
    // The reference comes from the parent's score -500, yet the state's own level 1 survives.
    carry_over_acceptance(st, st.beam[0].tour_hash, states, 0);
    EXPECT_EQ(states[0].move_record->reference_score, -500);
    EXPECT_EQ(states[0].move_record->acceptance_level, 1);
}

// A new best is credited to the move that made it, as the history tells: its
// move kind, its kick operator and size bucket, the acceptance level that let
// it through, and the learning memory.
TEST(RunLoop, NewBestIsCreditedThroughTheHistory) {
    const ToyAdapter lazy = ToyAdapter::random_euclidean(16, 9, testing::never_improving());
    const quelmar::Tour seed = lazy.random_tour(4);
    // Same metric with default options, so its local search step improves the seed.
    const ToyAdapter polisher(lazy.metric());
    const quelmar::Tour better =
        polisher.lkh_search_step(seed, LocalSearchRequest{}).tour;  // a 2-opt local optimum
    ASSERT_LT(better.cost(), seed.cost());
    const EngineConfig config = EngineConfig{}.normalized();
    // The elite entry for the cheaper tour, placed at the beam front, where take_new_best looks.
    const EliteEntry head = EliteEntry::from_tour(better, lazy.metric(), config.signature_edges, 0);

    struct Case {
        std::string_view name;
        std::optional<MoveRecord> record;
        std::optional<std::uint8_t> winning_level;
    };
    auto rec = [](std::uint16_t kind, bool kick, std::uint64_t size, std::uint8_t accepted,
                  std::uint8_t worse, std::optional<std::int64_t> reference, std::uint8_t level) {
        MoveRecord r;
        r.move_key = MoveKey{kind, 0};
        if (kick) r.operator_key = kRandomKick;
        r.kick_level = size;
        r.accepted = accepted;
        r.accepted_worse = worse;
        r.reference_score = reference;
        r.acceptance_level = level;
        return r;
    };
    // A level wins only when the record was accepted and either accepted worse or carried a
    // reference; level 7 is counted as 4.
    const Case cases[] = {
        {"ranked move", rec(kMoveTwoOpt, false, 0, 0, 0, {}, 0), {}},
        {"kick accepted although worse", rec(kMoveKick, true, 5, 1, 1, {}, 3), 3},
        {"accepted with a reference, level capped", rec(kMoveKick, true, 1, 1, 0, -5, 7), 4},
        {"accepted, neither worse nor referenced", rec(kMoveRelocate, false, 0, 1, 0, {}, 2), {}},
        {"worse but not accepted", rec(kMoveTwoOpt, false, 0, 0, 1, -5, 2), {}},
        {"not in the history", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunState st = init_run(lazy, {seed}, config, 0, Clock::now(), run_seed(1, 0));
        st.beam.insert(st.beam.begin(), head);
        if (c.record) st.history[head.tour_hash] = *c.record;
        st.stagnation = 5;
        st.failed_kicks = 2;
        // The expected learning memory records the same two events take_new_best should: a key
        // outcome and a GlobalBest outcome with the record's move key, or none.
        LearningMemory expected = st.learning;
        std::vector<LearningEvent> batch;
        push_key_outcome(batch, head.tour_hash);
        push_candidate_outcome(batch, head.tour_hash, OutcomeStage::GlobalBest,
                               c.record ? std::optional(c.record->move_key) : std::nullopt, true);
        expected.record(std::move(batch));

        ASSERT_TRUE(take_new_best(st));
        EXPECT_EQ(st.best.tour_hash, head.tour_hash);
        // init_run already made the seed the first best, so one more update gives 2, and likewise
        // two tours for the common edges.
        EXPECT_EQ(st.stats.global_best_updates, 2u);
        EXPECT_EQ(st.common_edges.tours, 2u);
        EXPECT_EQ(st.stagnation, 0u);
        EXPECT_EQ(st.failed_kicks, 0u);
        EXPECT_EQ(testing::learning_footprint(st.learning), testing::learning_footprint(expected));

        const OperatorBudget& b = st.budget;
        // Without a history record nothing is credited in the budget.
        if (!c.record) {
            EXPECT_TRUE(b.move_totals.empty());
            EXPECT_TRUE(b.op_totals.empty());
        } else {
            ASSERT_EQ(b.move_totals.size(), 1u);
            EXPECT_EQ(b.move_totals.at(c.record->move_key).global_bests, 1u);
            if (c.record->operator_key) {
                EXPECT_EQ(b.op_totals.at(kRandomKick).global_bests, 1u);
                const BucketKey bucket{kRandomKick, size_bucket(c.record->kick_level)};
                EXPECT_EQ(b.bucket_totals.at(bucket).global_bests, 1u);
            } else {
                EXPECT_TRUE(b.op_totals.empty());
            }
        }
        // Only the winning level, if any, gets a win.
        for (std::size_t level = 0; level < b.levels.records.size(); ++level) {
            SCOPED_TRACE(level);
            EXPECT_EQ(b.levels.records[level].wins, c.winning_level == level ? 1u : 0u);
        }
    }

    // An equal score is no new best.
    RunState st = init_run(lazy, {seed}, config, 0, Clock::now(), run_seed(1, 0));
    EliteEntry same = head;
    // A score equal to the current best must leave the best, the update count and the stagnation
    // untouched.
    same.score = st.best.score;
    st.beam.insert(st.beam.begin(), same);
    st.stagnation = 5;
    EXPECT_FALSE(take_new_best(st));
    EXPECT_EQ(st.best.tour_hash, seed.edge_hash());
    EXPECT_EQ(st.stats.global_best_updates, 1u);
    EXPECT_EQ(st.stagnation, 5u);
}

// Learning scores decay at the start of iterations 0, 4, 8, ...; every fourth
// decay (iteration 12, then 28, ...) recomputes the active contexts, which
// drops a context no evidence supports.
TEST(RunLoop, LearningDecaysEveryFourthIterationAndRefreshesEverySixteenth) {
    // A context inserted by hand, with no evidence ever recorded for it.
    constexpr std::uint8_t kUnsupported = 0xEE;
    const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 3);
    for (bool learning : {true, false}) {
        SCOPED_TRACE(learning);
        EngineConfig config = EngineConfig{}.normalized();
        config.iterations = 17;
        config.beam_width = 2;
        config.candidates_per_state = 2;
        config.learning_enabled = learning;
        RunState st =
            init_run(adapter, adapter.random_tours(2, 1), config, 0, Clock::now(), run_seed(1, 0));
        st.learning.active_contexts.insert(kUnsupported);
        for (std::uint64_t i = 0; i < 17; ++i) {
            SCOPED_TRACE(i);
            // Running up to i + 1 runs exactly one more iteration per pass.
            run_iterations(st, adapter, i + 1);
            ASSERT_EQ(st.iteration, i + 1);
            // Decays happen at the start of iterations 0, 4, 8, 12, 16, so after iteration i there
            // are i / 4 + 1, e.g. 5 after i = 16; with learning off none happen.
            EXPECT_EQ(st.learning.counters.decays, learning ? i / 4 + 1 : 0);
            // The fourth decay, at iteration 12, refreshes the contexts and drops the hand-made
            // one; with learning off it stays.
            EXPECT_EQ(st.learning.active_contexts.count(kUnsupported),
                      learning && i >= 12 ? 0u : 1u);
        }
    }
}

}  // namespace
}  // namespace kolvane
