#include <string>
#include <vector>

#include "main/commands.h"
#include "protocol/protocol_error.h"
#include "util/os.h"
#include "util/process_edges.h"

namespace quelmar {

std::optional<CliCommand> parse_cli_command(std::string_view word) {
    if (word == "--version") return CliCommand::Version;
    if (word == "solve-json") return CliCommand::SolveJson;
    if (word == "--self-check") return CliCommand::SelfCheck;
    if (word == "settings-json") return CliCommand::SettingsJson;
    if (word == "resolve-settings-json") return CliCommand::ResolveSettingsJson;
    if (word == "--lkh-worker") return CliCommand::LkhWorker;
    return std::nullopt;
}

namespace {

int32_t run_command(CliCommand command, int argc, char** argv) {
    switch (command) {
        case CliCommand::Version:
            write_stdout_line(ENGINE_VERSION);
            return 0;
        case CliCommand::SolveJson:
            return handle_solve_json();
        case CliCommand::SelfCheck:
            return handle_self_check();
        case CliCommand::SettingsJson:
            return handle_settings_json();
        case CliCommand::ResolveSettingsJson:
            return handle_resolve_settings_json();
        case CliCommand::LkhWorker: {
            // Started as /proc/self/exe, a worker would show as "exe" in ps
            // and to pgrep: it takes the name its parent gave it.
            name_this_process(argv[0]);
            const std::vector<std::string> args(argv + 2, argv + argc);
            const auto outcome = run_lkh_worker(args);
            if (outcome.has_value()) return 0;
            (void)write_all_fd(2, "LKH worker error: " + outcome.error() + "\n");
            return 2;
        }
    }
    return 2;
}

// The commands that make files or start processes: they run only with the
// clean-up watching for termination signals.
bool makes_things(CliCommand command) {
    return command == CliCommand::SolveJson || command == CliCommand::LkhWorker;
}

// A command that cannot have its clean-up fails as its own failures do.
int32_t refuse_unwatched(CliCommand command, const OsError& error) {
    const std::string why = "unable to watch for termination signals: " + error.text();
    if (command == CliCommand::LkhWorker) {
        (void)write_all_fd(2, "LKH worker error: " + why + "\n");
        return 2;
    }
    return write_error_document(ProtocolError::make(ErrorCode::InitializationFailure, why));
}

}  // namespace

int run_main(int argc, char** argv) {
    const std::optional<CliCommand> command = argc >= 2 ? parse_cli_command(argv[1]) : std::nullopt;
    if (!command) {
        (void)write_all_fd(2, "unsupported command\n");
        return 2;
    }
    Result<void, OsError> watched;
    if (makes_things(*command)) watched = watch_termination_signals();
    const int32_t code = watched.has_value() ? run_command(*command, argc, argv)
                                             : refuse_unwatched(*command, watched.error());
    return stdout_write_failed() ? kStdoutFailureExitCode : code;
}

}  // namespace quelmar
