// The value checks that the solve and resolve commands share, each turning a
// decoded request value into its typed form or the ProtocolError the command
// answers with: the schema version, the profile name, the candidate-set type,
// and the mapping of a settings failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_error.h"
#include "settings/effective_settings.h"
#include "settings/lkh_options.h"
#include "util/result.h"

namespace quelmar {

// 1, or "unsupported protocol schema {v}; expected 1" ("invalid_input", field
// "schema_version").
Result<void, ProtocolError> check_schema_version(uint32_t schema_version);

// parse_profile, or "unknown profile '{text}'; expected fast, balanced, or
// heavy" quoting the text as sent ("invalid_input", field "profile").
Result<Profile, ProtocolError> require_profile(std::string_view text);

// parse_candidate_set_type, or "unknown candidate-set type '{text}'; expected
// ALPHA, DELAUNAY, DELAUNAY PURE, POPMUSIC, or QUADRANT" ("invalid_input",
// field "candidate_set_type").
Result<CandidateSetType, ProtocolError> require_candidate_set_type(std::string_view text);

// "invalid_settings" with the SettingsError's message and field.
ProtocolError protocol_error_from_settings_error(const SettingsError& error);

// A bad "lkh" value of the request is invalid input, not invalid settings.
ProtocolError protocol_error_from_lkh_error(const SettingsError& error);

}  // namespace quelmar
