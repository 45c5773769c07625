#include "settings/effective_settings.h"

#include <cmath>
#include <string>
#include <variant>

#include "util/checked.h"
#include "util/os.h"
#include "util/text.h"

namespace quelmar {
namespace {

// One profile's defaults, in the order of the checks.
struct ProfileDefaults {
    uint64_t runs;
    uint64_t iterations;
    uint64_t no_improvement_limit;
    uint64_t beam_width;
    uint64_t beam_elite_slots;
    uint64_t candidates_per_state;
    uint64_t moves_per_candidate;
    uint64_t reorder_period;
    uint64_t scout_budget;
    uint64_t intensify_budget;
    uint64_t kick_strength;
    double acceptance_tolerance;
    bool adaptive_acceptance_enabled;
    bool learning_enabled;
    uint64_t recombination_candidate_limit;
    uint64_t signature_edges;
    uint64_t guidance_width;
    uint64_t generated_move_limit;
    uint64_t relocate_segment_limit;
    LkhSearchMode seed_search_mode;
    LkhSearchMode intensify_search_mode;
    uint64_t intensify_period;
    uint64_t intensify_candidate_limit;
    uint64_t full_stagnation_period;
    uint64_t seed_ms;
    uint64_t scout_ms;
    uint64_t intensify_ms;
    uint64_t kick_ms;
    uint64_t final_polish_ms;
    uint64_t narrow_width;
    uint64_t wide_width;
    uint64_t nearest_fill_width;
    uint64_t seed_count;
};

constexpr ProfileDefaults kFastDefaults{
    .runs = 1,
    .iterations = 24,
    .no_improvement_limit = 8,
    .beam_width = 2,
    .beam_elite_slots = 1,
    .candidates_per_state = 3,
    .moves_per_candidate = 3,
    .reorder_period = 1,
    .scout_budget = 32,
    .intensify_budget = 128,
    .kick_strength = 1,
    .acceptance_tolerance = 0.025,
    .adaptive_acceptance_enabled = true,
    .learning_enabled = false,
    .recombination_candidate_limit = 1,
    .signature_edges = kolvane::kSignatureEdgesFast,
    .guidance_width = 12,
    .generated_move_limit = 12,
    .relocate_segment_limit = 1,
    .seed_search_mode = LkhSearchMode::TwoOpt,
    .intensify_search_mode = LkhSearchMode::TwoOpt,
    .intensify_period = 8,
    .intensify_candidate_limit = 1,
    .full_stagnation_period = 12,
    .seed_ms = 15,
    .scout_ms = 5,
    .intensify_ms = 60,
    .kick_ms = 25,
    .final_polish_ms = 500,
    .narrow_width = 5,
    .wide_width = 12,
    .nearest_fill_width = 6,
    .seed_count = 1,
};

constexpr ProfileDefaults kBalancedDefaults{
    .runs = 4,
    .iterations = 128,
    .no_improvement_limit = 24,
    .beam_width = 4,
    .beam_elite_slots = 1,
    .candidates_per_state = 7,
    .moves_per_candidate = 6,
    .reorder_period = 1,
    .scout_budget = 256,
    .intensify_budget = 2000,
    .kick_strength = 2,
    .acceptance_tolerance = 0.025,
    .adaptive_acceptance_enabled = true,
    .learning_enabled = true,
    .recombination_candidate_limit = 2,
    .signature_edges = kolvane::kSignatureEdgesDefault,
    .guidance_width = 32,
    .generated_move_limit = 48,
    .relocate_segment_limit = 2,
    .seed_search_mode = LkhSearchMode::ThreeOpt,
    .intensify_search_mode = LkhSearchMode::ThreeOpt,
    .intensify_period = 16,
    .intensify_candidate_limit = 4,
    .full_stagnation_period = 12,
    .seed_ms = 50,
    .scout_ms = 20,
    .intensify_ms = 250,
    .kick_ms = 100,
    .final_polish_ms = 2000,
    .narrow_width = 5,
    .wide_width = 32,
    .nearest_fill_width = 16,
    .seed_count = 7,
};

// Heavy differs from balanced only in the run count, the beam and the
// candidates per state.
constexpr ProfileDefaults make_heavy_defaults() {
    ProfileDefaults d = kBalancedDefaults;
    d.runs = 6;
    d.iterations = 160;
    d.beam_width = 6;
    d.candidates_per_state = 8;
    return d;
}
constexpr ProfileDefaults kHeavyDefaults = make_heavy_defaults();

const ProfileDefaults& defaults_of(Profile profile) {
    switch (profile) {
        case Profile::Fast:
            return kFastDefaults;
        case Profile::Balanced:
            return kBalancedDefaults;
        case Profile::Heavy:
            return kHeavyDefaults;
    }
    return kBalancedDefaults;
}

template <class T>
T pick(const std::optional<T>& given, T fallback) {
    return given.has_value() ? *given : fallback;
}

SettingsError settings_error(std::string field, std::string message) {
    return SettingsError{std::move(field), std::move(message)};
}

std::string kolvane_field(std::string_view key) { return "overrides.kolvane." + std::string(key); }

// The engine keys with a plain integer range, in check order. The
// no_improvement_limit bound depends on the resolved iterations and
// beam_elite_slots on beam_width; both are handled beside this table.
struct RangeCheck {
    std::string_view field;
    uint64_t value;
    uint64_t min;
    uint64_t max;
};

Result<void, SettingsError> check_all(std::initializer_list<RangeCheck> checks) {
    for (const RangeCheck& c : checks) TRY(check_range(c.field, c.value, c.min, c.max));
    return {};
}

}  // namespace

std::optional<Profile> parse_profile(std::string_view text) {
    const std::string folded = to_ascii_lower(trim(text));
    if (folded == "fast") return Profile::Fast;
    if (folded == "balanced" || folded == "normal") return Profile::Balanced;
    if (folded == "heavy" || folded == "quality") return Profile::Heavy;
    return std::nullopt;
}

Result<void, SettingsError> check_range(std::string_view field, uint64_t value, uint64_t min,
                                        uint64_t max) {
    if (value >= min && value <= max) return {};
    return make_unexpected(settings_error(
        std::string(field), "must be between " + std::to_string(min) + " and " +
                                std::to_string(max) + ", got " + std::to_string(value)));
}

Result<uint64_t, SettingsError> resolve_worker_setting(std::string_view field,
                                                       const WorkerSetting& setting,
                                                       uint64_t automatic, bool allow_zero) {
    if (const auto* text = std::get_if<std::string>(&setting.value)) {
        if (eq_ignore_ascii_case(*text, "auto")) return automatic;
        return make_unexpected(
            settings_error(std::string(field),
                           "unknown worker value '" + *text + "'; expected 'auto' or an integer"));
    }
    const uint64_t count = std::get<uint64_t>(setting.value);
    if (count == 0 && !allow_zero) {
        return make_unexpected(settings_error(std::string(field), "must be positive or 'auto'"));
    }
    return count;
}

uint64_t settings_available_processors() {
    const uint64_t n = available_processors();
    return n == 0 ? 1 : n;
}

Result<EffectiveSettings, SettingsError> resolve_settings(Profile profile,
                                                          const SolverOverrides& overrides,
                                                          const RuntimeSettings& runtime) {
    return resolve_settings(profile, overrides, runtime, settings_available_processors());
}

Result<EffectiveSettings, SettingsError> resolve_settings(Profile profile,
                                                          const SolverOverrides& overrides,
                                                          const RuntimeSettings& runtime,
                                                          uint64_t available_processors) {
    const uint64_t avail = available_processors == 0 ? 1 : available_processors;

    // 1-2. Runtime values that need no profile.
    if (runtime.max_seconds.has_value()) {
        const double s = *runtime.max_seconds;
        if (!std::isfinite(s) || !(s > 0.0) || s > kMaxSecondsLimit) {
            return make_unexpected(
                settings_error("runtime.max_seconds", "must be a finite number in (0, 86400]"));
        }
    }
    if (runtime.seed_count.has_value()) {
        TRY(check_range("runtime.seed_count", *runtime.seed_count, 0, kMaxSeedCount));
    }

    // 3. Profile defaults, then the overrides.
    const ProfileDefaults& d = defaults_of(profile);
    const KolvaneOverrides& k = overrides.kolvane;
    const AdapterOverrides& a = overrides.adapter;
    const LkhCooperationOverrides& c = overrides.lkh_cooperation;
    const LkhLimitOverrides& l = overrides.lkh_cooperation.limits;
    const CandidateGraphOverrides& g = overrides.candidate_graph;

    const uint64_t runs = pick(k.runs, d.runs);
    const uint64_t iterations = pick(k.iterations, d.iterations);
    const uint64_t no_improvement_limit = pick(k.no_improvement_limit, d.no_improvement_limit);
    const uint64_t beam_width = pick(k.beam_width, d.beam_width);
    const uint64_t beam_elite_slots = pick(k.beam_elite_slots, d.beam_elite_slots);
    const uint64_t candidates_per_state = pick(k.candidates_per_state, d.candidates_per_state);
    const uint64_t moves_per_candidate = pick(k.moves_per_candidate, d.moves_per_candidate);
    const uint64_t reorder_period = pick(k.reorder_period, d.reorder_period);
    const uint64_t scout_budget = pick(k.scout_budget, d.scout_budget);
    const uint64_t intensify_budget = pick(k.intensify_budget, d.intensify_budget);
    const uint64_t kick_strength = pick(k.kick_strength, d.kick_strength);
    const double acceptance_tolerance = pick(k.acceptance_tolerance, d.acceptance_tolerance);
    const bool adaptive_acceptance_enabled =
        pick(k.adaptive_acceptance_enabled, d.adaptive_acceptance_enabled);
    const bool learning_enabled = pick(k.learning_enabled, d.learning_enabled);
    const uint64_t recombination_candidate_limit =
        pick(k.recombination_candidate_limit, d.recombination_candidate_limit);

    const uint64_t guidance_width = pick(a.guidance_width, d.guidance_width);
    const uint64_t generated_move_limit = pick(a.generated_move_limit, d.generated_move_limit);
    const uint64_t relocate_segment_limit =
        pick(a.relocate_segment_limit, d.relocate_segment_limit);

    const LkhSearchMode seed_search_mode = pick(c.seed_search_mode, d.seed_search_mode);
    const LkhSearchMode intensify_search_mode =
        pick(c.intensify_search_mode, d.intensify_search_mode);
    const uint64_t intensify_period = pick(c.intensify_period, d.intensify_period);
    const uint64_t intensify_candidate_limit =
        pick(c.intensify_candidate_limit, d.intensify_candidate_limit);
    const uint64_t full_stagnation_period =
        pick(c.full_stagnation_period, d.full_stagnation_period);
    const uint64_t seed_ms = pick(l.seed_ms, d.seed_ms);
    const uint64_t scout_ms = pick(l.scout_ms, d.scout_ms);
    const uint64_t intensify_ms = pick(l.intensify_ms, d.intensify_ms);
    const uint64_t kick_ms = pick(l.kick_ms, d.kick_ms);
    const uint64_t final_polish_ms = pick(l.final_polish_ms, d.final_polish_ms);

    const uint64_t narrow_width = pick(g.narrow_width, d.narrow_width);
    const uint64_t wide_width = pick(g.wide_width, d.wide_width);
    const uint64_t nearest_fill_width = pick(g.nearest_fill_width, d.nearest_fill_width);

    // 4. Engine keys.
    TRY(check_all({
        {"overrides.kolvane.runs", runs, 1, 64},
        {"overrides.kolvane.iterations", iterations, 1, 200000},
        {"overrides.kolvane.no_improvement_limit", no_improvement_limit, 1, iterations},
        {"overrides.kolvane.beam_width", beam_width, 1, 64},
    }));
    if (beam_elite_slots >= beam_width) {
        return make_unexpected(
            settings_error(kolvane_field("beam_elite_slots"), "must be smaller than beam_width"));
    }
    TRY(check_all({
        {"overrides.kolvane.candidates_per_state", candidates_per_state, 1, 128},
        {"overrides.kolvane.moves_per_candidate", moves_per_candidate, 1, 128},
        {"overrides.kolvane.reorder_period", reorder_period, 1, 200000},
        {"overrides.kolvane.scout_budget", scout_budget, 1, 1000000},
        {"overrides.kolvane.intensify_budget", intensify_budget, 1, 1000000},
        {"overrides.kolvane.kick_strength", kick_strength, 1, 128},
    }));
    // Negative zero compares equal to 0.0 and passes.
    if (!std::isfinite(acceptance_tolerance) || acceptance_tolerance < 0.0 ||
        acceptance_tolerance > 0.5) {
        return make_unexpected(settings_error(kolvane_field("acceptance_tolerance"),
                                              "must be a finite number between 0.0 and 0.5"));
    }
    TRY(check_range("overrides.kolvane.recombination_candidate_limit",
                    recombination_candidate_limit, 0, 128));

    // 5. Adapter, LKH cooperation and the LKH time limits.
    TRY(check_all({
        {"overrides.adapter.guidance_width", guidance_width, 1, 512},
        {"overrides.adapter.generated_move_limit", generated_move_limit, 1, 4096},
        {"overrides.adapter.relocate_segment_limit", relocate_segment_limit, 1, 512},
        {"overrides.lkh_cooperation.intensify_period", intensify_period, 0, 1000000},
        {"overrides.lkh_cooperation.intensify_candidate_limit", intensify_candidate_limit, 0, 128},
        {"overrides.lkh_cooperation.full_stagnation_period", full_stagnation_period, 0, 1000000},
        {"overrides.lkh_cooperation.limits.seed_ms", seed_ms, 1, 600000},
        {"overrides.lkh_cooperation.limits.scout_ms", scout_ms, 1, 600000},
        {"overrides.lkh_cooperation.limits.intensify_ms", intensify_ms, 1, 600000},
        {"overrides.lkh_cooperation.limits.kick_ms", kick_ms, 1, 600000},
        {"overrides.lkh_cooperation.limits.final_polish_ms", final_polish_ms, 1, 600000},
    }));

    // 6. Candidate graph.
    TRY(check_all({
        {"overrides.candidate_graph.narrow_width", narrow_width, 1, 512},
        {"overrides.candidate_graph.wide_width", wide_width, 1, 512},
        {"overrides.candidate_graph.nearest_fill_width", nearest_fill_width, 0, 512},
    }));
    if (wide_width < narrow_width) {
        return make_unexpected(settings_error("overrides.candidate_graph.wide_width",
                                              "must be greater than or equal to narrow_width"));
    }
    if (nearest_fill_width > wide_width) {
        return make_unexpected(settings_error("overrides.candidate_graph.nearest_fill_width",
                                              "must not exceed wide_width"));
    }

    // 7. Worker counts against the available processors.
    TRY_ASSIGN(const uint64_t run,
               resolve_worker_setting("runtime.workers.run", runtime.workers.run,
                                      std::min(avail, runs), false));
    TRY_ASSIGN(
        const uint64_t batch,
        resolve_worker_setting("runtime.workers.batch", runtime.workers.batch, avail / run, false));
    const std::optional<uint64_t> product = checked_mul_u64(run, batch);
    if (run > avail || batch > avail || !product.has_value() || *product > avail) {
        return make_unexpected(
            settings_error("runtime.workers", "run_workers * batch_workers must not exceed " +
                                                  std::to_string(avail) + " available processors"));
    }
    const uint64_t lkh_auto = (run == 1 && batch == 1) ? 0 : std::min(avail, *product);
    TRY_ASSIGN(const uint64_t lkh,
               resolve_worker_setting("runtime.workers.lkh", runtime.workers.lkh, lkh_auto, true));
    if (lkh > avail) {
        return make_unexpected(
            settings_error("runtime.workers.lkh",
                           "must not exceed " + std::to_string(avail) + " available processors"));
    }

    // 8. Build.
    EffectiveSettings s;
    kolvane::EngineConfig& e = s.engine;
    e.set_worker_counts(run, batch);
    if (runtime.max_seconds.has_value()) {
        e.max_seconds = kolvane::MaxDuration::from_seconds_f64(*runtime.max_seconds);
    }
    e.runs = runs;
    e.iterations = iterations;
    e.no_improvement_limit = no_improvement_limit;
    e.beam_width = beam_width;
    e.beam_elite_slots = beam_elite_slots;
    e.candidates_per_state = candidates_per_state;
    e.moves_per_candidate = moves_per_candidate;
    e.signature_edges = d.signature_edges;
    e.reorder_period = reorder_period;
    e.scout_budget = scout_budget;
    e.intensify_budget = intensify_budget;
    e.kick_strength = kick_strength;
    e.acceptance_tolerance = acceptance_tolerance;
    e.recombination_candidate_limit = recombination_candidate_limit;
    e.seed = runtime.seed;
    e.adaptive_acceptance_enabled = adaptive_acceptance_enabled;
    e.learning_enabled = learning_enabled;

    s.lkh_defaults = LkhOptions{};
    s.lkh_defaults.seed = runtime.seed;
    s.max_seconds = runtime.max_seconds;
    s.guidance_width = guidance_width;
    s.generated_move_limit = generated_move_limit;
    s.relocate_segment_limit = relocate_segment_limit;
    s.seed_ms = seed_ms;
    s.scout_ms = scout_ms;
    s.intensify_ms = intensify_ms;
    s.kick_ms = kick_ms;
    s.final_polish_ms = final_polish_ms;
    s.intensify_period = intensify_period;
    s.intensify_candidate_limit = intensify_candidate_limit;
    s.full_stagnation_period = full_stagnation_period;
    s.seed_search_mode = search_mode_code(seed_search_mode);
    s.intensify_search_mode = search_mode_code(intensify_search_mode);
    s.candidate_graph.narrow_width = narrow_width;
    s.candidate_graph.wide_width = wide_width;
    s.candidate_graph.nearest_fill_width = nearest_fill_width;
    s.candidate_graph.nearest_fill_max_dimension = kNearestFillMaxDimension;
    s.candidate_graph.include_dad_edges = true;
    s.seed_count = pick(runtime.seed_count, d.seed_count);
    s.workers = WorkerCounts{run, batch, lkh};
    s.profile = profile;
    return s;
}

}  // namespace quelmar
