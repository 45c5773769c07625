/*
 * Runs the "solve-json" command. run_solve_command reads, compacts and decodes the request, and
 * solve_decoded checks it step by step, writes the problem file, solves through the seams and
 * holds the route to the request before answering. Every failure passes through error_outcome; it
 * carries no job id before decoding and the job id as sent afterwards. SuccessResponse takes the
 * result over and serialises it, with the diagnostics written in the order of
 * diagnostics_table::kFields. handle_solve_json wires the default seams and does the single write.
 */
#include "main/solve_command.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "main/commands.h"
#include "main/request_checks.h"
#include "protocol/request_problem.h"
#include "settings/effective_settings.h"
#include "settings/request.h"
#include "util/os.h"

namespace quelmar {

namespace {

// Counted in bytes, not characters, so a multi-byte UTF-8 id reaches the limit sooner.
constexpr size_t kMaxJobIdBytes = 128;

}  // namespace

ProtocolError protocol_error_from_solve_error(const SolveError& error) {
    const TspError* tsp = error.tsp_error();
    // A SolveError that carries no TspError is a search failure, with its message and no field.
    if (tsp == nullptr) return ProtocolError::make(ErrorCode::SearchFailure, error.message());
    switch (tsp->kind()) {
        case TspErrorKind::UnsupportedProblem:
            return ProtocolError::make(ErrorCode::UnsupportedProblem, tsp->message(), "problem");
        case TspErrorKind::LkhBridge:
            return ProtocolError::make(ErrorCode::LkhFailure, tsp->message());
        case TspErrorKind::Io:
            return ProtocolError::make(ErrorCode::InitializationFailure, tsp->message());
        case TspErrorKind::DimensionTooSmall:
        case TspErrorKind::InvalidScale:
        case TspErrorKind::NonFiniteCoordinate:
        case TspErrorKind::CoordinateOutOfRange:
        case TspErrorKind::InvalidMatrix:
        case TspErrorKind::InvalidTour:
        case TspErrorKind::InvalidCandidateFile:
        case TspErrorKind::InvalidProblemFile:
            // These kinds fall out of the switch to the shared "invalid_input" return, all
            // pointing at field "problem".
            break;
    }
    return ProtocolError::make(ErrorCode::InvalidInput, tsp->message(), "problem");
}

SuccessResponse SuccessResponse::from_result(std::string job_id, SolveResult result) {
    SuccessResponse response;
    response.job_id = std::move(job_id);
    response.route_indices = std::move(result.route_indices);
    response.cost_scaled = result.cost_scaled;
    response.scale = result.scale;
    // Copied before effective_settings is moved out two lines below; the other order would read a
    // moved-from value.
    response.profile = result.effective_settings.profile;
    response.elapsed_seconds = result.elapsed_seconds;
    response.effective_settings = std::move(result.effective_settings);
    response.diagnostics = std::move(result.diagnostics);
    return response;
}

namespace {

template <class T>
void write_diagnostic(JsonWriter& w, std::string_view key, const T& value) {
    w.field(key, value);
}
// The counter and timing arrays ignore the table key: each entry becomes a field of the
// diagnostics object under its own key, so the array is flattened into the object.
template <size_t N>
void write_diagnostic(JsonWriter& w, std::string_view /*key*/,
                      const std::array<kolvane::StatsCounterOutput, N>& counters) {
    for (const auto& counter : counters) w.field(counter.key, counter.value);
}
template <size_t N>
void write_diagnostic(JsonWriter& w, std::string_view /*key*/,
                      const std::array<kolvane::StatsTimingOutput, N>& timings) {
    for (const auto& timing : timings) w.field(timing.key, timing.seconds);
}
// The attempts are written as an array under the key, one object per attempt in vector order;
// "error" is written only when the attempt has one.
void write_diagnostic(JsonWriter& w, std::string_view key,
                      const std::vector<SeedRaceReport>& attempts) {
    w.key(key).begin_array();
    for (const SeedRaceReport& attempt : attempts) {
        w.begin_object();
        w.field("candidate_set_type", attempt.candidate_set_type);
        w.field("status", attempt.status);
        w.field("cost", attempt.cost);
        w.field("selected", attempt.selected);
        w.field_if_present("error", attempt.error);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

void write_solve_diagnostics(JsonWriter& w, const SolveDiagnostics& d) {
    w.begin_object();
    // Expands once per entry of the kFields tuple, in tuple order, reading each member through its
    // member pointer. The member's type selects the write_diagnostic overload, and the key order
    // of the object is the table's order.
    std::apply(
        [&](const auto&... field) { (write_diagnostic(w, field.key, d.*(field.kMember)), ...); },
        diagnostics_table::kFields);
    w.end_object();
}

void SuccessResponse::serialize(JsonWriter& w) const {
    w.begin_object();
    w.field("schema_version", schema_version);
    w.field("status", status);
    w.field("job_id", job_id);
    w.key("route_indices").begin_array();
    // Written in the order the result holds, one JSON number per node.
    for (uint64_t node : route_indices) w.value(node);
    w.end_array();
    w.field("cost_scaled", cost_scaled);
    w.field("scale", scale);
    w.field("profile", profile);
    w.field("elapsed_seconds", elapsed_seconds);
    w.field("engine_version", engine_version);
    w.key("effective_settings");
    effective_settings.serialize(w);
    w.key("diagnostics");
    write_solve_diagnostics(w, diagnostics);
    w.end_object();
}

Result<std::string, std::string> SuccessResponse::to_json() const {
    JsonWriter w;
    serialize(w);
    return std::move(w).finish();
}

void SuccessResponse::write() const { write_document(to_json()); }

SolveCommandSeams default_solve_command_seams() {
    SolveCommandSeams seams;
    seams.read_input = [] { return read_request_text(); };
    seams.locate_executable = []() -> Result<std::filesystem::path, std::string> {
        auto path = current_executable_path();
        // Named, so that a hidden /proc shows as the cause.
        if (!path.has_value()) {
            // The path's name leads the OS text, so a hidden /proc shows as the cause in the
            // "unable to locate solver executable" answer.
            return make_unexpected(std::string(kSelfExecutable) + ": " + path.error().text());
        }
        return std::move(path).value();
    };
    seams.solve = [](const SolveJob& job) { return solve_tsp(job); };
    return seams;
}

namespace {

SolveCommandOutcome error_outcome(const ProtocolError& error, std::optional<std::string> job_id) {
    return SolveCommandOutcome{ErrorResponse::from_error(error, std::move(job_id)).to_json(),
                               error.exit_code};
}

// Steps 5 to 15: everything after the request decoded; every answer carries
// the job id as sent.
SolveCommandOutcome solve_decoded(SolveRequest request, const SolveCommandSeams& seams) {
    const std::string& job_id = request.job_id;
    // Holds job_id by reference; request.job_id is moved only after the last possible failure, so
    // every fail sees it intact.
    auto fail = [&](const ProtocolError& error) { return error_outcome(error, job_id); };

    // Located before any request value is checked, so a missing executable is the answer even for
    // a request with other faults.
    auto executable = seams.locate_executable();
    if (!executable.has_value()) {
        return fail(
            ProtocolError::make(ErrorCode::InitializationFailure,
                                "unable to locate solver executable: " + executable.error()));
    }
    if (auto schema = check_schema_version(request.schema_version); !schema.has_value()) {
        return fail(schema.error());
    }
    // An empty id or one of 129 bytes or more fails here, before the control-character check.
    if (job_id.empty() || job_id.size() > kMaxJobIdBytes) {
        return fail(ProtocolError::invalid_input(
            "must contain 1 to " + std::to_string(kMaxJobIdBytes) + " bytes", "job_id"));
    }
    if (has_control_character(job_id)) {
        return fail(ProtocolError::invalid_input("must not contain control characters", "job_id"));
    }
    auto profile = require_profile(request.profile);
    if (!profile.has_value()) return fail(profile.error());
    // Resolved without a processor count, unlike "resolve-settings-json".
    auto settings = resolve_settings(*profile, request.overrides, request.runtime);
    if (!settings.has_value()) return fail(protocol_error_from_settings_error(settings.error()));
    auto type = require_candidate_set_type(request.candidate_set_type);
    if (!type.has_value()) return fail(type.error());
    // The LKH options take their seed from the request's runtime settings, so they depend on a
    // resolved request.
    auto options = build_lkh_options(request.lkh, *type, request.runtime.seed);
    if (!options.has_value()) return fail(protocol_error_from_lkh_error(options.error()));
    // The file is written after every request check, so no earlier failure leaves a file behind.
    auto problem_file = write_request_problem(request.problem);
    if (!problem_file.has_value()) return fail(problem_file.error());

    SolveJob job;
    job.settings = std::move(settings).value();
    job.lkh_options = std::move(options).value();
    // job.problem points into problem_file, which must outlive seams.solve; this is why drop
    // follows the solve.
    job.problem = &problem_file->held();
    job.executable_path = std::move(executable).value();
    job.solver_mode = request.solver_mode;
    job.hybrid_seed_runs = DEFAULT_HYBRID_SEED_RUNS;
    auto solved = seams.solve(job);
    // The request's file is gone before any answer is written.
    problem_file->drop();

    // A failed solve is mapped by its error kind through protocol_error_from_solve_error, after
    // the file is gone.
    if (!solved.has_value()) return fail(protocol_error_from_solve_error(solved.error()));
    // What the solve read may not be what the request holds: the answer is
    // held to the request's own values before it is called a success.
    if (auto held = check_route_against_request(request.problem, solved->route_indices,
                                                solved->cost_scaled);
        !held.has_value()) {
        // The check's own error is the answer, with the job id as sent.
        return fail(held.error());
    }
    const SuccessResponse response =
        SuccessResponse::from_result(std::move(request.job_id), std::move(solved).value());
    // Exit code 0; the document is returned unwritten.
    return SolveCommandOutcome{response.to_json(), 0};
}

}  // namespace

SolveCommandOutcome run_solve_command(const SolveCommandSeams& seams) {
    auto text = seams.read_input();
    // No job id is known before decoding, so these early errors carry none.
    if (!text.has_value()) return error_outcome(text.error(), std::nullopt);
    auto compact = canonical_request_text(*text, "solve request must be a JSON object");
    // Each text is released as soon as the next form exists: a large request
    // is held about once at any time.
    std::string().swap(*text);
    // The raw text is released before the failure is tested, so on either path only the compact
    // form remains.
    if (!compact.has_value()) return error_outcome(compact.error(), std::nullopt);
    auto request = decode_canonical_request(*compact, SolveRequest::deserialize);
    std::string().swap(*compact);
    // The compact text is already released, so the decoded request is the only copy held from here
    // on.
    if (!request.has_value()) return error_outcome(request.error(), std::nullopt);
    return solve_decoded(std::move(request).value(), seams);
}

int32_t handle_solve_json() {
    // The default seams read standard input, locate the executable and call solve_tsp.
    SolveCommandOutcome outcome = run_solve_command(default_solve_command_seams());
    // A termination signal taken first wins: write_document then writes
    // nothing (claim_answer). A signal to the whole process group can also
    // end a worker first, and the failure it causes get here: the signal has
    // been taken by then, or is pending (it reached this process before the
    // worker died) and is taken before main decides its end.
    write_document(outcome.document);
    return outcome.exit_code;
}

}  // namespace quelmar
