/*
 * Maps error codes to their protocol text and process exit codes, and builds and serialises the
 * JSON error document. It also writes each document as one line to a configurable output
 * descriptor and holds the shared steps that turn request input into JSON. Errors are wrapped into
 * a ProtocolError, turned into an ErrorResponse and written through write_document. That path goes
 * through write_stdout_line, which is gated by claim_answer and records the first failed write in
 * a flag that is never cleared here. The request steps report every read, UTF-8 and parse failure
 * as invalid_json.
 */
#include "protocol/protocol_error.h"

#include <unistd.h>

#include "util/fatal.h"
#include "util/json_decoder.h"
#include "util/os.h"
#include "util/process_edges.h"
#include "util/text.h"

namespace quelmar {

std::string_view error_code_text(ErrorCode code) {
    // Every enumerator has a case and there is no default, so fatal after the switch is reached
    // only for a value outside the enum.
    switch (code) {
        case ErrorCode::InvalidJson:
            return "invalid_json";
        case ErrorCode::InvalidInput:
            return "invalid_input";
        case ErrorCode::InvalidSettings:
            return "invalid_settings";
        case ErrorCode::UnsupportedProblem:
            return "unsupported_problem";
        case ErrorCode::InitializationFailure:
            return "initialization_failure";
        case ErrorCode::LkhFailure:
            return "lkh_failure";
        case ErrorCode::SearchFailure:
            return "search_failure";
    }
    fatal("unknown ErrorCode");
}

int32_t error_code_exit_code(ErrorCode code) {
    // The three input-side codes share exit code 2; the other codes get 3 to 6 in order.
    switch (code) {
        case ErrorCode::InvalidJson:
        case ErrorCode::InvalidInput:
        case ErrorCode::InvalidSettings:
            return 2;
        case ErrorCode::UnsupportedProblem:
            return 3;
        case ErrorCode::InitializationFailure:
            return 4;
        case ErrorCode::LkhFailure:
            return 5;
        case ErrorCode::SearchFailure:
            return 6;
    }
    fatal("unknown ErrorCode");
}

ProtocolError ProtocolError::make(ErrorCode code, std::string message,
                                  std::optional<std::string> field) {
    // The exit code is derived from the code here, so a ProtocolError made this way always carries
    // the exit status matching its code.
    return ProtocolError{std::move(message), std::move(field), code, error_code_exit_code(code)};
}

ErrorResponse ErrorResponse::from_error(const ProtocolError& error,
                                        std::optional<std::string> job_id) {
    ErrorResponse response;
    response.job_id = std::move(job_id);
    response.error = ErrorDetail{error.code, error.message, error.field};
    return response;
}

void ErrorResponse::serialize(JsonWriter& w) const {
    // Keys are written in a fixed order: schema_version, status, job_id, then an error object
    // holding code, message and field. job_id and field go through field_if_present.
    w.begin_object();
    w.field("schema_version", schema_version);
    w.field("status", status);
    w.field_if_present("job_id", job_id);
    w.key("error").begin_object();
    w.field("code", error_code_text(error.code));
    w.field("message", error.message);
    w.field_if_present("field", error.field);
    w.end_object();
    w.end_object();
}

Result<std::string, std::string> ErrorResponse::to_json() const {
    JsonWriter w;
    serialize(w);
    return std::move(w).finish();
}

void ErrorResponse::write() const { write_document(to_json()); }

int32_t write_error_document(const ProtocolError& error, std::optional<std::string> job_id) {
    ErrorResponse::from_error(error, std::move(job_id)).write();
    // Returns the error's exit code, so a caller can write the document and hand back its exit
    // status in one step.
    return error.exit_code;
}

// ---- the document writer ---------------------------------------------------------

namespace {

// Documents go to descriptor 1 until set_document_output_fd redirects them.
int g_document_fd = 1;
bool g_stdout_failed = false;

void write_stderr(std::string_view text) {
    // Nothing more can be done when standard error fails too.
    (void)write_all_fd(2, text);
}

}  // namespace

void set_document_output_fd(int fd) { g_document_fd = fd; }
int document_output_fd() { return g_document_fd; }
bool stdout_write_failed() { return g_stdout_failed; }

void write_stdout_line(std::string_view text) {
    // Nothing once a termination signal was taken: the process ends by it.
    if (!claim_answer()) return;
    // The newline is appended so each document occupies exactly one line of output.
    std::string line(text);
    line.push_back('\n');
    const auto written = write_all_fd(g_document_fd, line);
    if (!written.has_value()) {
        // The flag stays set after one failure, and stdout_write_failed reports it afterwards.
        g_stdout_failed = true;
        write_stderr("failed printing to stdout: " + written.error().text() + "\n");
    }
}

void write_document(const Result<std::string, std::string>& serialised) {
    if (!serialised.has_value()) {
        // A serialisation failure goes only to standard error. Nothing reaches the document
        // descriptor, and the stdout failure flag is left unchanged.
        write_stderr("unable to serialize protocol response: " + serialised.error() + "\n");
        return;
    }
    write_stdout_line(serialised.value());
}

void write_document(JsonWriter&& writer) { write_document(std::move(writer).finish()); }

// ---- the shared request steps ----------------------------------------------------

Result<std::string, ProtocolError> read_request_text_from(int fd) {
    auto text = read_fd_to_end(fd);
    if (!text.has_value()) {
        return make_unexpected(
            ProtocolError::invalid_json("unable to read stdin: " + text.error().text()));
    }
    // Bytes that are not valid UTF-8 are rejected before any JSON parsing is attempted.
    if (!validate_utf8(*text)) {
        return make_unexpected(ProtocolError::invalid_json(
            "unable to read stdin: stream did not contain valid UTF-8"));
    }
    return std::move(text).value();
}

// Reads the request from descriptor 0 until end of input.
Result<std::string, ProtocolError> read_request_text() { return read_request_text_from(0); }

Result<JsonValue, ProtocolError> parse_request_value(std::string_view text) {
    auto value = parse_json(text);
    if (!value.has_value()) {
        return make_unexpected(ProtocolError::invalid_json(value.error().message()));
    }
    return std::move(value).value();
}

Result<void, ProtocolError> require_object(const JsonValue& value, std::string_view message) {
    if (!value.is_object())
        return make_unexpected(ProtocolError::invalid_json(std::string(message)));
    return {};
}

Result<std::string, ProtocolError> compact_request_text(const JsonValue& value) {
    auto text = write_json_compact(value);
    if (!text.has_value()) return make_unexpected(ProtocolError::invalid_json(text.error()));
    return std::move(text).value();
}

Result<std::string, ProtocolError> canonical_request_text(std::string_view text,
                                                          std::string_view not_object) {
    JsonDecoder d(text);
    std::string out;
    out.reserve(text.size() + 16);
    auto written = d.write_canonical(out);
    // finish runs only when write_canonical succeeded, so the first error of the two is the one
    // reported.
    if (written.has_value()) written = d.finish();
    if (!written.has_value()) {
        return make_unexpected(ProtocolError::invalid_json(written.error().message()));
    }
    // The canonical text must start with '{' to count as an object; empty output is rejected with
    // the same message.
    if (out.empty() || out.front() != '{') {
        return make_unexpected(ProtocolError::invalid_json(std::string(not_object)));
    }
    return out;
}

}  // namespace quelmar
