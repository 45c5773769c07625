/*
 * Decodes solve and settings-resolve requests from JSON text into typed records, covering
 * defaults, every settings group, the problem forms, and the exact error message and position for
 * each kind of fault. Every decode goes through the decode helper, which also asserts that the
 * canonical-text road and the generic whole-value road agree, so each case checks both roads at
 * once. solve_with and resolve_with splice extra keys into a minimal valid request. Error
 * positions are measured in the compact text with sorted keys, so a column counts bytes of that
 * text, not of the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "protocol/protocol_error.h"
#include "settings/request.h"

namespace quelmar {
namespace {

// The handlers' road: the canonical text written straight from the request
// text, then decoded. Checked against the generic road (a whole JSON value,
// written back compactly with sorted keys) for every request: both must give
// the same record or the same message.
template <class Request>
Result<Request, std::string> decode(std::string_view text) {
    // A failed parse is the only path that returns a message prefixed with "parse: ". No
    // failure-table row carries that prefix, so every row is valid JSON that fails only while
    // decoding.
    auto value = parse_request_value(text);
    auto compact = canonical_request_text(text, "not an object");
    if (!value.has_value()) {
        // A text that does not parse must also fail on the canonical road, with the same message.
        EXPECT_FALSE(compact.has_value());
        if (!compact.has_value()) {
            EXPECT_EQ(compact.error().message, value.error().message);
        }
        return make_unexpected("parse: " + value.error().message);
    }
    EXPECT_TRUE(compact.has_value());
    if (!compact.has_value()) return make_unexpected(compact.error().message);
    // The canonical text built straight from the input must equal the parsed value written back
    // compactly, so key order and spacing end up the same on both roads.
    EXPECT_EQ(*compact, *compact_request_text(*value));
    // Both decoders run. Success must agree, and messages are compared only when both fail.
    auto generic = decode_request(*value, &Request::deserialize);
    auto decoded = decode_canonical_request(*compact, &Request::deserialize);
    EXPECT_EQ(generic.has_value(), decoded.has_value());
    if (!decoded.has_value()) {
        if (!generic.has_value()) {
            EXPECT_EQ(generic.error().message, decoded.error().message);
        }
        // The canonical road's message is returned, so every expected position below is measured
        // in the compact text.
        return make_unexpected(std::move(decoded).error().message);
    }
    return std::move(decoded).value();
}

// A three-point EXACT_2D problem, the body that solve_with uses with every extra key.
constexpr std::string_view kProblem = R"({"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]]})";

// Extra keys are written after problem here, but the compact text sorts keys, so where they land
// for error positions depends on their names, not on where they are written.
std::string solve_with(std::string_view extra) {
    std::string text = R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)";
    text += kProblem;
    if (!extra.empty()) {
        text += ",";
        text += extra;
    }
    return text + "}";
}

std::string resolve_with(std::string_view extra) {
    std::string text = R"({"schema_version":1,"profile":"fast")";
    if (!extra.empty()) {
        text += ",";
        text += extra;
    }
    return text + "}";
}

// With only the required keys, solver mode, every override group and runtime fall back to
// defaults. The candidate set type stays the plain string DELAUNAY and is not parsed at decode
// time.
TEST(RequestDecode, MinimalSolveRequestTakesEveryDefault) {
    auto r = decode<SolveRequest>(solve_with(""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->schema_version, 1u);
    EXPECT_EQ(r->job_id, "j");
    EXPECT_EQ(r->profile, "fast");
    EXPECT_EQ(r->solver_mode, SolverMode::Kolvane);
    EXPECT_EQ(r->candidate_set_type, "DELAUNAY");
    EXPECT_EQ(r->lkh, LkhRequestSettings{});
    EXPECT_EQ(r->overrides, SolverOverrides{});
    EXPECT_EQ(r->runtime, RuntimeSettings::defaults());
    EXPECT_EQ(r->runtime.seed, 1u);
    EXPECT_EQ(r->runtime.workers.lkh, WorkerSetting::keyword("auto"));
    EXPECT_EQ(r->problem, (ProblemRequest{ProblemRequest::Exact2d{{{0, 0}, {1, 0}, {0, 1}}}}));
}

// Exercises every group at once. Modes appear in both string and single-key map form, lkh in
// positional array form, null leaves leave an option unset, and worker slots are given as a
// keyword or a count.
TEST(RequestDecode, FullSolveRequestReadsEveryGroup) {
    auto r = decode<SolveRequest>(solve_with(R"(
        "solver_mode": {"hybrid_kolvane": null},
        "candidate_set_type": "alpha",
        "lkh": [3],
        "overrides": {
            "kolvane": {"runs": 2, "acceptance_tolerance": 0.1, "learning_enabled": false,
                        "iterations": null},
            "adapter": {"guidance_width": 7},
            "candidate_graph": {"wide_width": 40},
            "lkh_cooperation": {"anchor_time_limit_ms": 5, "seed_search_mode": "full",
                                "intensify_search_mode": {"two_opt": null},
                                "limits": {"kick_ms": 9}}
        },
        "runtime": {"seed": 0, "seed_count": null, "max_seconds": 2.5,
                    "workers": {"run": "AUTO", "batch": 2, "lkh": 0}}
    )"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->solver_mode, SolverMode::HybridKolvane);
    EXPECT_EQ(r->candidate_set_type, "alpha");
    LkhRequestSettings lkh;
    lkh.move_type = 3;
    // The array [3] fills only the first lkh field, move_type, and every other field keeps its
    // default.
    EXPECT_EQ(r->lkh, lkh);
    EXPECT_EQ(r->overrides.kolvane.runs, std::optional<uint64_t>(2));
    EXPECT_FALSE(r->overrides.kolvane.iterations.has_value());
    EXPECT_EQ(r->overrides.kolvane.acceptance_tolerance, std::optional<double>(0.1));
    EXPECT_EQ(r->overrides.kolvane.learning_enabled, std::optional<bool>(false));
    EXPECT_EQ(r->overrides.adapter.guidance_width, std::optional<uint64_t>(7));
    EXPECT_EQ(r->overrides.candidate_graph.wide_width, std::optional<uint64_t>(40));
    EXPECT_EQ(r->overrides.lkh_cooperation.anchor_time_limit_ms, std::optional<uint64_t>(5));
    EXPECT_EQ(r->overrides.lkh_cooperation.seed_search_mode, LkhSearchMode::Full);
    EXPECT_EQ(r->overrides.lkh_cooperation.intensify_search_mode, LkhSearchMode::TwoOpt);
    EXPECT_EQ(r->overrides.lkh_cooperation.limits.kick_ms, std::optional<uint64_t>(9));
    // Seed 0 is kept as given, and the worker keyword keeps its case, AUTO, rather than being
    // folded.
    EXPECT_EQ(r->runtime.seed, 0u);
    EXPECT_FALSE(r->runtime.seed_count.has_value());
    EXPECT_EQ(r->runtime.max_seconds, std::optional<double>(2.5));
    EXPECT_EQ(r->runtime.workers.run, WorkerSetting::keyword("AUTO"));
    EXPECT_EQ(r->runtime.workers.batch, WorkerSetting::count(2));
    EXPECT_EQ(r->runtime.workers.lkh, WorkerSetting::count(0));
}

// Each metric takes its own fields: EXACT_3D takes three coordinates per point, and EXPLICIT takes
// costs with scale defaulting to 1. Rows need not be square at decode time, as the empty last row
// shows. The array form gives the metric and then the fields by position, here scale -4 and then
// costs.
TEST(RequestDecode, ProblemVariants) {
    auto r3 = decode<SolveRequest>(
        R"({"schema_version":1,"job_id":"j","profile":"fast",
            "problem":{"points":[[0,0,1],[1,0,2],[0,1,3]],"metric":"EXACT_3D"}})");
    ASSERT_TRUE(r3.has_value()) << r3.error();
    EXPECT_EQ(r3->problem,
              (ProblemRequest{ProblemRequest::Exact3d{{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}}}));

    auto ex = decode<SolveRequest>(
        R"({"schema_version":1,"job_id":"j","profile":"fast",
            "problem":{"metric":"EXPLICIT","costs":[[0,1.5],[1.5,0],[]]}})");
    ASSERT_TRUE(ex.has_value()) << ex.error();
    EXPECT_EQ(ex->problem, (ProblemRequest{ProblemRequest::Explicit{1, {{0, 1.5}, {1.5, 0}, {}}}}));

    auto arr = decode<SolveRequest>(
        R"({"schema_version":1,"job_id":"j","profile":"fast",
            "problem":["EXPLICIT",-4,[[0]]]})");
    ASSERT_TRUE(arr.has_value()) << arr.error();
    EXPECT_EQ(arr->problem, (ProblemRequest{ProblemRequest::Explicit{-4, {{0}}}}));
}

// Decode messages and their positions (always line 1 of the compact text).
TEST(RequestDecode, FailuresNameTheFirstFaultInKeyOrder) {
    // Worked position: in {"profile":"fast"} the closing brace is byte 18, so a missing field is
    // reported at the end of the object. With schema_version added, the sorted text
    // {"profile":"fast","schema_version":1} puts that brace at column 37.
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view message;  // whole message, position included
    };
    // An unknown key is reported where the key ends, before any missing-key check. In the sorted
    // text {"profile":"fast","zzz":1} the key zzz ends at column 23, and the missing
    // schema_version is never named.
    const Case cases[] = {
        {"missing keys in declaration order", R"({"profile":"fast"})",
         "missing field `schema_version` at line 1 column 18"},
        {"missing job_id after schema_version", R"({"schema_version":1,"profile":"fast"})",
         "missing field `job_id` at line 1 column 37"},
        {"unknown before missing", R"({"zzz":1,"profile":"fast"})",
         "unknown field `zzz`, expected one of `schema_version`, `job_id`, `problem`, "
         "`solver_mode`, `candidate_set_type`, `lkh`, `profile`, `overrides`, `runtime` "
         "at line 1 column 23"},
        {"lkh before problem in byte order",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":5,"lkh":{"runs":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 30"},
        {"duplicate key keeps the last value",
         solve_with(R"("job_id":5,"job_id":"ok","runtime":{"seed":true})"),
         "invalid type: boolean `true`, expected u64 at line 1 column 115"},
        {"null group", solve_with(R"("overrides":{"kolvane":null})"),
         "invalid type: null, expected struct KolvaneOverrides at line 1 column 41"},
        {"null limits", solve_with(R"("overrides":{"lkh_cooperation":{"limits":null}})"),
         "invalid type: null, expected struct LkhLimitOverrides at line 1 column 59"},
        {"null runtime", solve_with(R"("runtime":null)"),
         "invalid type: null, expected struct RuntimeSettings at line 1 column 106"},
        {"null solver mode", solve_with(R"("solver_mode":null)"),
         "expected value at line 1 column 126"},
        {"numeric solver mode", solve_with(R"("solver_mode":5)"),
         "expected value at line 1 column 126"},
        {"unknown solver mode", solve_with(R"("solver_mode":"Kolvane")"),
         "unknown variant `Kolvane`, expected `kolvane` or `hybrid_kolvane` at line 1 column "
         "134"},
        {"unknown search mode",
         solve_with(R"("overrides":{"lkh_cooperation":{"seed_search_mode":"3opt"}})"),
         "unknown variant `3opt`, expected one of `full`, `two_opt`, `three_opt` at line 1 "
         "column 71"},
        {"problem with scale",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_2D","points":[[0,0],[1,0],[0,1]],"scale":5}})",
         "unknown field `scale`, expected `points` at line 1 column 84"},
        {"three coordinates in 2-D",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_2D","points":[[0,0],[1,2,3],[0,1]]}})",
         "invalid length 3, expected an array of length 2 at line 1 column 76"},
        {"one coordinate in 3-D",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_3D","points":[[0,0,0],[1]]}})",
         "invalid length 1, expected an array of length 3 at line 1 column 68"},
        {"unknown metric",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":{"metric":"EUC_2D"}})",
         "unknown variant `EUC_2D`, expected one of `EXACT_2D`, `EXACT_3D`, `EXPLICIT` "
         "at line 1 column 43"},
        {"metric not text",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":{"metric":2}})",
         "invalid type: integer `2`, expected variant identifier at line 1 column 36"},
        {"problem without metric",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":{"points":[]}})",
         "missing field `metric` at line 1 column 37"},
        {"problem not a map", R"({"schema_version":1,"job_id":"j","profile":"fast","problem":"x"})",
         "invalid type: string \"x\", expected internally tagged enum ProblemRequest "
         "at line 1 column 27"},
        {"explicit without costs",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":{"metric":"EXPLICIT","scale":2}})",
         "missing field `costs` at line 1 column 55"},
        {"explicit array form too short",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":["EXPLICIT",2]})",
         "invalid length 1, expected struct variant ProblemRequest::Explicit with 2 elements "
         "at line 1 column 38"},
        {"explicit scale too large for i64",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":{"metric":"EXPLICIT","scale":9223372036854775808,"costs":[]}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 84"},
        {"text in a matrix row",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXPLICIT","costs":[[0,1,2],[1,0,"x"],[2,3,0]]}})",
         "invalid type: string \"x\", expected f64 at line 1 column 81"},
        {"number in place of a matrix row",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],4]}})",
         "invalid type: integer `4`, expected a sequence at line 1 column 73"},
        {"matrix fault before a later unknown key",
         R"({"problem":{"costs":[[0,1,2],[1,0,3],[2,3,null]],"metric":"EXPLICIT"},)"
         R"("schema_version":1,"job_id":"j","profile":"fast","zzz":1})",
         "invalid type: null, expected f64 at line 1 column 82"},
        {"matrix fault before a later bad value",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXPLICIT","costs":[[0,1,2],[1,0,3],[2,3,true]]}, "runtime": {"seed": -1}})",
         "invalid type: boolean `true`, expected f64 at line 1 column 82"},
        {"map as a coordinate",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_2D","points":[[0,0],[1,{"a":1}],[0,1]]}})",
         "invalid type: map, expected f64 at line 1 column 80"},
        {"repeated metric keeps the last",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"({"metric":"EXACT_2D","points":[[0,0],[1,1e3],[0,1]],"metric":"EXPLICIT"}})",
         "unknown field `points`, expected `scale` or `costs` at line 1 column 79"},
        {"array-form points rewritten before a bad mode",
         R"({"schema_version":1,"job_id":"j","profile":"fast","problem":)"
         R"(["EXACT_2D",[[0,0],[1.50,2],[0,-0]]],"solver_mode":"x"})",
         "unknown variant `x`, expected `kolvane` or `hybrid_kolvane` at line 1 column 115"},
        {"over-long lkh array", solve_with(R"("lkh":[5,1,1,1,1,5,100,50,9])"),
         "trailing characters at line 1 column 41"},
        {"schema_version 4294967296", R"({"schema_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"schema_version 1.0", R"({"schema_version":1.0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
    };
    // Sorted keys run job_id, lkh, problem, so {"runs":-1} is reached first and its -1 ends at
    // column 30, while the bad problem value 5 is never reported. In the same way, a fault inside
    // problem beats a later bad runtime or an unknown zzz.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A repeated key keeps its last value, so job_id 5 followed by job_id "ok" passes and the
        // fault is the boolean seed. A null group such as kolvane or runtime is rejected as the
        // wrong type, unlike a null leaf, which counts as absent.
        auto r = decode<SolveRequest>(c.text);
        ASSERT_FALSE(r.has_value());
        // The last metric decides which fields are known, so after a second metric EXPLICIT the
        // earlier points key becomes unknown.
        EXPECT_EQ(r.error(), c.message);
    }

    // The resolve request has its own key set, so a job_id that is valid in a solve request is
    // unknown here. In the sorted text, job_id comes first and ends at column 9.
    auto resolve =
        decode<SettingsResolveRequest>(R"({"job_id":"x","schema_version":1,"profile":"fast"})");
    ASSERT_FALSE(resolve.has_value());
    EXPECT_EQ(resolve.error(),
              "unknown field `job_id`, expected one of `schema_version`, `profile`, `overrides`, "
              "`runtime` at line 1 column 9");
}

// One JSON text in the three kinds of slot: a u64 ("runtime.seed"), an f64
// ("runtime.max_seconds") and a worker count ("runtime.workers.run").
TEST(RequestDecode, NumberAndTypeTable) {
    // The message given when a value is neither a count nor a keyword in a worker slot.
    const std::string untagged = "data did not match any variant of untagged enum WorkerSetting";
    struct Case {
        std::string_view json;
        std::string u64;  // expected reason, "" when it decodes
        std::optional<double> f64;
        std::string f64_error;
        std::optional<WorkerSetting> worker;
    };
    // Each row feeds one JSON text to all three slots. The u64 slot rejects any floating form,
    // even an integral one such as 1.0 or 1e3 (reported as 1000.0), and accepts values up to
    // 18446744073709551615. The f64 slot accepts integers, even 2^64, which overflows u64. The
    // worker slot takes an unsigned integer as a count and any string as a keyword.
    const Case cases[] = {
        {"1", "", 1.0, "", WorkerSetting::count(1)},
        {"1.0", "invalid type: floating point `1.0`, expected u64", 1.0, "", std::nullopt},
        {"1e3", "invalid type: floating point `1000.0`, expected u64", 1000.0, "", std::nullopt},
        {R"("1")", "invalid type: string \"1\", expected u64", std::nullopt,
         "invalid type: string \"1\", expected f64", WorkerSetting::keyword("1")},
        {"-1", "invalid value: integer `-1`, expected u64", -1.0, "", std::nullopt},
        {"-0", "invalid type: floating point `-0.0`, expected u64", -0.0, "", std::nullopt},
        {"4294967296", "", 4294967296.0, "", WorkerSetting::count(4294967296)},
        {"18446744073709551615", "", 18446744073709551615.0, "", WorkerSetting::count(UINT64_MAX)},
        {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64",
         18446744073709551616.0, "", std::nullopt},
        {"true", "invalid type: boolean `true`, expected u64", std::nullopt,
         "invalid type: boolean `true`, expected f64", std::nullopt},
        {"[]", "invalid type: sequence, expected u64", std::nullopt,
         "invalid type: sequence, expected f64", std::nullopt},
        {"{}", "invalid type: map, expected u64", std::nullopt, "invalid type: map, expected f64",
         std::nullopt},
        {"null", "invalid type: null, expected u64", std::nullopt, "", std::nullopt},
    };
    // Strips the position suffix so that one row can be checked in all three slots, whose columns
    // differ.
    auto reason = [](const std::string& message) {
        return message.substr(0, message.find(" at line 1 column "));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto as_u64 = decode<SettingsResolveRequest>(
            resolve_with(R"("runtime":{"seed":)" + std::string(c.json) + "}"));
        if (c.u64.empty()) {
            ASSERT_TRUE(as_u64.has_value()) << as_u64.error();
        } else {
            ASSERT_FALSE(as_u64.has_value());
            EXPECT_EQ(reason(as_u64.error()), c.u64);
        }

        auto as_f64 = decode<SettingsResolveRequest>(
            resolve_with(R"("runtime":{"max_seconds":)" + std::string(c.json) + "}"));
        // An empty f64_error with no f64 value means the text decodes and leaves max_seconds
        // unset, which in this table happens only for null.
        if (!c.f64_error.empty()) {
            ASSERT_FALSE(as_f64.has_value());
            EXPECT_EQ(reason(as_f64.error()), c.f64_error);
        } else {
            ASSERT_TRUE(as_f64.has_value()) << as_f64.error();
            ASSERT_EQ(as_f64->runtime.max_seconds.has_value(), c.f64.has_value());
            if (c.f64) {
                EXPECT_EQ(*as_f64->runtime.max_seconds, *c.f64);
                // signbit tells -0.0 from 0.0, which == cannot, so this shows that -0 keeps its
                // sign through the f64 slot.
                EXPECT_EQ(std::signbit(*as_f64->runtime.max_seconds), std::signbit(*c.f64));
            }
        }

        auto as_worker = decode<SettingsResolveRequest>(
            resolve_with(R"("runtime":{"workers":{"run":)" + std::string(c.json) + "}}"));
        // Anything that is neither a u64 nor a string, including floats and negative integers,
        // fails with the single untagged message rather than a per-type reason.
        if (c.worker) {
            ASSERT_TRUE(as_worker.has_value()) << as_worker.error();
            EXPECT_EQ(as_worker->runtime.workers.run, *c.worker);
        } else {
            ASSERT_FALSE(as_worker.has_value());
            EXPECT_EQ(reason(as_worker.error()), untagged);
        }
    }
}

// A null leaf counts as absent, so runs null leaves the overrides equal to the defaults.
TEST(RequestDecode, ResolveRequestDefaultsAndNullLeaves) {
    auto r =
        decode<SettingsResolveRequest>(resolve_with(R"("overrides":{"kolvane":{"runs":null}})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->overrides, SolverOverrides{});
    EXPECT_EQ(r->runtime, RuntimeSettings::defaults());

    // schema_version 2 is not rejected at decode. The failure is the missing profile, reported at
    // the closing brace, which is column 20 of the 20-byte text.
    auto missing = decode<SettingsResolveRequest>(R"({"schema_version":2})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `profile` at line 1 column 20");
}

}  // namespace
}  // namespace quelmar
