// The "solve-json" command and its answer.
//
// handle_solve_json reads one solve request, checks it in a fixed order that
// stops at the first failure (the order is part of the protocol: a request with
// several faults is answered with the first one only), writes the problem as a
// temporary TSPLIB file, runs solve_tsp and writes exactly one document. The
// temporary file is deleted before the document is written, on every path. A
// solve's route and cost are checked against the request's own problem before
// success is answered: a mismatch is a "search_failure".
//
// The success document (SuccessResponse) carries the route, its cost, the
// effective settings and the diagnostics; a failed solve is mapped to its
// ProtocolError by the SolveError variant alone, never by the message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "protocol/protocol_error.h"
#include "solver/solve_tsp.h"
#include "util/json.h"
#include "util/result.h"
#include "util/text.h"

namespace quelmar {

// Search -> "search_failure" (6, no field); UnsupportedProblem ->
// "unsupported_problem" (3, field "problem"); LkhBridge -> "lkh_failure" (5);
// Io -> "initialization_failure" (4); every other TspError -> "invalid_input"
// (2, field "problem"). The message is the error's display text.
[[nodiscard]] ProtocolError protocol_error_from_solve_error(const SolveError& error);

// The success document of "solve-json".
struct SuccessResponse {
    uint32_t schema_version = PROTOCOL_SCHEMA_VERSION;
    std::string status = "success";
    std::string job_id;
    std::vector<uint64_t> route_indices;
    int64_t cost_scaled = 0;
    int64_t scale = 1;
    std::string profile;
    double elapsed_seconds = 0.0;  // s
    std::string engine_version = std::string(ENGINE_VERSION);
    SettingsReport effective_settings;
    SolveDiagnostics diagnostics;

    // Takes the job id and the result over; the profile is copied out of the
    // effective settings.
    [[nodiscard]] static SuccessResponse from_result(std::string job_id, SolveResult result);
    // Writes the document as one JSON value into an open writer position.
    void serialize(JsonWriter& w) const;
    // The compact document text, or the writer's failure text.
    [[nodiscard]] Result<std::string, std::string> to_json() const;
    // Writes the document by write_document.
    void write() const;
};

// Writes one "diagnostics" object (keys in their fixed order).
void write_solve_diagnostics(JsonWriter& w, const SolveDiagnostics& diagnostics);

// The parts of the command that tests replace: where the request comes from,
// how the executable is found and what solves the job.
struct SolveCommandSeams {
    std::function<Result<std::string, ProtocolError>()> read_input;
    std::function<Result<std::filesystem::path, std::string>()> locate_executable;
    std::function<Result<SolveResult, SolveError>(const SolveJob&)> solve;
};

// Standard input, /proc/self/exe and solve_tsp.
[[nodiscard]] SolveCommandSeams default_solve_command_seams();

// One answered request: the serialised document (not yet written) and the exit
// code. The temporary problem file is already gone.
struct SolveCommandOutcome {
    Result<std::string, std::string> document;
    int32_t exit_code = 0;
};

// Runs every step of the command but the final write.
[[nodiscard]] SolveCommandOutcome run_solve_command(const SolveCommandSeams& seams);

}  // namespace quelmar
