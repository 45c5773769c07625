/*
 * Turns a profile, a request's overrides and its runtime values into one checked
 * EffectiveSettings. resolve_settings runs four steps, and each stops at its first error with a
 * SettingsError naming the field path. It lands each table record's value, taken from the request
 * or else from the profile default, then checks each record's rule by prefix in kCheckOrder. Next
 * it checks the candidate widths against each other and resolves the three worker counts against
 * the processor count. Last it sets the engine values no record carries, so the one table
 * kSettingRecords drives both landing and checking.
 */
#include "settings/effective_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <variant>

#include "settings/setting_table.h"
#include "util/checked.h"
#include "util/numbers.h"
#include "util/os.h"
#include "util/text.h"

namespace quelmar {
namespace {

SettingsError settings_error(std::string_view field, std::string message) {
    return SettingsError{std::string(field), std::move(message)};
}

// The checks run in this order and stop at the first failure: the runtime
// values, then the override groups engine, adapter, LKH cooperation and
// candidate graph (each in table order); the worker counts come last.
constexpr std::string_view kCheckOrder[] = {
    "runtime.max_seconds", "runtime.seed_count",         "overrides.kolvane.",
    "overrides.adapter.",  "overrides.lkh_cooperation.", "overrides.candidate_graph.",
};

// Compile-time references into the setting table, used for their paths and keys in error messages;
// kWorkersField names the combined run-times-batch check and is not a record.
constexpr const SettingRecord& kNarrowWidth = setting("overrides.candidate_graph.narrow_width");
constexpr const SettingRecord& kWideWidth = setting("overrides.candidate_graph.wide_width");
constexpr const SettingRecord& kNearestFillWidth =
    setting("overrides.candidate_graph.nearest_fill_width");
constexpr const SettingRecord& kRunWorkers = setting("runtime.workers.run");
constexpr const SettingRecord& kBatchWorkers = setting("runtime.workers.batch");
constexpr const SettingRecord& kLkhWorkers = setting("runtime.workers.lkh");
constexpr std::string_view kWorkersField = "runtime.workers";

// Every value the request gives, else the profile's default; a setting with
// neither (max_seconds not given, the worker counts) stays as it is.
void land_settings(Profile profile, const SolverOverrides& overrides,
                   const RuntimeSettings& runtime, EffectiveSettings& s) {
    for (const SettingRecord& r : kSettingRecords) {
        SettingValue v = r.access.given(overrides, runtime);
        // Indexes the defaults by the Profile enumerator value, so Fast, Balanced and Heavy must
        // stay 0, 1, 2 in that order.
        if (std::holds_alternative<std::monostate>(v)) v = r.defaults[static_cast<size_t>(profile)];
        // With neither a given value nor a default, the field keeps its EffectiveSettings default;
        // for example max_seconds stays nullopt.
        if (!std::holds_alternative<std::monostate>(v)) r.access.land(s, v);
    }
}

uint64_t resolved_count(const SettingRecord& r, const EffectiveSettings& s) {
    // std::get throws if the bound record does not resolve to a count; it is used only for the
    // bounds of RangeToSetting and BelowSetting rules.
    return std::get<uint64_t>(r.access.resolved(s));
}

// The max_seconds message shows its limit as "86400".
std::string shortest_text(double v) {
    char buffer[32];
    // std::to_chars without a format writes the shortest text that reads back to the same double,
    // so 86400.0 becomes "86400"; 32 bytes hold any such text.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

// The tolerance message shows its bounds as "0.0" and "0.5".
std::string json_number_text(double v) {
    std::string text;
    append_f64_json(text, v);
    return text;
}

// One setting against its rule; the worker counts are resolved together later.
Result<void, SettingsError> check_setting(const SettingRecord& r, const EffectiveSettings& s) {
    const SettingRule& rule = r.rule;
    const SettingValue value = r.access.resolved(s);
    switch (rule.check) {
        case SettingCheck::None:
        // Worker-count records pass here because resolve_workers checks them after all other
        // rules, against the processor count.
        case SettingCheck::WorkerCount:
            return {};
        case SettingCheck::Range:
            return check_range(r.path, std::get<uint64_t>(value), rule.min, rule.max);
        case SettingCheck::RangeToSetting:
            // The upper bound is another setting's resolved value; for example, if the bound
            // resolves to 8, the value must lie in [rule.min, 8].
            return check_range(r.path, std::get<uint64_t>(value), rule.min,
                               resolved_count(*find_setting(rule.bound), s));
        case SettingCheck::BelowSetting: {
            const SettingRecord& bound = *find_setting(rule.bound);
            // The comparison is strict, so a value equal to the bound setting fails.
            if (std::get<uint64_t>(value) < resolved_count(bound, s)) return {};
            return make_unexpected(
                settings_error(r.path, "must be smaller than " + std::string(bound.key())));
        }
        case SettingCheck::FiniteRange: {
            // Negative zero compares equal to 0.0 and passes.
            const double v = std::get<double>(value);
            // NaN and infinities fail isfinite; both ends of the range are inclusive.
            if (std::isfinite(v) && v >= rule.low && v <= rule.high) return {};
            return make_unexpected(settings_error(r.path, "must be a finite number between " +
                                                              json_number_text(rule.low) + " and " +
                                                              json_number_text(rule.high)));
        }
        case SettingCheck::FinitePositive: {
            // An absent max_seconds means no time limit and is not checked.
            if (std::holds_alternative<std::monostate>(value)) return {};  // not given
            const double v = std::get<double>(value);
            // Zero is excluded and the high end included: with a high end of 86400, 0 fails, 86400
            // passes and 86400.5 fails.
            if (std::isfinite(v) && v > 0.0 && v <= rule.high) return {};
            return make_unexpected(settings_error(
                r.path, "must be a finite number in (0, " + shortest_text(rule.high) + "]"));
        }
    }
    // Reached only when rule.check holds a value outside the listed enumerators.
    return {};
}

Result<void, SettingsError> check_settings(const EffectiveSettings& s) {
    // The outer loop over prefixes fixes the group order, and within each group records are
    // checked in table order. Records that match no prefix, such as the worker counts, are skipped
    // here.
    for (std::string_view prefix : kCheckOrder) {
        for (const SettingRecord& r : kSettingRecords) {
            if (r.path.starts_with(prefix)) TRY(check_setting(r, s));
        }
    }
    return {};
}

// The candidate widths against each other.
Result<void, SettingsError> check_candidate_widths(const CandidateGraphConfig& g) {
    // Runs after the per-setting checks, so each width is already in range. With narrow 10 and
    // wide 8 the error names wide_width; with wide 8 and nearest_fill 9 it names
    // nearest_fill_width.
    if (g.wide_width < g.narrow_width) {
        return make_unexpected(
            settings_error(kWideWidth.path,
                           "must be greater than or equal to " + std::string(kNarrowWidth.key())));
    }
    if (g.nearest_fill_width > g.wide_width) {
        return make_unexpected(settings_error(kNearestFillWidth.path,
                                              "must not exceed " + std::string(kWideWidth.key())));
    }
    return {};
}

Result<uint64_t, SettingsError> worker_count(const SettingRecord& r, const WorkerSetting& setting,
                                             uint64_t automatic) {
    // Zero is accepted exactly when the record's rule minimum is 0.
    return resolve_worker_setting(r.path, setting, automatic, r.rule.min == 0);
}

// The three worker counts against the processors available.
Result<WorkerCounts, SettingsError> resolve_workers(const WorkerSettings& given, uint64_t runs,
                                                    uint64_t avail) {
    // With run on auto, the count is min(avail, runs): 8 processors and 3 runs give 3.
    TRY_ASSIGN(const uint64_t run, worker_count(kRunWorkers, given.run, std::min(avail, runs)));
    // With batch on auto, the count is the processors left per run worker, rounded down: 8
    // processors and run 3 give 2.
    TRY_ASSIGN(const uint64_t batch, worker_count(kBatchWorkers, given.batch, avail / run));
    const std::optional<uint64_t> product = checked_mul_u64(run, batch);
    // Checked multiplication catches overflow before the product is compared. Run 3 and batch 2
    // give 6, which passes on 8 processors; explicit run 4 and batch 3 give 12, which fails under
    // the shared workers field.
    if (run > avail || batch > avail || !product.has_value() || *product > avail) {
        return make_unexpected(
            settings_error(kWorkersField, "run_workers * batch_workers must not exceed " +
                                              std::to_string(avail) + " available processors"));
    }
    // On auto, lkh is 0 when run and batch are both 1, else min(avail, run*batch); run 3 and batch
    // 2 on 8 processors give 6.
    const uint64_t lkh_auto = (run == 1 && batch == 1) ? 0 : std::min(avail, *product);
    TRY_ASSIGN(const uint64_t lkh, worker_count(kLkhWorkers, given.lkh, lkh_auto));
    // The processor check also applies to an explicit lkh count, which the run*batch check does
    // not cover.
    if (lkh > avail) {
        return make_unexpected(
            settings_error(kLkhWorkers.path,
                           "must not exceed " + std::to_string(avail) + " available processors"));
    }
    return WorkerCounts{run, batch, lkh};
}

}  // namespace

std::optional<Profile> parse_profile(std::string_view text) {
    // "normal" and "quality" are accepted aliases, but profile_name still reports "balanced" and
    // "heavy".
    const std::string folded = to_ascii_lower(trim(text));
    if (folded == "fast") return Profile::Fast;
    if (folded == "balanced" || folded == "normal") return Profile::Balanced;
    if (folded == "heavy" || folded == "quality") return Profile::Heavy;
    return std::nullopt;
}

Result<void, SettingsError> check_range(std::string_view field, uint64_t value, uint64_t min,
                                        uint64_t max) {
    // Both bounds are inclusive, and unlike the LKH option checks the message also reports the
    // value.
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
    // Text is handled above, so the variant is read here as a count.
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
    // A count of 0 is taken as 1, so the automatic worker counts never divide by zero processors.
    const uint64_t avail = available_processors == 0 ? 1 : available_processors;
    EffectiveSettings s;
    land_settings(profile, overrides, runtime, s);
    // Order matters: the width and worker steps read values that earlier steps landed and checked,
    // such as s.engine.runs for the automatic run count.
    TRY(check_settings(s));
    TRY(check_candidate_widths(s.candidate_graph));
    TRY_ASSIGN(s.workers, resolve_workers(runtime.workers, s.engine.runs, avail));

    // What no setting carries: the worker layout, the time limit as a
    // duration, the profile's signature edges and the fixed constants.
    kolvane::EngineConfig& e = s.engine;
    // The engine receives the worker layout only after resolve_workers has accepted it.
    e.set_worker_counts(s.workers.run, s.workers.batch);
    if (s.max_seconds.has_value()) {
        // The duration is set only when a time limit was given; otherwise the engine keeps its own
        // default.
        e.max_seconds = kolvane::MaxDuration::from_seconds_f64(*s.max_seconds);
    }
    e.signature_edges =
        profile == Profile::Fast ? kolvane::kSignatureEdgesFast : kolvane::kSignatureEdgesDefault;
    // These fixed values are set after all checks, so no range rule ever applies to them.
    s.candidate_graph.nearest_fill_max_dimension = kNearestFillMaxDimension;
    s.candidate_graph.include_dad_edges = true;
    s.profile = profile;
    return s;
}

}  // namespace quelmar
