/*
 * Builds the documents of "settings-json", "resolve-settings-json" and "--self-check" from request
 * text, without touching the process. Each response function validates first and turns any failure
 * into an error document with no job id, paired with that error's exit code. A success starts with
 * the four head keys of begin_success and adds one body key. The handle_ functions bind the
 * processor count, read standard input through run_settings_command and write the one document.
 */
#include "main/settings_commands.h"

#include <utility>

#include "main/commands.h"
#include "main/request_checks.h"
#include "protocol/protocol_error.h"
#include "settings/request.h"
#include "settings/settings_report.h"
#include "util/json.h"
#include "util/text.h"

namespace quelmar {
namespace {

// Shared by both request kinds, so an array or scalar request gets the same message from either
// command.
constexpr std::string_view kNotAnObject = "settings request must be a JSON object";

CommandResponse error_response(const ProtocolError& error) {
    // The exit code travels with the document, so the handler returns whatever the error defines
    // rather than a fixed code.
    return CommandResponse{ErrorResponse::from_error(error, std::nullopt).to_json(),
                           error.exit_code};
}

// The four head keys every successful settings document starts with.
void begin_success(JsonWriter& w) {
    // Left open: each caller adds its own body key and closes the object itself with end_object.
    w.begin_object();
    w.field("schema_version", PROTOCOL_SCHEMA_VERSION);
    w.field("status", "success");
    w.field("engine_version", ENGINE_VERSION);
    w.field("settings_schema_version", SETTINGS_SCHEMA_VERSION);
}

Result<SettingsCatalogue, ProtocolError> checked_request_catalogue(std::string_view input,
                                                                   uint64_t processors) {
    // Only JSON white space may surround a document, but a request of nothing
    // but (Unicode) white space counts as empty.
    if (!trim(input).empty()) {
        TRY_ASSIGN(const JsonValue value, parse_request_value(input));
        TRY(require_object(value, kNotAnObject));
        // Any key at all is refused. Only {}, an empty text or an all-white-space text reach the
        // catalogue.
        if (!value.as_object().empty()) {
            return make_unexpected(
                ProtocolError::invalid_json("settings request contains unknown fields"));
        }
    }
    // Built only after the request passed, so a malformed request is reported even when building
    // the catalogue would also fail.
    auto catalogue = settings_catalogue(processors);
    if (!catalogue.has_value()) {
        return make_unexpected(protocol_error_from_settings_error(catalogue.error()));
    }
    return std::move(catalogue).value();
}

Result<EffectiveSettings, ProtocolError> checked_resolution(std::string_view input,
                                                            uint64_t processors) {
    // Compacted first so the decoder sees one canonical form. Then the schema version, the profile
    // and the resolution run in that order, and the first failure is the answer.
    TRY_ASSIGN(const std::string compact, canonical_request_text(input, kNotAnObject));
    TRY_ASSIGN(const SettingsResolveRequest request,
               decode_canonical_request(compact, &SettingsResolveRequest::deserialize));
    TRY(check_schema_version(request.schema_version));
    TRY_ASSIGN(const Profile profile, require_profile(request.profile));
    // Resolution uses the processor count handed in, not one queried here, so a test can fix it.
    auto settings = resolve_settings(profile, request.overrides, request.runtime, processors);
    if (!settings.has_value()) {
        return make_unexpected(protocol_error_from_settings_error(settings.error()));
    }
    return std::move(settings).value();
}

// Reads standard input and answers with `respond`, writing one document.
template <class Respond>
int32_t run_settings_command(Respond&& respond) {
    auto input = read_request_text();
    // A read failure answers with its own error document and never calls respond.
    if (!input.has_value()) return write_error_document(input.error());
    CommandResponse response = std::forward<Respond>(respond)(*input);
    // Written on success and on error alike; the code returned is the response's own, 0 for
    // success.
    write_document(response.document);
    return response.exit_code;
}

}  // namespace

CommandResponse settings_json_response(std::string_view input, uint64_t available_processors) {
    auto catalogue = checked_request_catalogue(input, available_processors);
    if (!catalogue.has_value()) return error_response(catalogue.error());
    JsonWriter w;
    begin_success(w);
    w.key("capabilities");
    catalogue->serialize(w);
    w.end_object();
    return CommandResponse{std::move(w).finish(), 0};
}

CommandResponse resolve_settings_json_response(std::string_view input,
                                               uint64_t available_processors) {
    auto settings = checked_resolution(input, available_processors);
    if (!settings.has_value()) return error_response(settings.error());
    JsonWriter w;
    begin_success(w);
    w.key("effective_settings");
    SettingsReport::from_settings(*settings).serialize(w);
    w.end_object();
    return CommandResponse{std::move(w).finish(), 0};
}

CommandResponse self_check_response(const Result<SettingsCatalogue, SettingsError>& catalogue) {
    if (!catalogue.has_value()) {
        return error_response(protocol_error_from_settings_error(catalogue.error()));
    }
    JsonWriter w;
    begin_success(w);
    w.field("lkh_version", LKH_VERSION);
    w.end_object();
    return CommandResponse{std::move(w).finish(), 0};
}

int32_t handle_settings_json() {
    return run_settings_command([](std::string_view input) {
        return settings_json_response(input, settings_available_processors());
    });
}

int32_t handle_resolve_settings_json() {
    return run_settings_command([](std::string_view input) {
        return resolve_settings_json_response(input, settings_available_processors());
    });
}

// Standard input is not read: building the catalogue is the whole check.
int32_t handle_self_check() {
    // Calls settings_catalogue with no count, unlike "settings-json". A build failure is answered
    // as "invalid_settings".
    const CommandResponse response = self_check_response(settings_catalogue());
    write_document(response.document);
    return response.exit_code;
}

}  // namespace quelmar
