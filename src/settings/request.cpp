#include "settings/request.h"

#include <utility>

#include "util/json.h"
#include "util/json_decoder.h"

namespace quelmar {
namespace {

using FieldResult = Result<void, JsonError>;

constexpr std::string_view kSequence = "a sequence";

// ---- enumerations ----------------------------------------------------------

constexpr std::string_view kSolverModeNames[] = {"kolvane", "hybrid_kolvane"};
constexpr std::string_view kSearchModeNames[] = {"full", "two_opt", "three_opt"};
constexpr LkhSearchMode kSearchModes[] = {LkhSearchMode::Full, LkhSearchMode::TwoOpt,
                                          LkhSearchMode::ThreeOpt};

Result<SolverMode, JsonError> read_solver_mode(JsonDecoder& d) {
    TRY_ASSIGN(const size_t i, d.read_variant(kSolverModeNames));
    return i == 0 ? SolverMode::Kolvane : SolverMode::HybridKolvane;
}

Result<LkhSearchMode, JsonError> read_search_mode(JsonDecoder& d) {
    TRY_ASSIGN(const size_t i, d.read_variant(kSearchModeNames));
    return kSearchModes[i];
}

Result<std::optional<uint64_t>, JsonError> read_optional_u64(JsonDecoder& d) {
    return d.read_optional(&JsonDecoder::read_u64);
}

// ---- the problem -----------------------------------------------------------

constexpr std::string_view kMetricNames[] = {"EXACT_2D", "EXACT_3D", "EXPLICIT"};
constexpr std::string_view kPointsFields[] = {"points"};
constexpr bool kPointsRequired[] = {true};
constexpr std::string_view kExplicitFields[] = {"scale", "costs"};
constexpr bool kExplicitRequired[] = {false, true};

constexpr JsonRecordSpec kExact2dSpec{
    "struct variant ProblemRequest::Exact2d", kPointsFields, kPointsRequired,
    "struct variant ProblemRequest::Exact2d with 1 element", "metric"};
constexpr JsonRecordSpec kExact3dSpec{
    "struct variant ProblemRequest::Exact3d", kPointsFields, kPointsRequired,
    "struct variant ProblemRequest::Exact3d with 1 element", "metric"};
constexpr JsonRecordSpec kExplicitSpec{
    "struct variant ProblemRequest::Explicit", kExplicitFields, kExplicitRequired,
    "struct variant ProblemRequest::Explicit with 2 elements", "metric"};

// One point: exactly D numbers. Extra elements are read whole so the length
// can be reported.
template <size_t D>
Result<std::array<double, D>, JsonError> read_point(JsonDecoder& d) {
    std::array<double, D> point{};
    const std::string expecting = "an array of length " + std::to_string(D);
    TRY_ASSIGN(const size_t count, d.read_array(expecting, [&](size_t j) -> FieldResult {
        if (j < D) {
            TRY_ASSIGN(point[j], d.read_f64());
        } else {
            TRY(d.read_value());
        }
        return {};
    }));
    if (count != D)
        return make_unexpected(d.error_here(JsonDecoder::invalid_length(count, expecting)));
    return point;
}

// Each point takes at least "[0,0]," in the text: room for the rest of the
// text's worth, which costs nothing until written and spares the copies of a
// growing array.
template <size_t D>
Result<std::vector<std::array<double, D>>, JsonError> read_points(JsonDecoder& d) {
    std::vector<std::array<double, D>> points;
    points.reserve((d.text().size() - d.offset()) / (2 * D + 2));
    TRY(d.read_array(kSequence, [&](size_t) -> FieldResult {
        TRY_ASSIGN(auto point, read_point<D>(d));
        points.push_back(point);
        return {};
    }));
    return points;
}

// The rows go straight into one array of numbers (each at least "0,").
Result<NumberRows, JsonError> read_costs(JsonDecoder& d) {
    NumberRows rows;
    rows.reserve_more((d.text().size() - d.offset()) / 2);
    TRY(d.read_array(kSequence, [&](size_t) -> FieldResult {
        TRY(d.read_array(kSequence, [&](size_t) -> FieldResult {
            TRY_ASSIGN(const double v, d.read_f64());
            rows.push(v);
            return {};
        }));
        rows.end_row();
        return {};
    }));
    return rows;
}

// Decodes the variant's own keys (object form, the "metric" member passed
// over) or values (array form, the tag already removed) from their compact
// text.
Result<ProblemRequest, JsonError> decode_problem_variant(size_t metric, std::string_view text) {
    JsonDecoder d(text);
    ProblemRequest problem;
    if (metric == 0 || metric == 1) {
        const bool flat = metric == 0;
        ProblemRequest::Exact2d p2;
        ProblemRequest::Exact3d p3;
        TRY(d.read_record(flat ? kExact2dSpec : kExact3dSpec, [&](size_t) -> FieldResult {
            if (flat) {
                TRY_ASSIGN(p2.points, read_points<2>(d));
            } else {
                TRY_ASSIGN(p3.points, read_points<3>(d));
            }
            return {};
        }));
        if (flat) {
            problem.value = std::move(p2);
        } else {
            problem.value = std::move(p3);
        }
    } else {
        ProblemRequest::Explicit e;
        TRY(d.read_record(kExplicitSpec, [&](size_t field) -> FieldResult {
            if (field == 0) {
                TRY_ASSIGN(e.scale, d.read_i64());
            } else {
                TRY_ASSIGN(e.costs, read_costs(d));
            }
            return {};
        }));
        problem.value = std::move(e);
    }
    TRY(d.finish());
    return problem;
}

Result<size_t, JsonError> metric_index(const JsonDecoder& d, const JsonValue& tag) {
    if (!tag.is_string()) {
        return make_unexpected(
            d.error_here(JsonDecoder::invalid_type(json_found_text(tag), "variant identifier")));
    }
    for (size_t i = 0; i < std::size(kMetricNames); ++i) {
        if (kMetricNames[i] == tag.as_string()) return i;
    }
    return make_unexpected(d.error_here("unknown variant `" + tag.as_string() + "`, expected " +
                                        json_one_of(kMetricNames)));
}

// The problem is tagged by "metric" wherever the key stands, so the whole value
// is passed over first and every failure is reported after it. The text is
// compact with sorted keys, so the value without its tag is the same text with
// the tag's member left out: the variant is decoded from the value's own text,
// passing over "metric", with no copy of the (possibly large) value.
Result<ProblemRequest, JsonError> read_problem(JsonDecoder& d) {
    const std::optional<char> first = d.peek();
    const size_t start = d.offset();
    TRY(d.skip_value());
    const std::string_view whole = d.text().substr(start, d.offset() - start);
    JsonDecoder probe(whole);
    if (first != '{' && first != '[') {
        TRY_ASSIGN(const JsonValue scalar, probe.read_value());
        return make_unexpected(d.error_here(JsonDecoder::invalid_type(
            json_found_text(scalar), "internally tagged enum ProblemRequest")));
    }
    std::optional<JsonValue> tag;
    std::string rest;  // array form only: the values after the tag
    if (first == '{') {
        TRY(probe.read_members("", [&](const std::string& key) -> FieldResult {
            if (key != "metric") return probe.skip_value();
            TRY_ASSIGN(tag, probe.read_value());
            return {};
        }));
    } else {
        TRY(probe.read_array("", [&](size_t index) -> FieldResult {
            if (index > 0) return probe.skip_value();
            TRY_ASSIGN(tag, probe.read_value());
            // '[' + what follows the tag's comma, or "[]" for a lone tag.
            rest = "[";
            if (probe.peek() == ',') {
                rest.append(whole.substr(probe.offset() + 1));
            } else {
                rest.push_back(']');
            }
            return {};
        }));
    }
    if (!tag) return make_unexpected(d.error_here("missing field `metric`"));
    TRY_ASSIGN(const size_t metric, metric_index(d, *tag));
    auto problem = decode_problem_variant(metric, first == '{' ? whole : std::string_view(rest));
    if (!problem.has_value()) return make_unexpected(d.relocate(std::move(problem).error()));
    return std::move(problem).value();
}

// ---- settings groups -------------------------------------------------------

constexpr std::string_view kLkhFields[] = {"move_type",      "patching_c",        "patching_a",
                                           "runs",           "max_trials",        "max_candidates",
                                           "initial_period", "popmusic_solutions"};
constexpr JsonRecordSpec kLkhSpec{"struct LkhRequestSettings", kLkhFields};

Result<LkhRequestSettings, JsonError> read_lkh(JsonDecoder& d) {
    LkhRequestSettings s;
    uint64_t* const slots[] = {&s.move_type,      &s.patching_c,        &s.patching_a,
                               &s.runs,           &s.max_trials,        &s.max_candidates,
                               &s.initial_period, &s.popmusic_solutions};
    TRY(d.read_record(kLkhSpec, [&](size_t field) -> FieldResult {
        TRY_ASSIGN(*slots[field], d.read_u64());
        return {};
    }));
    return s;
}

constexpr std::string_view kKolvaneFields[] = {"runs",
                                               "iterations",
                                               "no_improvement_limit",
                                               "beam_width",
                                               "beam_elite_slots",
                                               "candidates_per_state",
                                               "moves_per_candidate",
                                               "reorder_period",
                                               "scout_budget",
                                               "intensify_budget",
                                               "kick_strength",
                                               "acceptance_tolerance",
                                               "adaptive_acceptance_enabled",
                                               "learning_enabled",
                                               "recombination_candidate_limit"};
constexpr JsonRecordSpec kKolvaneSpec{"struct KolvaneOverrides", kKolvaneFields};

Result<KolvaneOverrides, JsonError> read_kolvane(JsonDecoder& d) {
    KolvaneOverrides k;
    std::optional<uint64_t>* const integers[] = {&k.runs,
                                                 &k.iterations,
                                                 &k.no_improvement_limit,
                                                 &k.beam_width,
                                                 &k.beam_elite_slots,
                                                 &k.candidates_per_state,
                                                 &k.moves_per_candidate,
                                                 &k.reorder_period,
                                                 &k.scout_budget,
                                                 &k.intensify_budget,
                                                 &k.kick_strength};
    TRY(d.read_record(kKolvaneSpec, [&](size_t field) -> FieldResult {
        switch (field) {
            case 11: {
                TRY_ASSIGN(k.acceptance_tolerance, d.read_optional(&JsonDecoder::read_f64));
                break;
            }
            case 12: {
                TRY_ASSIGN(k.adaptive_acceptance_enabled, d.read_optional(&JsonDecoder::read_bool));
                break;
            }
            case 13: {
                TRY_ASSIGN(k.learning_enabled, d.read_optional(&JsonDecoder::read_bool));
                break;
            }
            case 14: {
                TRY_ASSIGN(k.recombination_candidate_limit, read_optional_u64(d));
                break;
            }
            default: {
                TRY_ASSIGN(*integers[field], read_optional_u64(d));
                break;
            }
        }
        return {};
    }));
    return k;
}

constexpr std::string_view kAdapterFields[] = {"guidance_width", "generated_move_limit",
                                               "relocate_segment_limit"};
constexpr JsonRecordSpec kAdapterSpec{"struct AdapterOverrides", kAdapterFields};

Result<AdapterOverrides, JsonError> read_adapter(JsonDecoder& d) {
    AdapterOverrides a;
    std::optional<uint64_t>* const slots[] = {&a.guidance_width, &a.generated_move_limit,
                                              &a.relocate_segment_limit};
    TRY(d.read_record(kAdapterSpec, [&](size_t field) -> FieldResult {
        TRY_ASSIGN(*slots[field], read_optional_u64(d));
        return {};
    }));
    return a;
}

constexpr std::string_view kGraphFields[] = {"narrow_width", "wide_width", "nearest_fill_width"};
constexpr JsonRecordSpec kGraphSpec{"struct CandidateGraphOverrides", kGraphFields};

Result<CandidateGraphOverrides, JsonError> read_candidate_graph(JsonDecoder& d) {
    CandidateGraphOverrides g;
    std::optional<uint64_t>* const slots[] = {&g.narrow_width, &g.wide_width,
                                              &g.nearest_fill_width};
    TRY(d.read_record(kGraphSpec, [&](size_t field) -> FieldResult {
        TRY_ASSIGN(*slots[field], read_optional_u64(d));
        return {};
    }));
    return g;
}

constexpr std::string_view kLimitFields[] = {"seed_ms", "scout_ms", "intensify_ms", "kick_ms",
                                             "final_polish_ms"};
constexpr JsonRecordSpec kLimitSpec{"struct LkhLimitOverrides", kLimitFields};

Result<LkhLimitOverrides, JsonError> read_limits(JsonDecoder& d) {
    LkhLimitOverrides l;
    std::optional<uint64_t>* const slots[] = {&l.seed_ms, &l.scout_ms, &l.intensify_ms, &l.kick_ms,
                                              &l.final_polish_ms};
    TRY(d.read_record(kLimitSpec, [&](size_t field) -> FieldResult {
        TRY_ASSIGN(*slots[field], read_optional_u64(d));
        return {};
    }));
    return l;
}

constexpr std::string_view kCooperationFields[] = {"anchor_time_limit_ms",
                                                   "seed_search_mode",
                                                   "intensify_search_mode",
                                                   "intensify_period",
                                                   "intensify_candidate_limit",
                                                   "full_stagnation_period",
                                                   "limits"};
constexpr JsonRecordSpec kCooperationSpec{"struct LkhCooperationOverrides", kCooperationFields};

Result<LkhCooperationOverrides, JsonError> read_cooperation(JsonDecoder& d) {
    LkhCooperationOverrides c;
    auto mode = [&d] { return read_search_mode(d); };
    TRY(d.read_record(kCooperationSpec, [&](size_t field) -> FieldResult {
        switch (field) {
            case 0: {
                TRY_ASSIGN(c.anchor_time_limit_ms, read_optional_u64(d));
                break;
            }
            case 1: {
                TRY_ASSIGN(c.seed_search_mode, d.read_optional(mode));
                break;
            }
            case 2: {
                TRY_ASSIGN(c.intensify_search_mode, d.read_optional(mode));
                break;
            }
            case 3: {
                TRY_ASSIGN(c.intensify_period, read_optional_u64(d));
                break;
            }
            case 4: {
                TRY_ASSIGN(c.intensify_candidate_limit, read_optional_u64(d));
                break;
            }
            case 5: {
                TRY_ASSIGN(c.full_stagnation_period, read_optional_u64(d));
                break;
            }
            default: {
                TRY_ASSIGN(c.limits, read_limits(d));
                break;
            }
        }
        return {};
    }));
    return c;
}

constexpr std::string_view kOverridesFields[] = {"kolvane", "adapter", "candidate_graph",
                                                 "lkh_cooperation"};
constexpr JsonRecordSpec kOverridesSpec{"struct SolverOverrides", kOverridesFields};

Result<SolverOverrides, JsonError> read_overrides(JsonDecoder& d) {
    SolverOverrides o;
    TRY(d.read_record(kOverridesSpec, [&](size_t field) -> FieldResult {
        switch (field) {
            case 0: {
                TRY_ASSIGN(o.kolvane, read_kolvane(d));
                break;
            }
            case 1: {
                TRY_ASSIGN(o.adapter, read_adapter(d));
                break;
            }
            case 2: {
                TRY_ASSIGN(o.candidate_graph, read_candidate_graph(d));
                break;
            }
            default: {
                TRY_ASSIGN(o.lkh_cooperation, read_cooperation(d));
                break;
            }
        }
        return {};
    }));
    return o;
}

// ---- runtime ---------------------------------------------------------------

// A text is tried first, then an unsigned count; nothing else matches.
Result<WorkerSetting, JsonError> read_worker_setting(JsonDecoder& d) {
    TRY_ASSIGN(const JsonValue v, d.read_value());
    if (v.is_string()) return WorkerSetting::keyword(v.as_string());
    if (v.kind() == JsonValue::Kind::Unsigned) return WorkerSetting::count(v.as_u64());
    return make_unexpected(
        d.error_here("data did not match any variant of untagged enum WorkerSetting"));
}

constexpr std::string_view kWorkersFields[] = {"run", "batch", "lkh"};
constexpr JsonRecordSpec kWorkersSpec{"struct WorkerSettings", kWorkersFields};

Result<WorkerSettings, JsonError> read_workers(JsonDecoder& d) {
    WorkerSettings w;
    WorkerSetting* const slots[] = {&w.run, &w.batch, &w.lkh};
    TRY(d.read_record(kWorkersSpec, [&](size_t field) -> FieldResult {
        TRY_ASSIGN(*slots[field], read_worker_setting(d));
        return {};
    }));
    return w;
}

constexpr std::string_view kRuntimeFields[] = {"seed", "seed_count", "max_seconds", "workers"};
constexpr JsonRecordSpec kRuntimeSpec{"struct RuntimeSettings", kRuntimeFields};

Result<RuntimeSettings, JsonError> read_runtime(JsonDecoder& d) {
    RuntimeSettings r = RuntimeSettings::defaults();
    TRY(d.read_record(kRuntimeSpec, [&](size_t field) -> FieldResult {
        switch (field) {
            case 0: {
                TRY_ASSIGN(r.seed, d.read_u64());
                break;
            }
            case 1: {
                TRY_ASSIGN(r.seed_count, read_optional_u64(d));
                break;
            }
            case 2: {
                TRY_ASSIGN(r.max_seconds, d.read_optional(&JsonDecoder::read_f64));
                break;
            }
            default: {
                TRY_ASSIGN(r.workers, read_workers(d));
                break;
            }
        }
        return {};
    }));
    return r;
}

// ---- top-level requests ----------------------------------------------------

constexpr std::string_view kSolveFields[] = {
    "schema_version", "job_id",    "problem", "solver_mode", "candidate_set_type", "lkh",
    "profile",        "overrides", "runtime"};
constexpr bool kSolveRequired[] = {true, true, true, false, false, false, true, false, false};
constexpr JsonRecordSpec kSolveSpec{"struct SolveRequest", kSolveFields, kSolveRequired,
                                    "struct SolveRequest with 9 elements"};

constexpr std::string_view kResolveFields[] = {"schema_version", "profile", "overrides", "runtime"};
constexpr bool kResolveRequired[] = {true, true, false, false};
constexpr JsonRecordSpec kResolveSpec{"struct SettingsResolveRequest", kResolveFields,
                                      kResolveRequired,
                                      "struct SettingsResolveRequest with 4 elements"};

}  // namespace

NumberRows::NumberRows(std::initializer_list<std::vector<double>> rows) {
    for (const auto& row : rows) {
        for (const double v : row) push(v);
        end_row();
    }
}

NumberRows::NumberRows(const std::vector<std::vector<double>>& rows) {
    for (const auto& row : rows) {
        for (const double v : row) push(v);
        end_row();
    }
}

std::string_view solver_mode_name(SolverMode mode) {
    return kSolverModeNames[mode == SolverMode::Kolvane ? 0 : 1];
}

std::string default_candidate_set_type() { return "DELAUNAY"; }

Result<SolveRequest, JsonError> SolveRequest::deserialize(std::string_view compact_text) {
    JsonDecoder d(compact_text);
    SolveRequest r;
    auto decoded = d.read_record(kSolveSpec, [&](size_t field) -> FieldResult {
        switch (field) {
            case 0: {
                TRY_ASSIGN(r.schema_version, d.read_u32());
                break;
            }
            case 1: {
                TRY_ASSIGN(r.job_id, d.read_string());
                break;
            }
            case 2: {
                TRY_ASSIGN(r.problem, read_problem(d));
                break;
            }
            case 3: {
                TRY_ASSIGN(r.solver_mode, read_solver_mode(d));
                break;
            }
            case 4: {
                TRY_ASSIGN(r.candidate_set_type, d.read_string());
                break;
            }
            case 5: {
                TRY_ASSIGN(r.lkh, read_lkh(d));
                break;
            }
            case 6: {
                TRY_ASSIGN(r.profile, d.read_string());
                break;
            }
            case 7: {
                TRY_ASSIGN(r.overrides, read_overrides(d));
                break;
            }
            default: {
                TRY_ASSIGN(r.runtime, read_runtime(d));
                break;
            }
        }
        return {};
    });
    if (decoded.has_value()) decoded = d.finish();
    if (!decoded.has_value()) return make_unexpected(std::move(decoded).error());
    return r;
}

Result<SettingsResolveRequest, JsonError> SettingsResolveRequest::deserialize(
    std::string_view compact_text) {
    JsonDecoder d(compact_text);
    SettingsResolveRequest r;
    auto decoded = d.read_record(kResolveSpec, [&](size_t field) -> FieldResult {
        switch (field) {
            case 0: {
                TRY_ASSIGN(r.schema_version, d.read_u32());
                break;
            }
            case 1: {
                TRY_ASSIGN(r.profile, d.read_string());
                break;
            }
            case 2: {
                TRY_ASSIGN(r.overrides, read_overrides(d));
                break;
            }
            default: {
                TRY_ASSIGN(r.runtime, read_runtime(d));
                break;
            }
        }
        return {};
    });
    if (decoded.has_value()) decoded = d.finish();
    if (!decoded.has_value()) return make_unexpected(std::move(decoded).error());
    return r;
}

}  // namespace quelmar
