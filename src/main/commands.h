// The program's entry point and its six commands. The first argument is matched
// byte for byte against the command words; further arguments are ignored except by
// the worker mode. Each JSON command writes exactly one document (protocol/
// protocol_error.h: write_document) and returns its exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quelmar {

enum class CliCommand {
    Version,              // "--version"
    SolveJson,            // "solve-json"
    SelfCheck,            // "--self-check"
    SettingsJson,         // "settings-json"
    ResolveSettingsJson,  // "resolve-settings-json"
    LkhWorker,            // "--lkh-worker"
};

// The command of a whole word, exactly (case-sensitive, no blanks); nullopt otherwise.
[[nodiscard]] std::optional<CliCommand> parse_cli_command(std::string_view word);

// Dispatch: runs the command of argv[1] and returns the process exit code, for
// end_process. No or an unknown word: "unsupported command\n" on standard error, exit
// code 2. "solve-json" and "--lkh-worker" first start the watcher of termination
// signals; when it cannot start, the solve answers "initialization_failure" and the
// worker writes "LKH worker error: unable to watch for termination signals: {os
// text}". When standard output could not be written the exit code is
// kStdoutFailureExitCode.
int run_main(int argc, char** argv);

// Command handlers; each writes its own output and returns the exit code (0 success).
int32_t handle_solve_json();
int32_t handle_self_check();
int32_t handle_settings_json();
int32_t handle_resolve_settings_json();

// The worker mode: takes the arguments after "--lkh-worker"; returns success or the
// failure's display text, which main prints as "LKH worker error: {text}\n" on
// standard error before ending with exit code 2.
[[nodiscard]] Result<void, std::string> run_lkh_worker(const std::vector<std::string>& args);

}  // namespace quelmar
