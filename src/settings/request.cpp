#include "settings/request.h"

#include <utility>

#include "settings/setting_table.h"
#include "util/json.h"
#include "util/json_decoder.h"

namespace quelmar {
namespace {

using FieldResult = Result<void, JsonError>;

constexpr std::string_view kSequence = "a sequence";

// ---- enumerations ----------------------------------------------------------

constexpr std::string_view kSolverModeNames[] = {"kolvane", "hybrid_kolvane"};

Result<SolverMode, JsonError> read_solver_mode(JsonDecoder& d) {
    TRY_ASSIGN(const size_t i, d.read_variant(kSolverModeNames));
    return i == 0 ? SolverMode::Kolvane : SolverMode::HybridKolvane;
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

// The settings objects of a request ("overrides", "runtime" and the objects
// inside them): their keys are read from the settings table.
struct SettingsObject {
    std::string_view prefix;  // path of the object's keys
    std::string_view expecting;
};

constexpr SettingsObject kSettingsObjects[] = {
    {"overrides.", "struct SolverOverrides"},
    {"overrides.kolvane.", "struct KolvaneOverrides"},
    {"overrides.adapter.", "struct AdapterOverrides"},
    {"overrides.candidate_graph.", "struct CandidateGraphOverrides"},
    {"overrides.lkh_cooperation.", "struct LkhCooperationOverrides"},
    {"overrides.lkh_cooperation.limits.", "struct LkhLimitOverrides"},
    {"runtime.", "struct RuntimeSettings"},
    {"runtime.workers.", "struct WorkerSettings"},
};
constexpr size_t kObjectCount = std::size(kSettingsObjects);
constexpr size_t kOverridesObject = 0;
constexpr size_t kRuntimeObject = 6;
constexpr size_t kMaxKeys = 16;

// One key of an object: a setting, or an object inside it.
struct ObjectKey {
    std::string_view name;
    const SettingRecord* setting = nullptr;
    size_t object = 0;  // when setting is null
};

struct ObjectKeys {
    std::array<ObjectKey, kMaxKeys> keys{};
    std::array<std::string_view, kMaxKeys> names{};
    size_t count = 0;
};

constexpr size_t object_at(std::string_view prefix) {
    for (size_t i = 0; i < kObjectCount; ++i) {
        if (kSettingsObjects[i].prefix == prefix) return i;
    }
    return kObjectCount;
}

// The keys of each object in table order: a setting's last path part, or the
// first part of a longer path below the object, once.
constexpr std::array<ObjectKeys, kObjectCount> kObjectKeys = [] {
    std::array<ObjectKeys, kObjectCount> all{};
    for (size_t i = 0; i < kObjectCount; ++i) {
        const std::string_view prefix = kSettingsObjects[i].prefix;
        ObjectKeys& out = all[i];
        for (const SettingRecord& r : kSettingRecords) {
            if (!r.path.starts_with(prefix)) continue;
            const std::string_view rest = r.path.substr(prefix.size());
            const size_t dot = rest.find('.');
            const std::string_view name = rest.substr(0, dot);
            if (out.count > 0 && out.names[out.count - 1] == name) continue;
            ObjectKey key{name};
            if (dot == std::string_view::npos) {
                key.setting = &r;
            } else {
                key.object = object_at(r.path.substr(0, prefix.size() + dot + 1));
            }
            out.names[out.count] = name;
            out.keys[out.count++] = key;
        }
    }
    return all;
}();

constexpr std::array<JsonRecordSpec, kObjectCount> kObjectSpecs = [] {
    std::array<JsonRecordSpec, kObjectCount> specs{};
    for (size_t i = 0; i < kObjectCount; ++i) {
        specs[i] = {kSettingsObjects[i].expecting,
                    std::span(kObjectKeys[i].names.data(), kObjectKeys[i].count)};
    }
    return specs;
}();

// Decodes one settings object in place; every key may be absent.
Result<void, JsonError> read_settings_object(JsonDecoder& d, size_t object,
                                             SolverOverrides& overrides, RuntimeSettings& runtime) {
    return d.read_record(kObjectSpecs[object], [&](size_t field) -> FieldResult {
        const ObjectKey& key = kObjectKeys[object].keys[field];
        if (key.setting != nullptr) return key.setting->access.decode(d, overrides, runtime);
        return read_settings_object(d, key.object, overrides, runtime);
    });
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

// The keys a solve request shares with a settings request; false for any other.
template <class Request>
Result<bool, JsonError> read_shared_key(JsonDecoder& d, std::string_view key, Request& r) {
    if (key == "schema_version") {
        TRY_ASSIGN(r.schema_version, d.read_u32());
    } else if (key == "profile") {
        TRY_ASSIGN(r.profile, d.read_string());
    } else if (key == "overrides") {
        TRY(read_settings_object(d, kOverridesObject, r.overrides, r.runtime));
    } else if (key == "runtime") {
        TRY(read_settings_object(d, kRuntimeObject, r.overrides, r.runtime));
    } else {
        return false;
    }
    return true;
}

// A top-level request: each key by name, then nothing after the object.
template <class ReadKey>
Result<void, JsonError> read_whole(JsonDecoder& d, const JsonRecordSpec& spec, ReadKey&& read_key) {
    TRY(d.read_record(spec, [&](size_t field) { return read_key(spec.fields[field]); }));
    return d.finish();
}

}  // namespace

namespace setting_table {

Result<LkhSearchMode, JsonError> read_search_mode(JsonDecoder& d) {
    TRY_ASSIGN(const size_t i, d.read_variant(kSearchModeWords));
    return *parse_search_mode_name(kSearchModeWords[i]);
}

Result<WorkerSetting, JsonError> read_worker_setting(JsonDecoder& d) {
    TRY_ASSIGN(const JsonValue v, d.read_value());
    if (v.is_string()) return WorkerSetting::keyword(v.as_string());
    if (v.kind() == JsonValue::Kind::Unsigned) return WorkerSetting::count(v.as_u64());
    return make_unexpected(
        d.error_here("data did not match any variant of untagged enum WorkerSetting"));
}

}  // namespace setting_table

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
    TRY(read_whole(d, kSolveSpec, [&](std::string_view key) -> FieldResult {
        TRY_ASSIGN(const bool shared, read_shared_key(d, key, r));
        if (shared) return {};
        if (key == "job_id") {
            TRY_ASSIGN(r.job_id, d.read_string());
        } else if (key == "problem") {
            TRY_ASSIGN(r.problem, read_problem(d));
        } else if (key == "solver_mode") {
            TRY_ASSIGN(r.solver_mode, read_solver_mode(d));
        } else if (key == "candidate_set_type") {
            TRY_ASSIGN(r.candidate_set_type, d.read_string());
        } else if (key == "lkh") {
            TRY_ASSIGN(r.lkh, read_lkh(d));
        }
        return {};
    }));
    return r;
}

Result<SettingsResolveRequest, JsonError> SettingsResolveRequest::deserialize(
    std::string_view compact_text) {
    JsonDecoder d(compact_text);
    SettingsResolveRequest r;
    TRY(read_whole(d, kResolveSpec, [&](std::string_view key) -> FieldResult {
        // Every key of this request is one a solve request has too.
        TRY(read_shared_key(d, key, r));
        return {};
    }));
    return r;
}

}  // namespace quelmar
