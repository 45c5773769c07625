// The solve request path up to the solve: UTF-8 check, JSON reader, typed
// decoding, and every check of a decoded request (settings, LKH values, the
// problem's TSPLIB text), plus the settings-resolution request. Nothing is
// written to disk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/request_checks.h"
#include "protocol/protocol_error.h"
#include "protocol/request_problem.h"
#include "settings/effective_settings.h"
#include "settings/lkh_options.h"
#include "settings/request.h"
#include "util/text.h"

using namespace quelmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!validate_utf8(text)) return 0;
    auto value = parse_request_value(text);
    if (!value.has_value() || !require_object(*value, "not an object").has_value()) return 0;

    if (auto settings = decode_request(*value, SettingsResolveRequest::deserialize);
        settings.has_value()) {
        if (auto profile = require_profile(settings->profile); profile.has_value()) {
            (void)resolve_settings(*profile, settings->overrides, settings->runtime, 4);
        }
    }

    auto request = decode_request(*value, SolveRequest::deserialize);
    if (!request.has_value()) return 0;
    (void)check_schema_version(request->schema_version);
    (void)has_control_character(request->job_id);
    auto profile = require_profile(request->profile);
    if (profile.has_value()) {
        (void)resolve_settings(*profile, request->overrides, request->runtime, 4);
    }
    if (auto type = require_candidate_set_type(request->candidate_set_type); type.has_value()) {
        (void)build_lkh_options(request->lkh, *type, request->runtime.seed);
    }
    (void)request_problem_text(request->problem);
    return 0;
}
