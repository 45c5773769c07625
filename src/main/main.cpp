#include "main/commands.h"
#include "protocol/protocol_error.h"
#include "util/os.h"
#include "util/process_cleanup.h"

int main(int argc, char** argv) {
    // Before anything is opened: a file, pipe or directory of ours at a
    // standard number would be read as the request or written as the answer.
    if (const auto filled = quelmar::fill_standard_descriptors(); !filled.has_value()) {
        // Nothing can be answered safely; whatever stands at 2 may still say why.
        (void)quelmar::write_all_fd(
            2, "unable to fill a closed standard descriptor: " + filled.error().text() + "\n");
        return quelmar::kStdoutFailureExitCode;
    }
    quelmar::set_signal_edges();
    return quelmar::run_main(argc, argv);
}
