// The solve-json command without a real solve: the response document, the
// mapping of solve failures and the command's steps with their seams replaced.
#include "main/solve_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/diagnostics_keys.h"
#include "util/json.h"
#include "util/private_files.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

// A fixed kolvane-mode success used as the base result by the response and command tests. Its
// stats and timing entries are not written by hand: they come from a RunStats with only runs and
// final_polish_ns set, passed through stats_counter_outputs and stats_timing_outputs.
SolveResult kolvane_result() {
    SolveResult r;
    r.route_indices = {2, 0, 1};
    r.cost_scaled = 42;
    r.scale = 1000;
    r.effective_settings.profile = "balanced";
    r.elapsed_seconds = 2.0;
    r.diagnostics.solver_mode = "kolvane";
    kolvane::RunStats stats;
    stats.runs = 4;
    stats.final_polish_ns = 3000;  // 3 microseconds
    r.diagnostics.stats = kolvane::stats_counter_outputs(stats);
    r.diagnostics.timings = kolvane::stats_timing_outputs(stats);
    r.diagnostics.local_search_backend = std::string(kBackendMutex);
    r.diagnostics.lkh_internal_precision = 100;
    r.diagnostics.lkh_seed_candidate_type = "ALPHA";
    r.diagnostics.candidate_variant = "LKH_3_0_10_FFI";
    return r;
}

// The document is checked in three ways: the leading keys by exact prefix, the full diagnostics
// key list in order against kDiagnosticsKeys, and a set of fragments. Fields that kolvane mode
// leaves unset are written as null rather than left out. The 3000 ns polish time is written in
// seconds in exponent form, 3e-6.
TEST(SolveResponse, KolvaneModeDocumentHasEveryKeyInOrderWithNulls) {
    const auto text = SuccessResponse::from_result("job-1", kolvane_result()).to_json();
    ASSERT_TRUE(text.has_value());
    const std::string& doc = *text;
    EXPECT_EQ(doc.rfind(R"({"schema_version":1,"status":"success","job_id":"job-1",)"
                        R"("route_indices":[2,0,1],"cost_scaled":42,"scale":1000,)"
                        R"("profile":"balanced","elapsed_seconds":2.0,"engine_version":"0.1.0",)"
                        R"("effective_settings":{"profile":"balanced",)",
                        0),
              0u)
        << doc;
    EXPECT_EQ(testing::object_keys_in_order(doc, "diagnostics"), testing::kDiagnosticsKeys);
    for (
        std::string_view fragment :
        {R"("stats_runs":4,)", R"("timing_final_polish_seconds":3e-6,)",
         R"("lower_bound_floor":null,"lower_bound_gap":null,)",
         R"("lkh_hybrid_seed_runs":null,"lkh_hybrid_seed_time_limit_ms":null,"lkh_anchor_cost":null,)",
         R"("lkh_bridge_last_error":null,)", R"("lkh_seed_race_alpha_max_dimension":10000,)",
         R"("lkh_seed_race_attempts":[],"candidate_variant":"LKH_3_0_10_FFI"}})"}) {
        EXPECT_NE(doc.find(fragment), std::string::npos) << fragment;
    }
    // The fragments are matched as raw text; parsing the whole document at the end confirms it is
    // valid JSON.
    EXPECT_TRUE(parse_json(doc).has_value());
}

// A failed seed-race attempt carries cost null and its error message, while a successful one
// leaves out the error key entirely. Attempt fields are positional here: candidate type, status,
// cost, selected, error.
TEST(SolveResponse, AttemptsOmitTheErrorKeyOnlyOnSuccess) {
    SolveResult r = kolvane_result();
    r.diagnostics.solver_mode = "hybrid_kolvane";
    r.diagnostics.lkh_seed_race_attempts = {
        {"ALPHA", "error", std::nullopt, false, "LKH bridge error: boom"},
        {"POPMUSIC", "success", -7, true, std::nullopt},
    };
    const auto text = SuccessResponse::from_result("j", std::move(r)).to_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(R"("lkh_seed_race_attempts":[)"
                         R"({"candidate_set_type":"ALPHA","status":"error","cost":null,)"
                         R"("selected":false,"error":"LKH bridge error: boom"},)"
                         R"({"candidate_set_type":"POPMUSIC","status":"success","cost":-7,)"
                         R"("selected":true}])"),
              std::string::npos)
        << *text;
    // The attempts' own keys are not the object's.
    EXPECT_EQ(testing::object_keys_in_order(*text, "diagnostics"), testing::kDiagnosticsKeys);
}

// The protocol error is checked to depend only on the error's kind: each TspError kind is built
// with a short argument, and the message passes through unchanged from SolveError::message(). Exit
// codes: 2 for invalid input, 3 for an unsupported problem, 4 for an IoError from OS error 2, 5
// for LKH and 6 for search. Only the invalid-input and unsupported kinds name the problem field.
TEST(SolveResponse, SolveErrorsMapByVariantAlone) {
    struct Case {
        std::string_view name;
        SolveError error;
        ErrorCode code;
        int32_t exit_code;
        std::optional<std::string_view> field;
    };
    const Case cases[] = {
        {"search", SolveError::search("no valid seed tours were produced"),
         ErrorCode::SearchFailure, 6, std::nullopt},
        {"unsupported", SolveError::tsp(TspError::unsupported_problem("x")),
         ErrorCode::UnsupportedProblem, 3, "problem"},
        {"lkh", SolveError::tsp(TspError::lkh_bridge("x")), ErrorCode::LkhFailure, 5, std::nullopt},
        {"io", SolveError::tsp(TspError::io(IoError::from_os(2))), ErrorCode::InitializationFailure,
         4, std::nullopt},
        {"dimension", SolveError::tsp(TspError::dimension_too_small(2)), ErrorCode::InvalidInput, 2,
         "problem"},
        {"scale", SolveError::tsp(TspError::invalid_scale(0)), ErrorCode::InvalidInput, 2,
         "problem"},
        {"non-finite", SolveError::tsp(TspError::non_finite_coordinate(1, 0)),
         ErrorCode::InvalidInput, 2, "problem"},
        {"range", SolveError::tsp(TspError::coordinate_out_of_range(1, 1)), ErrorCode::InvalidInput,
         2, "problem"},
        {"matrix", SolveError::tsp(TspError::invalid_matrix("x")), ErrorCode::InvalidInput, 2,
         "problem"},
        {"tour", SolveError::tsp(TspError::invalid_tour("x")), ErrorCode::InvalidInput, 2,
         "problem"},
        {"candidates", SolveError::tsp(TspError::invalid_candidate_file(3, "x")),
         ErrorCode::InvalidInput, 2, "problem"},
        {"problem file", SolveError::tsp(TspError::invalid_problem_file(3, "x")),
         ErrorCode::InvalidInput, 2, "problem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProtocolError e = protocol_error_from_solve_error(c.error);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.exit_code, c.exit_code);
        EXPECT_EQ(e.message, c.error.message());
        // The expected field is turned into std::optional<std::string> so that an absent field and
        // a present one compare through the same type.
        EXPECT_EQ(e.field, c.field ? std::optional<std::string>(*c.field) : std::nullopt);
    }
}

// Control characters here are bytes 0x00-0x1F, 0x7F, and the code points U+0080-U+009F, which are
// C2 80 to C2 9F in UTF-8. C3 85 contains the byte 0x85 yet is not flagged, so the check decodes
// UTF-8 rather than testing single bytes at or above 0x80.
TEST(SolveCommand, ControlCharactersAreC0AndC1) {
    EXPECT_FALSE(has_control_character("job \xC2\xA0 \xE2\x82\xAC"));
    // The string is built with an explicit length of 3 so the embedded NUL is kept; a plain
    // literal would stop at it.
    EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
    EXPECT_TRUE(has_control_character("a\x1F"));
    EXPECT_TRUE(has_control_character("a\x7F"));
    EXPECT_TRUE(has_control_character("a\xC2\x80"));
    EXPECT_TRUE(has_control_character("a\xC2\x9F"));
    EXPECT_FALSE(has_control_character("a\xC3\x85"));
}

// A 3 by 4 rectangle whose schema_version 2 fails validation. Tests that need a solve replace it
// with 1 first. The executable-lookup test keeps it to show that the lookup comes before the
// schema check.
constexpr std::string_view kRequest =
    R"({"schema_version":2,"job_id":"job","profile":"fast",)"
    R"("problem":{"metric":"EXACT_2D","points":[[0,0],[3,0],[3,4],[0,4]]}})";

// What the solve was given, and what stood under its names while it ran.
struct Recorder {
    // Empty until the solve seam runs, so an empty job proves the solve was never reached.
    std::optional<SolveJob> job;
    fs::path file;                             // the request's problem file, by its name
    fs::path companion;                        // the directory beside it
    // Each descriptor number is stored with the device and inode it referred to during the solve,
    // so a later reuse of that number can be told apart from the same file left open.
    std::vector<std::pair<int, FileId>> held;  // what the solve read through
    // Both flags are taken while the solve runs. Tests expect them true, which, together with
    // expect_nothing_left, shows the names existed during the solve and were removed after it.
    bool file_existed = false;
    bool companion_existed = false;

    // The names are gone, and so are the descriptors the solve read through.
    void expect_nothing_left() const {
        ASSERT_TRUE(job.has_value());
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_FALSE(fs::exists(companion)) << companion;
        // The descriptors the solve read through are closed (or, reused, hold
        // something else).
        for (const auto& [fd, id] : held) {
            struct stat info {};
            // If fstat fails, the descriptor is closed. If it succeeds on a different device or
            // inode, the number now refers to another file. Either way the solve's file was
            // released.
            const bool gone = ::fstat(fd, &info) != 0 || FileId{info.st_dev, info.st_ino} != id;
            EXPECT_TRUE(gone) << fd;
        }
    }
};

SolveCommandSeams seams_with(const std::string& input, Recorder& recorder,
                             const Result<SolveResult, SolveError>& answer,
                             bool executable_found = true) {
    SolveCommandSeams seams;
    seams.read_input = [input]() -> Result<std::string, ProtocolError> { return input; };
    seams.locate_executable = [executable_found]() -> Result<fs::path, std::string> {
        if (!executable_found) return make_unexpected(std::string("No such file (os error 2)"));
        return fs::path("/usr/bin/quelmar");
    };
    seams.solve = [&recorder, answer](const SolveJob& job) {
        recorder.job = job;
        // A negative descriptor means none is open, so it is skipped.
        for (int fd : {job.problem->file(), job.problem->companion()}) {
            if (fd >= 0) recorder.held.emplace_back(fd, file_id_of(fd));
        }
        recorder.file = job.problem->name();
        recorder.companion = fs::path(recorder.file).replace_extension(".lkc");
        recorder.file_existed = fs::is_regular_file(recorder.file);
        recorder.companion_existed = fs::is_directory(recorder.companion);
        return answer;
    };
    return seams;
}

// The outcome's document, parsed; a null value (and a failure) when it is not.
JsonValue document(const SolveCommandOutcome& outcome) {
    JsonValue doc;
    if (!outcome.document.has_value()) {
        ADD_FAILURE() << outcome.document.error();
        return doc;
    }
    auto parsed = parse_json(*outcome.document);
    if (!parsed.has_value()) {
        ADD_FAILURE() << *outcome.document;
        return doc;
    }
    doc = std::move(parsed).value();
    return doc;
}

// The executable cannot be found, and the request's schema version 2 would itself be rejected, yet
// the answer is an initialization failure (exit 4) with the job_id echoed and no field. So the
// lookup runs before any value check, and the solve seam is never called. The lookup's error text
// follows a fixed prefix in the message.
TEST(SolveCommand, ExecutableLookupComesBeforeEveryValueCheck) {
    Recorder recorder;
    const auto outcome =
        run_solve_command(seams_with(std::string(kRequest), recorder, kolvane_result(), false));
    EXPECT_EQ(outcome.exit_code, 4);
    const JsonValue doc = document(outcome);
    EXPECT_EQ(doc.find("job_id")->as_string(), "job");
    EXPECT_EQ(doc.find("error")->find("code")->as_string(), "initialization_failure");
    EXPECT_EQ(doc.find("error")->find("message")->as_string(),
              "unable to locate solver executable: No such file (os error 2)");
    EXPECT_EQ(doc.find("error")->find("field"), nullptr);
    EXPECT_FALSE(recorder.job.has_value());
}

// A solve error is mapped only after the solve returns and its file, companion directory and
// descriptors are gone. The recorded job also shows what the command fills in: 10 hybrid seed
// runs, the located executable path, and Delaunay as the candidate type when the request names
// none.
TEST(SolveCommand, SolveFailuresAreAnsweredAfterTheFileIsGone) {
    std::string request(kRequest);
    // Replaces the 18-character "schema_version":2 with version 1 so the request passes
    // validation.
    request.replace(request.find("\"schema_version\":2"), 18, "\"schema_version\":1");
    struct Case {
        std::string_view name;
        SolveError error;
        int32_t exit_code;
        std::string_view code;
    };
    const Case cases[] = {
        {"unsupported",
         SolveError::tsp(TspError::unsupported_problem("node 3 has no candidate edges")), 3,
         "unsupported_problem"},
        {"search", SolveError::search("Kolvane search failed: EmptySeeds"), 6, "search_failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const auto outcome =
            run_solve_command(seams_with(request, recorder, make_unexpected(c.error)));
        ASSERT_TRUE(recorder.job.has_value());
        EXPECT_TRUE(recorder.file_existed);
        EXPECT_TRUE(recorder.companion_existed);
        recorder.expect_nothing_left();
        EXPECT_EQ(recorder.job->hybrid_seed_runs, 10u);
        EXPECT_EQ(recorder.job->executable_path, "/usr/bin/quelmar");
        EXPECT_EQ(recorder.job->lkh_options.candidate_set_type, CandidateSetType::Delaunay);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        const JsonValue doc = document(outcome);
        EXPECT_EQ(doc.find("job_id")->as_string(), "job");
        EXPECT_EQ(doc.find("error")->find("code")->as_string(), c.code);
        EXPECT_EQ(doc.find("error")->find("message")->as_string(), c.error.message());
    }
}

// kRequest's square, around once: 3 + 4 + 3 + 4 at scale 1000.
SolveResult square_result() {
    SolveResult r = kolvane_result();
    r.route_indices = {0, 1, 2, 3};
    r.cost_scaled = 14000;
    return r;
}

// The request names no solver_mode, and the job runs in kolvane mode.
TEST(SolveCommand, SuccessCarriesTheJobIdAndExitsZero) {
    std::string request(kRequest);
    request.replace(request.find("\"schema_version\":2"), 18, "\"schema_version\":1");
    Recorder recorder;
    const auto outcome = run_solve_command(seams_with(request, recorder, square_result()));
    EXPECT_EQ(outcome.exit_code, 0);
    const JsonValue doc = document(outcome);
    EXPECT_EQ(doc.find("status")->as_string(), "success");
    EXPECT_EQ(doc.find("job_id")->as_string(), "job");
    ASSERT_TRUE(recorder.job.has_value());
    EXPECT_TRUE(recorder.file_existed);
    recorder.expect_nothing_left();
    EXPECT_EQ(recorder.job->solver_mode, SolverMode::Kolvane);
}

// A solve that read another problem than the request's (its file swapped
// under it) must not be answered as a success: its route or cost is held to
// the request's own points.
TEST(SolveCommand, AnAnswerThatIsNotTheRequestsIsASearchFailure) {
    // The command checks the solve's answer against the request's own points: a route of the wrong
    // length, or a cost different from the route's recomputed cost, becomes search_failure (exit
    // 6) with no field. The temporary names are removed in these cases too.
    std::string request(kRequest);
    request.replace(request.find("\"schema_version\":2"), 18, "\"schema_version\":1");
    SolveResult other_cost = square_result();
    other_cost.cost_scaled = 322049826;
    SolveResult other_route = square_result();
    other_route.route_indices = {0, 1, 2};  // three points: another problem's tour
    struct Case {
        std::string_view name;
        SolveResult result;
        std::string_view message;
    };
    const Case cases[] = {
        {"cost", other_cost, "cost_scaled 322049826 differs from the request's route cost 14000"},
        {"route", other_route, "route has 3 entries for a 4-node request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const auto outcome = run_solve_command(seams_with(request, recorder, c.result));
        EXPECT_EQ(outcome.exit_code, 6);
        const JsonValue doc = document(outcome);
        EXPECT_EQ(doc.find("status")->as_string(), "error");
        EXPECT_EQ(doc.find("job_id")->as_string(), "job");
        EXPECT_EQ(doc.find("error")->find("code")->as_string(), "search_failure");
        EXPECT_EQ(doc.find("error")->find("message")->as_string(), c.message);
        EXPECT_EQ(doc.find("error")->find("field"), nullptr);
        EXPECT_TRUE(recorder.file_existed);
        recorder.expect_nothing_left();
    }
}

}  // namespace
}  // namespace quelmar
