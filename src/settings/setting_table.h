// The settings table: one record per settings key of a request, the single
// place where a setting's path, catalogue row, enforced range, profile
// defaults and its places in the request and in EffectiveSettings are written.
// The catalogue rows, the range checks of the resolution, the profile
// defaults, the settings report and the request decoder's field lists are all
// read from it.
//
// A record keeps the bounds the catalogue shows apart from the rule the
// resolution enforces. They agree except where a bound depends on another
// setting (no_improvement_limit, beam_elite_slots), the seed maximum (shown as
// 2^64 rounded to a float) and the max_seconds minimum (the smallest positive
// normal float is shown; any value above zero passes); the checks decide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "settings/effective_settings.h"
#include "settings/lkh_options.h"
#include "settings/request.h"
#include "util/json_decoder.h"
#include "util/result.h"

namespace quelmar {

// What the resolution enforces on a setting's value.
enum class SettingCheck : uint8_t {
    None,            // every value of the type passes
    Range,           // min..max (check_range)
    RangeToSetting,  // min..the resolved value of `bound` (check_range)
    BelowSetting,    // below the resolved value of `bound`
    FiniteRange,     // finite, low..high
    FinitePositive,  // finite, above 0, at most high
    WorkerCount,     // "auto", or a count of at least min and at most the processors
};

// Bounds are inclusive unless the check says otherwise.
struct SettingRule {
    SettingCheck check = SettingCheck::None;
    uint64_t min = 0;
    uint64_t max = 0;
    double low = 0.0;
    double high = 0.0;
    std::string_view bound;  // path of the setting whose resolved value bounds this one
};

// The bounds the catalogue shows; absent where none is stated.
struct ShownRange {
    std::optional<double> minimum;
    std::optional<double> maximum;
};

// Fast, balanced, heavy; none where the request's own default applies.
using ProfileValues = std::array<SettingValue, 3>;

// Where a setting is read from the request and where it lands.
struct SettingAccess {
    // Decodes the request's value into the overrides or the runtime block.
    Result<void, JsonError> (*decode)(JsonDecoder&, SolverOverrides&, RuntimeSettings&);
    // The value the request gives, or none.
    SettingValue (*given)(const SolverOverrides&, const RuntimeSettings&);
    // Stores a value in EffectiveSettings.
    void (*land)(EffectiveSettings&, const SettingValue&);
    // The value back from EffectiveSettings (none when it was not given).
    SettingValue (*resolved)(const EffectiveSettings&);
};

struct SettingRecord {
    std::string_view path;        // dotted request path
    std::string_view group;       // catalogue group; empty: the key has no catalogue row
    std::string_view value_type;  // catalogue type word
    ShownRange shown;             // the catalogue's bounds
    SettingRule rule;             // what the resolution enforces
    std::span<const std::string_view> words;  // accepted words, shown in the catalogue
    std::optional<std::string_view> unit;
    bool basic = false;      // meant for ordinary use
    ProfileValues defaults;  // by profile index
    SettingAccess access;

    [[nodiscard]] constexpr bool listed() const { return !group.empty(); }
    // The last part of the path: the key in its request and report objects.
    [[nodiscard]] constexpr std::string_view key() const {
        return path.substr(path.rfind('.') + 1);
    }
};

namespace setting_table {

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
    using Class = C;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A place reached from a root record through a chain of members.
template <auto First, auto... Rest>
struct At {
    using Root = typename MemberOf<decltype(First)>::Class;
    static constexpr auto& in(auto& root) {
        auto& next = root.*First;
        if constexpr (sizeof...(Rest) == 0) {
            return next;
        } else {
            return At<Rest...>::in(next);
        }
    }

    static void store(EffectiveSettings& s, const SettingValue& v) {
        auto& slot = in(s);
        using Slot = std::remove_cvref_t<decltype(slot)>;
        if constexpr (kIsOptional<Slot>) {
            slot = std::get<typename Slot::value_type>(v);
        } else {
            slot = std::get<Slot>(v);
        }
    }
    static SettingValue load(const EffectiveSettings& s);
};

// A search mode held as its wire code.
template <class Place>
struct ModeCode {
    static void store(EffectiveSettings& s, const SettingValue& v) {
        Place::in(s) = search_mode_code(std::get<LkhSearchMode>(v));
    }
    // Codes that are not a mode cannot come out of the resolution; full is the
    // harmless reading.
    static SettingValue load(const EffectiveSettings& s) {
        return search_mode_from_code(Place::in(s)).value_or(LkhSearchMode::Full);
    }
};

template <class T>
SettingValue as_value(const std::optional<T>& v) {
    if (!v.has_value()) return {};
    return SettingValue(std::in_place_type<T>, *v);
}
template <class T>
SettingValue as_value(const T& v) {
    if constexpr (std::is_same_v<T, WorkerSetting>) {
        return {};  // resolved with the other counts
    } else {
        return SettingValue(std::in_place_type<T>, v);
    }
}

template <auto First, auto... Rest>
SettingValue At<First, Rest...>::load(const EffectiveSettings& s) {
    return as_value(in(s));
}

Result<LkhSearchMode, JsonError> read_search_mode(JsonDecoder& d);
// A text is tried first, then an unsigned count; nothing else matches.
Result<WorkerSetting, JsonError> read_worker_setting(JsonDecoder& d);

inline Result<void, JsonError> read_into(JsonDecoder& d, std::optional<uint64_t>& slot) {
    TRY_ASSIGN(slot, d.read_optional(&JsonDecoder::read_u64));
    return {};
}
inline Result<void, JsonError> read_into(JsonDecoder& d, std::optional<double>& slot) {
    TRY_ASSIGN(slot, d.read_optional(&JsonDecoder::read_f64));
    return {};
}
inline Result<void, JsonError> read_into(JsonDecoder& d, std::optional<bool>& slot) {
    TRY_ASSIGN(slot, d.read_optional(&JsonDecoder::read_bool));
    return {};
}
inline Result<void, JsonError> read_into(JsonDecoder& d, std::optional<LkhSearchMode>& slot) {
    TRY_ASSIGN(slot, d.read_optional([&d] { return read_search_mode(d); }));
    return {};
}
inline Result<void, JsonError> read_into(JsonDecoder& d, uint64_t& slot) {
    TRY_ASSIGN(slot, d.read_u64());
    return {};
}
inline Result<void, JsonError> read_into(JsonDecoder& d, WorkerSetting& slot) {
    TRY_ASSIGN(slot, read_worker_setting(d));
    return {};
}

template <class Given>
auto& root_of(auto& overrides, auto& runtime) {
    if constexpr (std::is_same_v<typename Given::Root, SolverOverrides>) {
        return overrides;
    } else {
        return runtime;
    }
}

template <class Given>
Result<void, JsonError> decode(JsonDecoder& d, SolverOverrides& o, RuntimeSettings& r) {
    return read_into(d, Given::in(root_of<Given>(o, r)));
}

template <class Given>
SettingValue given(const SolverOverrides& o, const RuntimeSettings& r) {
    return as_value(Given::in(root_of<Given>(o, r)));
}

template <class... Places>
void land(EffectiveSettings& s, const SettingValue& v) {
    (Places::store(s, v), ...);
}

// Read back from the first place.
template <class... Places>
SettingValue resolved(const EffectiveSettings& s) {
    if constexpr (sizeof...(Places) == 0) {
        return {};
    } else {
        return std::tuple_element_t<0, std::tuple<Places...>>::load(s);
    }
}

template <class Given, class... Places>
constexpr SettingAccess access() {
    return {&decode<Given>, &given<Given>, &land<Places...>, &resolved<Places...>};
}

constexpr SettingRule rule(SettingCheck check, uint64_t min = 0, uint64_t max = 0,
                           std::string_view bound = {}, double low = 0.0, double high = 0.0) {
    SettingRule r;
    r.check = check;
    r.min = min;
    r.max = max;
    r.low = low;
    r.high = high;
    r.bound = bound;
    return r;
}
constexpr SettingRule unchecked() { return {}; }
constexpr SettingRule range(uint64_t min, uint64_t max) {
    return rule(SettingCheck::Range, min, max);
}
constexpr SettingRule range_to(uint64_t min, std::string_view bound) {
    return rule(SettingCheck::RangeToSetting, min, 0, bound);
}
constexpr SettingRule below(std::string_view bound) {
    return rule(SettingCheck::BelowSetting, 0, 0, bound);
}
constexpr SettingRule finite_range(double low, double high) {
    return rule(SettingCheck::FiniteRange, 0, 0, {}, low, high);
}
constexpr SettingRule finite_positive(double high) {
    return rule(SettingCheck::FinitePositive, 0, 0, {}, 0.0, high);
}
constexpr SettingRule worker_count(uint64_t min) { return rule(SettingCheck::WorkerCount, min); }

constexpr ProfileValues counts(uint64_t fast, uint64_t balanced, uint64_t heavy) {
    return {fast, balanced, heavy};
}
constexpr ProfileValues number(double all) { return {all, all, all}; }
constexpr ProfileValues flags(bool fast, bool balanced, bool heavy) {
    return {fast, balanced, heavy};
}
constexpr ProfileValues modes(LkhSearchMode fast, LkhSearchMode balanced, LkhSearchMode heavy) {
    return {fast, balanced, heavy};
}
constexpr ProfileValues none() { return {}; }

inline constexpr std::string_view kSearchModeWords[] = {search_mode_name(LkhSearchMode::Full),
                                                        search_mode_name(LkhSearchMode::TwoOpt),
                                                        search_mode_name(LkhSearchMode::ThreeOpt)};
inline constexpr std::string_view kAutoWord[] = {"auto"};
inline constexpr std::optional<std::string_view> kNoUnit;
inline constexpr std::optional<double> kNoBound;

using K = KolvaneOverrides;
using A = AdapterOverrides;
using G = CandidateGraphOverrides;
using C = LkhCooperationOverrides;
using L = LkhLimitOverrides;
using R = RuntimeSettings;
using W = WorkerSettings;
using E = kolvane::EngineConfig;
using S = EffectiveSettings;
using CG = CandidateGraphConfig;

template <auto Leaf>
using Kolvane = At<&SolverOverrides::kolvane, Leaf>;
template <auto Leaf>
using Adapter = At<&SolverOverrides::adapter, Leaf>;
template <auto Leaf>
using Graph = At<&SolverOverrides::candidate_graph, Leaf>;
template <auto Leaf>
using Cooperation = At<&SolverOverrides::lkh_cooperation, Leaf>;
template <auto Leaf>
using Limit = At<&SolverOverrides::lkh_cooperation, &C::limits, Leaf>;
template <auto Leaf>
using Workers = At<&R::workers, Leaf>;
template <auto Leaf>
using Engine = At<&S::engine, Leaf>;
template <auto Leaf>
using GraphConfig = At<&S::candidate_graph, Leaf>;

constexpr double kLargestSeed = static_cast<double>(std::numeric_limits<uint64_t>::max());
constexpr double kSmallestNormal = std::numeric_limits<double>::min();

using enum LkhSearchMode;

// clang-format off
inline constexpr SettingRecord kRecords[] = {
    {"overrides.kolvane.runs", "core", "integer", {1.0, 64.0}, range(1, 64), {}, kNoUnit, true,
     counts(1, 4, 6), access<Kolvane<&K::runs>, Engine<&E::runs>>()},
    {"overrides.kolvane.iterations", "core", "integer", {1.0, 200000.0}, range(1, 200000), {}, kNoUnit, true,
     counts(24, 128, 160), access<Kolvane<&K::iterations>, Engine<&E::iterations>>()},
    {"overrides.kolvane.no_improvement_limit", "core", "integer", {1.0, 200000.0},
     range_to(1, "overrides.kolvane.iterations"), {}, kNoUnit, true,
     counts(8, 24, 24), access<Kolvane<&K::no_improvement_limit>, Engine<&E::no_improvement_limit>>()},
    {"overrides.kolvane.beam_width", "core", "integer", {1.0, 64.0}, range(1, 64), {}, kNoUnit, true,
     counts(2, 4, 6), access<Kolvane<&K::beam_width>, Engine<&E::beam_width>>()},
    {"overrides.kolvane.beam_elite_slots", "core", "integer", {0.0, 63.0},
     below("overrides.kolvane.beam_width"), {}, kNoUnit, false,
     counts(1, 1, 1), access<Kolvane<&K::beam_elite_slots>, Engine<&E::beam_elite_slots>>()},
    {"overrides.kolvane.candidates_per_state", "core", "integer", {1.0, 128.0}, range(1, 128), {}, kNoUnit, true,
     counts(3, 7, 8), access<Kolvane<&K::candidates_per_state>, Engine<&E::candidates_per_state>>()},
    {"overrides.kolvane.moves_per_candidate", "core", "integer", {1.0, 128.0}, range(1, 128), {}, kNoUnit, false,
     counts(3, 6, 6), access<Kolvane<&K::moves_per_candidate>, Engine<&E::moves_per_candidate>>()},
    {"overrides.kolvane.reorder_period", "core", "integer", {1.0, 200000.0}, range(1, 200000), {}, kNoUnit, false,
     counts(1, 1, 1), access<Kolvane<&K::reorder_period>, Engine<&E::reorder_period>>()},
    {"overrides.kolvane.scout_budget", "core", "integer", {1.0, 1000000.0}, range(1, 1000000), {}, kNoUnit, false,
     counts(32, 256, 256), access<Kolvane<&K::scout_budget>, Engine<&E::scout_budget>>()},
    {"overrides.kolvane.intensify_budget", "core", "integer", {1.0, 1000000.0}, range(1, 1000000), {}, kNoUnit, false,
     counts(128, 2000, 2000), access<Kolvane<&K::intensify_budget>, Engine<&E::intensify_budget>>()},
    {"overrides.kolvane.kick_strength", "core", "integer", {1.0, 128.0}, range(1, 128), {}, kNoUnit, false,
     counts(1, 2, 2), access<Kolvane<&K::kick_strength>, Engine<&E::kick_strength>>()},
    {"overrides.kolvane.acceptance_tolerance", "core", "number", {0.0, 0.5}, finite_range(0.0, 0.5), {}, kNoUnit, true,
     number(0.025), access<Kolvane<&K::acceptance_tolerance>, Engine<&E::acceptance_tolerance>>()},
    {"overrides.kolvane.adaptive_acceptance_enabled", "core", "boolean", {}, unchecked(), {}, kNoUnit, false,
     flags(true, true, true),
     access<Kolvane<&K::adaptive_acceptance_enabled>, Engine<&E::adaptive_acceptance_enabled>>()},
    {"overrides.kolvane.learning_enabled", "core", "boolean", {}, unchecked(), {}, kNoUnit, false,
     flags(false, true, true), access<Kolvane<&K::learning_enabled>, Engine<&E::learning_enabled>>()},
    {"overrides.kolvane.recombination_candidate_limit", "core", "integer", {0.0, 128.0}, range(0, 128), {}, kNoUnit, false,
     counts(1, 2, 2),
     access<Kolvane<&K::recombination_candidate_limit>, Engine<&E::recombination_candidate_limit>>()},

    {"overrides.adapter.guidance_width", "adapter", "integer", {1.0, 512.0}, range(1, 512), {}, kNoUnit, false,
     counts(12, 32, 32), access<Adapter<&A::guidance_width>, At<&S::guidance_width>>()},
    {"overrides.adapter.generated_move_limit", "adapter", "integer", {1.0, 4096.0}, range(1, 4096), {}, kNoUnit, false,
     counts(12, 48, 48), access<Adapter<&A::generated_move_limit>, At<&S::generated_move_limit>>()},
    {"overrides.adapter.relocate_segment_limit", "adapter", "integer", {1.0, 512.0}, range(1, 512), {}, kNoUnit, false,
     counts(1, 2, 2), access<Adapter<&A::relocate_segment_limit>, At<&S::relocate_segment_limit>>()},

    {"overrides.candidate_graph.narrow_width", "candidate_graph", "integer", {1.0, 512.0}, range(1, 512), {}, kNoUnit, false,
     counts(5, 5, 5), access<Graph<&G::narrow_width>, GraphConfig<&CG::narrow_width>>()},
    {"overrides.candidate_graph.wide_width", "candidate_graph", "integer", {1.0, 512.0}, range(1, 512), {}, kNoUnit, false,
     counts(12, 32, 32), access<Graph<&G::wide_width>, GraphConfig<&CG::wide_width>>()},
    {"overrides.candidate_graph.nearest_fill_width", "candidate_graph", "integer", {0.0, 512.0}, range(0, 512), {}, kNoUnit, false,
     counts(6, 16, 16), access<Graph<&G::nearest_fill_width>, GraphConfig<&CG::nearest_fill_width>>()},

    // Decoded and read by nothing: no catalogue row, no check.
    {"overrides.lkh_cooperation.anchor_time_limit_ms", "", "integer", {}, unchecked(), {}, kNoUnit, false,
     none(), access<Cooperation<&C::anchor_time_limit_ms>>()},
    {"overrides.lkh_cooperation.seed_search_mode", "lkh_cooperation", "enum", {}, unchecked(), kSearchModeWords, kNoUnit, false,
     modes(TwoOpt, ThreeOpt, ThreeOpt),
     access<Cooperation<&C::seed_search_mode>, ModeCode<At<&S::seed_search_mode>>>()},
    {"overrides.lkh_cooperation.intensify_search_mode", "lkh_cooperation", "enum", {}, unchecked(), kSearchModeWords, kNoUnit, false,
     modes(TwoOpt, ThreeOpt, ThreeOpt),
     access<Cooperation<&C::intensify_search_mode>, ModeCode<At<&S::intensify_search_mode>>>()},
    {"overrides.lkh_cooperation.intensify_period", "lkh_cooperation", "integer", {0.0, 1000000.0}, range(0, 1000000), {}, kNoUnit, false,
     counts(8, 16, 16), access<Cooperation<&C::intensify_period>, At<&S::intensify_period>>()},
    {"overrides.lkh_cooperation.intensify_candidate_limit", "lkh_cooperation", "integer", {0.0, 128.0}, range(0, 128), {}, kNoUnit, false,
     counts(1, 4, 4), access<Cooperation<&C::intensify_candidate_limit>, At<&S::intensify_candidate_limit>>()},
    {"overrides.lkh_cooperation.full_stagnation_period", "lkh_cooperation", "integer", {0.0, 1000000.0}, range(0, 1000000), {}, kNoUnit, false,
     counts(12, 12, 12), access<Cooperation<&C::full_stagnation_period>, At<&S::full_stagnation_period>>()},
    {"overrides.lkh_cooperation.limits.seed_ms", "lkh_cooperation", "integer", {1.0, 600000.0}, range(1, 600000), {}, "milliseconds", false,
     counts(15, 50, 50), access<Limit<&L::seed_ms>, At<&S::seed_ms>>()},
    {"overrides.lkh_cooperation.limits.scout_ms", "lkh_cooperation", "integer", {1.0, 600000.0}, range(1, 600000), {}, "milliseconds", false,
     counts(5, 20, 20), access<Limit<&L::scout_ms>, At<&S::scout_ms>>()},
    {"overrides.lkh_cooperation.limits.intensify_ms", "lkh_cooperation", "integer", {1.0, 600000.0}, range(1, 600000), {}, "milliseconds", false,
     counts(60, 250, 250), access<Limit<&L::intensify_ms>, At<&S::intensify_ms>>()},
    {"overrides.lkh_cooperation.limits.kick_ms", "lkh_cooperation", "integer", {1.0, 600000.0}, range(1, 600000), {}, "milliseconds", false,
     counts(25, 100, 100), access<Limit<&L::kick_ms>, At<&S::kick_ms>>()},
    {"overrides.lkh_cooperation.limits.final_polish_ms", "lkh_cooperation", "integer", {1.0, 600000.0}, range(1, 600000), {}, "milliseconds", false,
     counts(500, 2000, 2000), access<Limit<&L::final_polish_ms>, At<&S::final_polish_ms>>()},

    // The seed lands in the engine and in the LKH default block, which the
    // report reads.
    {"runtime.seed", "runtime", "integer", {0.0, kLargestSeed}, range(0, std::numeric_limits<uint64_t>::max()), {}, kNoUnit, true,
     none(), access<At<&R::seed>, At<&S::lkh_defaults, &LkhOptions::seed>, Engine<&E::seed>>()},
    {"runtime.seed_count", "runtime", "integer_or_null", {0.0, 1024.0}, range(0, 1024), {}, kNoUnit, true,
     counts(1, 7, 7), access<At<&R::seed_count>, At<&S::seed_count>>()},
    {"runtime.max_seconds", "runtime", "number_or_null", {kSmallestNormal, 86400.0}, finite_positive(86400.0), {}, "seconds", true,
     none(), access<At<&R::max_seconds>, At<&S::max_seconds>>()},
    {"runtime.workers.run", "runtime", "auto_or_positive_integer", {1.0, kNoBound}, worker_count(1), kAutoWord, "workers", true,
     none(), access<Workers<&W::run>, At<&S::workers, &WorkerCounts::run>>()},
    {"runtime.workers.batch", "runtime", "auto_or_positive_integer", {1.0, kNoBound}, worker_count(1), kAutoWord, "workers", true,
     none(), access<Workers<&W::batch>, At<&S::workers, &WorkerCounts::batch>>()},
    {"runtime.workers.lkh", "runtime", "auto_or_non_negative_integer", {0.0, kNoBound}, worker_count(0), kAutoWord, "workers", true,
     none(), access<Workers<&W::lkh>, At<&S::workers, &WorkerCounts::lkh>>()},
};
// clang-format on

consteval size_t listed_count() {
    size_t n = 0;
    for (const SettingRecord& r : kRecords) n += r.listed() ? 1 : 0;
    return n;
}

consteval bool bounds_name_settings() {
    for (const SettingRecord& r : kRecords) {
        if (r.rule.bound.empty()) continue;
        bool found = false;
        for (const SettingRecord& other : kRecords) found = found || other.path == r.rule.bound;
        if (!found) return false;
    }
    return true;
}
static_assert(bounds_name_settings());

}  // namespace setting_table

// Every record, in catalogue order (the key without a catalogue row among them).
inline constexpr std::span<const SettingRecord> kSettingRecords = setting_table::kRecords;

// The number of catalogue rows, which is also the number of reported values.
inline constexpr size_t kListedSettings = setting_table::listed_count();

// The record of `path`, or nullptr.
constexpr const SettingRecord* find_setting(std::string_view path) {
    for (const SettingRecord& r : kSettingRecords) {
        if (r.path == path) return &r;
    }
    return nullptr;
}

// The record of a path known at compile time.
// An unknown path fails the compilation.
consteval const SettingRecord& setting(std::string_view path) { return *find_setting(path); }

}  // namespace quelmar
