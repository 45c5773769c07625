// Stand-in bodies for commands whose real handlers live in their own files; each
// handler's owner deletes its function from here when the real one lands.
#include "main/commands.h"
#include "protocol/protocol_error.h"

namespace quelmar {

namespace {
int32_t not_available() {
    return write_error_document(ProtocolError::make(ErrorCode::InitializationFailure,
                                                    "command not available in this build"));
}
}  // namespace

int32_t handle_solve_json() { return not_available(); }

int32_t handle_self_check() {
    JsonWriter w;
    w.begin_object()
        .field("schema_version", PROTOCOL_SCHEMA_VERSION)
        .field("status", "success")
        .field("engine_version", ENGINE_VERSION)
        .field("settings_schema_version", SETTINGS_SCHEMA_VERSION)
        .field("lkh_version", LKH_VERSION)
        .end_object();
    write_document(std::move(w));
    return 0;
}

int32_t handle_settings_json() { return not_available(); }

int32_t handle_resolve_settings_json() { return not_available(); }

Result<void, std::string> run_lkh_worker(const std::vector<std::string>&) {
    return make_unexpected(std::string("LKH worker mode is not available in this build"));
}

}  // namespace quelmar
