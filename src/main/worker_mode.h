// The "--lkh-worker" mode: the process becomes one LKH worker for a parent
// solve. Its command line (option pairs) becomes an LkhOptions record; it
// reads the problem, sets up the in-process LKH, sends the start-up reply and
// serves the worker protocol until shutdown or the end of its input.
//
// From the start-up on, the protocol owns the process's standard output: the
// original descriptor 1 is moved to a private descriptor and 1 is pointed at
// standard error, so nothing but protocol frames can ever reach the parent's
// pipe. Messages go to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "lkh_parallel/worker_handover.h"
#include "settings/lkh_options.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// A failure of the worker's command line: one message, displayed alone.
class CliError {
 public:
    explicit CliError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    // CliError("LKH worker --problem is required")
    std::string debug_text() const;

 private:
    std::string message_;
};

struct WorkerOptions {
    std::filesystem::path problem_path;
    LkhOptions lkh;
    // What the parent declared it handed ("--handover"); none for a worker
    // started by hand.
    std::optional<HandoverDeclaration> handover;
};

// An optional "+" and ASCII digits fitting 64 bits, else "{option} expects an
// integer, got '{value}'".
Result<uint64_t, CliError> parse_worker_integer(std::string_view option, std::string_view value);

// "1"/"yes"/"true" or "0"/"no"/"false", ASCII case folded, else "{option}
// expects yes or no, got '{value}'".
Result<bool, CliError> parse_worker_yes_no(std::string_view option, std::string_view value);

// The arguments after "--lkh-worker": option pairs in any order, the last
// repeat winning; the first failure ends the reading; "--problem" is required.
Result<WorkerOptions, CliError> parse_worker_options(std::span<const std::string_view> args);

// The worker after its options and what it received, with the protocol on the
// given descriptors: start-up (a Failed start-up frame when the problem or LKH
// cannot be set up; no frame at all for a dimension beyond 32 bits), then
// serving. Success when serving ended normally; the in-process LKH is
// released before returning.
Result<void, TspError> run_lkh_worker_on(const WorkerOptions& options,
                                         Result<ReceivedHandover, OsError> received, int input_fd,
                                         int output_fd);

// The "--lkh-worker" command itself is run_lkh_worker (main/commands.h): it
// parses the options, gives the protocol the original standard output and
// runs run_lkh_worker_on; its error is the display text that main prints.

}  // namespace quelmar
