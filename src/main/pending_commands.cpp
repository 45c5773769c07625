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

}  // namespace quelmar
