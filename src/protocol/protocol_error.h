// The protocol's failure record, its error codes and exit codes, the error document,
// the shared steps that read a JSON request from standard input, and the document
// writer that puts exactly one line on standard output.
//
// Every JSON-answering command ends in exactly one document: built whole in memory
// (JsonWriter), then written by write_document as one write of text + "\n".
// Building a ProtocolError or an ErrorResponse never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.h"
#include "util/result.h"

namespace quelmar {

// Constants shared by all documents.
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";
inline constexpr uint32_t PROTOCOL_SCHEMA_VERSION = 1;
inline constexpr std::string_view LKH_VERSION = "3.0.10";

// Exit code when standard output cannot be written (no protocol code uses 1).
inline constexpr int32_t kStdoutFailureExitCode = 1;

enum class ErrorCode {
    InvalidJson,            // "invalid_json", exit 2
    InvalidInput,           // "invalid_input", exit 2
    InvalidSettings,        // "invalid_settings", exit 2
    UnsupportedProblem,     // "unsupported_problem", exit 3
    InitializationFailure,  // "initialization_failure", exit 4
    LkhFailure,             // "lkh_failure", exit 5
    SearchFailure,          // "search_failure", exit 6
};

[[nodiscard]] std::string_view error_code_text(ErrorCode code);
[[nodiscard]] int32_t error_code_exit_code(ErrorCode code);

// The failure record of every protocol step.
struct ProtocolError {
    std::string message;               // formatted where the failure arose
    std::optional<std::string> field;  // dotted request path ("job_id", "problem.costs[0][1]")
    ErrorCode code = ErrorCode::InvalidJson;
    int32_t exit_code = 2;  // always error_code_exit_code(code) when built by make()

    // The record with the exit code of `code`.
    [[nodiscard]] static ProtocolError make(ErrorCode code, std::string message,
                                            std::optional<std::string> field = std::nullopt);
    [[nodiscard]] static ProtocolError invalid_json(std::string message) {
        return make(ErrorCode::InvalidJson, std::move(message));
    }
    [[nodiscard]] static ProtocolError invalid_input(std::string message, std::string field) {
        return make(ErrorCode::InvalidInput, std::move(message), std::move(field));
    }
};

// {"code":...,"message":...,"field":...} ("field" omitted when absent).
struct ErrorDetail {
    ErrorCode code = ErrorCode::InvalidJson;
    std::string message;
    std::optional<std::string> field;
};

// The error document: {"schema_version":1,"status":"error","job_id":...,"error":{...}}
// ("job_id" omitted when not known).
struct ErrorResponse {
    uint32_t schema_version = PROTOCOL_SCHEMA_VERSION;
    std::string status = "error";
    std::optional<std::string> job_id;
    ErrorDetail error;

    // Copies message, field and code; takes the job id over. The exit code stays with
    // the caller's ProtocolError.
    [[nodiscard]] static ErrorResponse from_error(const ProtocolError& error,
                                                  std::optional<std::string> job_id);
    // Writes the document's members into an open writer position (as one value).
    void serialize(JsonWriter& w) const;
    // The compact document text, or the writer's failure text.
    [[nodiscard]] Result<std::string, std::string> to_json() const;
    // Writes the document by write_document.
    void write() const;
};

// Writes the error document of `error` (with the job id when known) and returns the
// error's exit code: the usual last line of a failing handler.
int32_t write_error_document(const ProtocolError& error,
                             std::optional<std::string> job_id = std::nullopt);

// ---- the document writer ---------------------------------------------------------

// Writes one serialised document: on success text + "\n" in one write to the document
// output, at once; on a serialisation failure nothing goes to standard output and
// standard error gets "unable to serialize protocol response: {error}\n". A failed
// write to standard output puts "failed printing to stdout: {os error text}\n" on
// standard error and marks the process (stdout_write_failed); main then ends with
// kStdoutFailureExitCode. Main thread only.
void write_document(const Result<std::string, std::string>& serialised);
// The same for a finished writer.
void write_document(JsonWriter&& writer);
// Writes a plain line ("0.1.0\n" of --version) with the same failure handling.
void write_stdout_line(std::string_view text);
[[nodiscard]] bool stdout_write_failed();

// The descriptor documents go to: 1 by default. A command that lets C code run which
// might print (LKH) can dup fd 1 for the documents and point fd 1 elsewhere.
void set_document_output_fd(int fd);
[[nodiscard]] int document_output_fd();

// ---- the shared request steps ----------------------------------------------------

// All of standard input as UTF-8 text. Fails ("invalid_json", no field) with
// "unable to read stdin: {os error text}" or
// "unable to read stdin: stream did not contain valid UTF-8". A closed standard input
// reads as empty.
[[nodiscard]] Result<std::string, ProtocolError> read_request_text();
// The same over any descriptor (tests).
[[nodiscard]] Result<std::string, ProtocolError> read_request_text_from(int fd);

// The text as a generic JSON value; the reader's message on failure ("invalid_json").
[[nodiscard]] Result<JsonValue, ProtocolError> parse_request_value(std::string_view text);

// Fails with `message` ("invalid_json") unless the value is an object, e.g.
// require_object(v, "solve request must be a JSON object").
[[nodiscard]] Result<void, ProtocolError> require_object(const JsonValue& value,
                                                         std::string_view message);

// The value written back as compact text with keys in ascending byte order: the text
// that typed decoding runs on.
[[nodiscard]] Result<std::string, ProtocolError> compact_request_text(const JsonValue& value);

// The request text as the compact text with keys in ascending byte order that
// typed decoding runs on: exactly compact_request_text(parse_request_value(text))
// with the same failures, and `not_object` ("invalid_json") when the value is
// not an object, but written straight from the text, so that no generic value
// of a large request is ever built.
[[nodiscard]] Result<std::string, ProtocolError> canonical_request_text(
    std::string_view text, std::string_view not_object);

// Decodes canonical request text with
// `deserialize(std::string_view compact) -> Result<T, JsonError>`; a decoding
// failure becomes "invalid_json" with the decoder's message.
template <class F>
[[nodiscard]] auto decode_canonical_request(std::string_view compact, F&& deserialize)
    -> Result<typename std::invoke_result_t<F, std::string_view>::value_type, ProtocolError> {
    auto decoded = std::forward<F>(deserialize)(compact);
    if (!decoded.has_value()) {
        return make_unexpected(ProtocolError::invalid_json(decoded.error().message()));
    }
    return std::move(decoded).value();
}

// Writes the object back as compact sorted text and decodes it with
// `deserialize(std::string_view compact) -> Result<T, JsonError>`; a decoding failure
// becomes "invalid_json" with the decoder's message (position on line 1 of the
// compact text).
template <class F>
[[nodiscard]] auto decode_request(const JsonValue& object, F&& deserialize)
    -> Result<typename std::invoke_result_t<F, std::string_view>::value_type, ProtocolError> {
    TRY_ASSIGN(const std::string compact, compact_request_text(object));
    auto decoded = std::forward<F>(deserialize)(std::string_view(compact));
    if (!decoded.has_value()) {
        return make_unexpected(ProtocolError::invalid_json(decoded.error().message()));
    }
    return std::move(decoded).value();
}

}  // namespace quelmar
