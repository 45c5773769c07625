#include "main/worker_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "lkh_bridge/bridge_errors.h"
#include "lkh_bridge/lkh_backend.h"
#include "lkh_bridge/lkh_files.h"
#include "lkh_parallel/worker_handover.h"
#include "lkh_parallel/worker_loop.h"
#include "lkh_parallel/worker_protocol.h"
#include "main/commands.h"
#include "settings/lkh_option_fields.h"
#include "tsplib/tsplib.h"
#include "util/numbers.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/text.h"

namespace quelmar {

std::string CliError::debug_text() const {
    std::string text = "CliError(\"";
    for (char c : message_) {
        if (c == '"' || c == '\\') text.push_back('\\');
        text.push_back(c);
    }
    text += "\")";
    return text;
}

Result<uint64_t, CliError> parse_worker_integer(std::string_view option, std::string_view value) {
    std::optional<uint64_t> parsed = parse_u64(value);
    if (!parsed) {
        return make_unexpected(CliError(std::string(option) + " expects an integer, got '" +
                                        std::string(value) + "'"));
    }
    return *parsed;
}

Result<bool, CliError> parse_worker_yes_no(std::string_view option, std::string_view value) {
    const std::string folded = to_ascii_lower(value);
    if (folded == "1" || folded == "yes" || folded == "true") return true;
    if (folded == "0" || folded == "no" || folded == "false") return false;
    return make_unexpected(
        CliError(std::string(option) + " expects yes or no, got '" + std::string(value) + "'"));
}

namespace {

// An integer option that may also be "none" (any case) for absent.
Result<std::optional<uint64_t>, CliError> parse_optional_integer(std::string_view option,
                                                                 std::string_view value) {
    if (eq_ignore_ascii_case(value, "none")) return std::optional<uint64_t>{};
    TRY_ASSIGN(uint64_t parsed, parse_worker_integer(option, value));
    return std::optional<uint64_t>{parsed};
}

// The value of a worker option whose field has type T.
template <class T>
Result<T, CliError> parse_worker_value(std::string_view option, std::string_view value) {
    if constexpr (std::is_same_v<T, CandidateSetType>) {
        std::optional<CandidateSetType> type = parse_candidate_set_type(value);
        if (!type) {
            return make_unexpected(
                CliError("unknown LKH candidate-set type '" + std::string(value) + "'"));
        }
        return *type;
    } else if constexpr (std::is_same_v<T, bool>) {
        return parse_worker_yes_no(option, value);
    } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
        return parse_optional_integer(option, value);
    } else {
        static_assert(std::is_same_v<T, uint64_t>);
        return parse_worker_integer(option, value);
    }
}

}  // namespace

Result<WorkerOptions, CliError> parse_worker_options(std::span<const std::string_view> args) {
    WorkerOptions options;
    bool have_problem = false;
    LkhOptions& lkh = options.lkh;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        if (i + 1 >= args.size()) {
            return make_unexpected(CliError(std::string(option) + " requires a value"));
        }
        const std::string_view value = args[i + 1];
        if (option == "--problem") {
            options.problem_path = std::filesystem::path(std::string(value));
            have_problem = true;
            continue;
        }
        if (option == kHandoverOption) {
            options.handover = HandoverDeclaration::parse(value);
            if (!options.handover) {
                return make_unexpected(CliError(std::string(option) + " expects 4 or 4,5, got '" +
                                                std::string(value) + "'"));
            }
            continue;
        }
        const auto field =
            std::ranges::find(kLkhOptionFields, option, &LkhOptionField::worker_option);
        if (field == kLkhOptionFields.end()) {
            return make_unexpected(
                CliError("unknown LKH worker argument '" + std::string(option) + "'"));
        }
        // Stores the value, or gives its failure.
        std::optional<CliError> failure =
            visit_lkh_option(*field, lkh, [&](auto& member) -> std::optional<CliError> {
                auto parsed =
                    parse_worker_value<std::remove_cvref_t<decltype(member)>>(option, value);
                if (!parsed.has_value()) return std::move(parsed).error();
                member = *std::move(parsed);
                return std::nullopt;
            });
        if (failure) return make_unexpected(std::move(*failure));
    }
    if (!have_problem) return make_unexpected(CliError("LKH worker --problem is required"));
    // What is declared comes with the problem at 3: a declaration beside a
    // problem read by name would adopt descriptors no one handed.
    if (options.handover && options.problem_path != WorkerHandover::problem_argument()) {
        return make_unexpected(CliError(std::string(kHandoverOption) + " requires --problem " +
                                        WorkerHandover::problem_argument() + ", got '" +
                                        options.problem_path.string() + "'"));
    }
    return options;
}

namespace {

struct StartedWorker {
    std::unique_ptr<LkhBackend> backend;
    Metric metric;
};

Result<StartedWorker, TspError> start_worker(const WorkerOptions& options,
                                             Result<ReceivedHandover, OsError> received) {
    // A solve's workers get their problem, their LKH directory and the
    // companion directory where the solve shares its preprocessing as
    // inherited descriptors; a worker started by hand opens its problem (in
    // the temporary directory only a regular file of ours: anything else
    // there, a FIFO above all, fails the start-up at once) and makes its own
    // LKH directory.
    if (!received.has_value()) return make_unexpected(io_error_from_errno(received.error().code));
    auto parsed = [&]() -> Result<TsplibProblem, TspError> {
        // Read once: LKH takes this metric instead of reading its own copy.
        const int copy = ::fcntl(received->problem.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return make_unexpected(io_error_from_errno(errno));
        auto bytes = FileBytes::from_fd(copy);
        if (!bytes.has_value()) return make_unexpected(io_error_from_errno(bytes.error().code));
        return parse_tsplib(bytes->view(), bytes->progress());
    }();
    TRY_ASSIGN(TsplibProblem problem, std::move(parsed));
    TRY_ASSIGN(std::unique_ptr<LkhBackend> backend,
               LkhBackend::initialize_local(received->problem.get(), problem.metric, options.lkh,
                                            received->companion.get(),
                                            std::move(received->lkh_directory)));
    return StartedWorker{std::move(backend), std::move(problem.metric)};
}

}  // namespace

Result<void, TspError> run_lkh_worker_on(const WorkerOptions& options,
                                         Result<ReceivedHandover, OsError> received, int input_fd,
                                         int output_fd) {
    PipeWriter output(output_fd);
    auto started = start_worker(options, std::move(received));
    if (!started.has_value()) {
        TspError error = std::move(started).error();
        auto reply = [&]() -> Result<void, TspError> {
            TRY(write_protocol_u8(output, static_cast<uint8_t>(WorkerStatus::Failed)));
            TRY(write_protocol_string(output, display_text(error)));
            return output.flush();
        }();
        if (!reply.has_value()) return make_unexpected(std::move(reply).error());
        return make_unexpected(std::move(error));
    }
    StartedWorker worker = std::move(started).value();
    const uint64_t dimension = worker.metric.dimension();
    if (dimension > std::numeric_limits<uint32_t>::max()) {
        return make_unexpected(
            lkh_bridge_error("problem dimension exceeds the parallel worker protocol"));
    }
    auto ready = [&]() -> Result<void, TspError> {
        TRY(write_protocol_u8(output, static_cast<uint8_t>(WorkerStatus::Ok)));
        TRY(write_protocol_u32(output, static_cast<uint32_t>(dimension)));
        return output.flush();
    }();
    TRY(std::move(ready));
    PipeReader input(input_fd);
    return serve_worker_requests(input, output, *worker.backend, worker.metric);
}

Result<void, std::string> run_lkh_worker(const std::vector<std::string>& args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    // Options first: an option failure leaves standard output untouched.
    auto options = parse_worker_options(views);
    if (!options.has_value()) return make_unexpected(options.error().message());
    // First: nothing of this process's own may take a handed number before it
    // is received. Its failure is the start-up's.
    auto received = receive_handover(options->problem_path, options->handover);
    // The protocol gets the original standard output to itself; stray writes to
    // descriptor 1 (from any library) land on standard error instead.
    int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol_fd < 0) return make_unexpected(io_error_from_errno(errno).message());
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        int code = errno;
        ::close(protocol_fd);
        return make_unexpected(io_error_from_errno(code).message());
    }
    auto result = run_lkh_worker_on(*options, std::move(received), STDIN_FILENO, protocol_fd);
    ::close(protocol_fd);
    if (!result.has_value()) return make_unexpected(result.error().message());
    return {};
}

}  // namespace quelmar
