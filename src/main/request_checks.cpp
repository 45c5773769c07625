/*
 * Turns decoded request values into typed values or the ProtocolError that the solve and resolve
 * commands answer with. Each check carries the name of the field it points at, and each is
 * independent, so the caller fixes their order.
 */
#include "main/request_checks.h"

#include <string>

namespace quelmar {

Result<void, ProtocolError> check_schema_version(uint32_t schema_version) {
    // Exact equality only: an older or a newer version is refused alike. With
    // PROTOCOL_SCHEMA_VERSION at 1, a request of 2 gets "unsupported protocol schema 2; expected
    // 1".
    if (schema_version == PROTOCOL_SCHEMA_VERSION) return {};
    return make_unexpected(ProtocolError::invalid_input(
        "unsupported protocol schema " + std::to_string(schema_version) + "; expected " +
            std::to_string(PROTOCOL_SCHEMA_VERSION),
        "schema_version"));
}

Result<Profile, ProtocolError> require_profile(std::string_view text) {
    // The rejected text is quoted unchanged, so a case or spacing difference shows as sent.
    if (auto profile = parse_profile(text)) return *profile;
    return make_unexpected(ProtocolError::invalid_input(
        "unknown profile '" + std::string(text) + "'; expected fast, balanced, or heavy",
        "profile"));
}

Result<CandidateSetType, ProtocolError> require_candidate_set_type(std::string_view text) {
    if (auto type = parse_candidate_set_type(text)) return *type;
    return make_unexpected(ProtocolError::invalid_input(
        "unknown candidate-set type '" + std::string(text) +
            "'; expected ALPHA, DELAUNAY, DELAUNAY PURE, POPMUSIC, or QUADRANT",
        "candidate_set_type"));
}

ProtocolError protocol_error_from_settings_error(const SettingsError& error) {
    return ProtocolError::make(ErrorCode::InvalidSettings, error.message, error.field);
}

// Same message and field as the settings mapping, but coded "invalid_input" rather than
// "invalid_settings".
ProtocolError protocol_error_from_lkh_error(const SettingsError& error) {
    return ProtocolError::invalid_input(error.message, error.field);
}

}  // namespace quelmar
