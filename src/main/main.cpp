#include "main/commands.h"
#include "protocol/protocol_error.h"
#include "util/os.h"
#include "util/process_edges.h"

int main(int argc, char** argv) {
    // Before anything is opened and before any thread starts.
    if (const auto set = quelmar::set_process_edges(); !set.has_value()) {
        // Nothing can be answered safely; whatever stands at 2 may still say why.
        (void)quelmar::write_all_fd(
            2, "unable to fill a closed standard descriptor: " + set.error().text() + "\n");
        return quelmar::kStdoutFailureExitCode;
    }
    quelmar::end_process(quelmar::run_main(argc, argv));
}
