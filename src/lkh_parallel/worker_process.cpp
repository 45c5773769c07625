#include "lkh_parallel/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lkh_bridge/bridge_errors.h"
#include "lkh_bridge/candidate_export.h"
#include "lkh_bridge/lkh_files.h"
#include "lkh_parallel/worker_protocol.h"
#include "settings/lkh_option_fields.h"
#include "util/os.h"
#include "util/private_files.h"
#include "util/process_cleanup.h"

extern char** environ;

namespace quelmar {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A dead worker must show up as a write error (EPIPE), not kill the solve.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// 0: kWorkerReplyGrace.
std::atomic<int64_t> g_reply_grace_ms{0};

std::chrono::milliseconds reply_grace() {
    const int64_t set = g_reply_grace_ms.load(std::memory_order_relaxed);
    return set > 0 ? std::chrono::milliseconds(set) : kWorkerReplyGrace;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until the child has ended, leaving it unreaped (its pid stays taken),
// or until the deadline passes (false). No deadline waits as long as it takes.
bool await_end(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        const int options = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
            if (info.si_pid == pid) return true;
        } else if (errno != EINTR) {
            return true;  // not our child (any more): nothing to wait for
        }
        if (!deadline) continue;
        if (std::chrono::steady_clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The CPU time the process has used so far, all its threads; nullopt when it
// cannot be read.
std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The scheduler state of the process's main thread as /proc shows it (R
// runnable, S asleep, T stopped, ...); nullopt when it cannot be read.
std::optional<char> process_state_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_fd_to_end(fd);
    ::close(fd);
    if (!text.has_value()) return std::nullopt;
    return process_state_in_stat(*text);
}

// One starting worker's progress. It progresses while its CPU time moves or
// while it is runnable: a loaded machine may leave a runnable worker without
// the CPU for a while, which is not its fault. Only a stopped or sleeping one
// counts the time it stands still. One whose CPU time cannot be read counts as
// progress; a state that cannot be read leaves the CPU time to tell.
struct ProgressWatch {
    pid_t pid = -1;
    std::optional<std::chrono::nanoseconds> used;
    std::chrono::steady_clock::duration still{0};

    ProgressWatch() = default;
    explicit ProgressWatch(pid_t p) : pid(p), used(cpu_time_of(p)) {}

    // Looks again, `passed` after the last look; true once the worker has
    // stood still for `grace`.
    bool stalled(std::chrono::steady_clock::duration passed, std::chrono::milliseconds grace) {
        const std::optional<std::chrono::nanoseconds> seen = cpu_time_of(pid);
        const bool moved = !seen || !used || *seen != *used;
        used = seen;
        if (moved || process_state_of(pid) == 'R') {
            still = std::chrono::steady_clock::duration::zero();
            return false;
        }
        still += passed;
        return still >= grace;
    }
};

// Reaps an ended child and removes the LKH directory made for it, with
// whatever it left there (everything, when it was killed).
void reap(pid_t pid, const std::filesystem::path& directory) {
    CleanupHold hold;
    forget_child(hold, pid);
    if (!directory.empty()) (void)remove_temp_path(hold, directory);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::chrono::milliseconds worker_reply_allowance(uint64_t time_limit_ms, uint64_t nodes) {
    // Far beyond any limit (600000 ms) or tour a request can carry: no overflow.
    const uint64_t limit = std::min<uint64_t>(time_limit_ms, uint64_t{1} << 40);
    const uint64_t size = std::min<uint64_t>(nodes, uint64_t{1} << 40);
    return std::chrono::milliseconds(
               static_cast<int64_t>(limit + limit / 2 + size / kWorkerReplyNodesPerMs)) +
           reply_grace();
}

void set_worker_reply_grace(std::optional<std::chrono::milliseconds> grace) {
    g_reply_grace_ms.store(grace ? std::max<int64_t>(grace->count(), 1) : 0);
}

std::optional<char> process_state_in_stat(std::string_view stat) {
    // Nothing after the command name holds a parenthesis.
    const size_t open = stat.find(" (");
    const size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 2 >= stat.size() || stat[close + 1] != ' ') {
        return std::nullopt;
    }
    const char state = stat[close + 2];
    const bool letter = (state >= 'A' && state <= 'Z') || (state >= 'a' && state <= 'z');
    if (!letter) return std::nullopt;
    return state;
}

namespace {

// How the replies to one kind of request word a refusal, an unknown status
// byte and a body of the wrong size.
struct ReplyWords {
    std::string_view refused;    // "{worker} {refused}: {message}"
    std::string_view status;     // "{worker} returned unknown {status} status {byte}"
    std::string_view dimension;  // "{worker} {dimension} {count}, expected {expected}"
};

constexpr ReplyWords kStartupReply{"failed to initialize", "startup", "initialized dimension"};
constexpr ReplyWords kSearchReply{"rejected polish request", "response", "returned dimension"};
constexpr ReplyWords kSeedReply{"rejected seed request", "seed", "returned seed dimension"};
constexpr ReplyWords kCandidateReply{"rejected candidate export", "candidate",
                                     "returned candidate dimension"};

}  // namespace

struct LkhWorker::State {
    pid_t pid = -1;
    int stdin_fd = -1;                // write end of the child's standard input
    int stdout_fd = -1;               // read end of the child's standard output
    std::filesystem::path directory;  // the LKH directory made for it; empty: none
    size_t index = 0;
    uint64_t dimension = 0;  // as confirmed by the start-up reply
    bool closed = false;
    std::optional<std::string> broken;  // why the stream can no longer be trusted
    PipeWriter stdin_writer;
    PipeReader stdout_reader;

    State(pid_t p, int in, int out, size_t i)
        : pid(p), stdin_fd(in), stdout_fd(out), index(i), stdin_writer(in), stdout_reader(out) {}

    std::string name() const { return "parallel LKH worker " + std::to_string(index + 1); }

    // Marks the worker broken when an exchange failed in a way that leaves
    // the byte stream at an unknown position.
    template <class T>
    Result<T, TspError> poison_on_error(Result<T, TspError> result);

    // Sends one request and reads the status byte of its reply.
    template <class Send>
    Result<uint8_t, TspError> exchange(Send& send);

    // The rest of a reply after its status byte: `read_ok` reads the body of
    // an Ok reply; a Failed reply carries the worker's message; any other byte
    // leaves the stream at an unknown position.
    template <class ReadOk>
    auto finish_reply(uint8_t status, const ReplyWords& words, ReadOk&& read_ok)
        -> decltype(read_ok());

    // Refuses a reply body of `count` nodes when `expected` were asked for.
    Result<void, TspError> expect_dimension(const ReplyWords& words, uint64_t count,
                                            uint64_t expected) const;

    // The body of an Ok tour reply, which must carry `expected` nodes.
    Result<WorkerTour, TspError> read_tour(const ReplyWords& words, uint64_t expected);
};

std::string format_optional_arg(std::optional<uint64_t> value) {
    return value ? std::to_string(*value) : std::string("none");
}

std::vector<std::string> worker_arguments(const std::filesystem::path& problem_path,
                                          const LkhOptions& options) {
    std::vector<std::string> args = {"--lkh-worker", "--problem", problem_path.string()};
    for (const LkhOptionField& field : kLkhOptionFields) {
        args.emplace_back(field.worker_option);
        args.push_back(visit_lkh_option(field, options, [](const auto& value) {
            using T = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<T, CandidateSetType>) {
                return std::string(candidate_set_type_cli_name(value));
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::string(value ? "yes" : "no");
            } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
                return format_optional_arg(value);
            } else {
                static_assert(std::is_same_v<T, uint64_t>);
                return std::to_string(value);
            }
        }));
    }
    return args;
}

namespace {

// Descriptors are handed to a worker from numbers no dup2 of the start-up
// overwrites: its targets are 0, 1 and 3 to 5.
constexpr int kHandedFrom = 10;

UniqueFd high_copy(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, kHandedFrom)); }

// What a worker inherits beyond its pipes (see kWorkerProblemFd): the
// problem, the LKH directory made for it and the shared preprocessing
// directory, each held here at a high number.
struct Handed {
    UniqueFd problem;
    UniqueFd lkh_directory;
    UniqueFd cache_directory;              // invalid: none
    std::filesystem::path directory_path;  // registered for the clean-up
};

// The descriptors for a problem given as a descriptor path; the error is the
// system's, or the LKH directory's.
Result<Handed, TspError> hand_over(const std::filesystem::path& problem_path,
                                   const std::optional<std::filesystem::path>& cache_directory) {
    Handed handed;
    const UniqueFd problem(::open(problem_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!problem.valid()) return make_unexpected(io_error_from_errno(errno));
    handed.problem = high_copy(problem.get());
    if (!handed.problem.valid()) return make_unexpected(io_error_from_errno(errno));
    if (cache_directory) {
        // Shared only while it is a private directory of ours.
        if (auto cache = open_private_directory(*cache_directory); cache.has_value()) {
            handed.cache_directory = high_copy(cache->fd.get());
        }
    }
    TRY_ASSIGN(LkhDirectory made, make_lkh_directory());
    handed.directory_path = std::move(made.path);
    handed.lkh_directory = high_copy(made.directory.fd.get());
    if (!handed.lkh_directory.valid()) {
        const int code = errno;
        CleanupHold hold;
        (void)remove_temp_path(hold, handed.directory_path);
        return make_unexpected(io_error_from_errno(code));
    }
    return handed;
}

}  // namespace

Result<LkhWorker, TspError> LkhWorker::spawn(
    const std::filesystem::path& executable, const std::filesystem::path& problem_path,
    const LkhOptions& options, size_t index,
    const std::optional<std::filesystem::path>& cache_directory) {
    ignore_sigpipe_once();
    auto start_error_text = [&](const std::string& text) {
        return make_unexpected(lkh_bridge_error("unable to start parallel LKH worker " +
                                                std::to_string(index + 1) + " from " +
                                                executable.string() + ": " + text));
    };
    auto start_error = [&](int code) { return start_error_text(os_error_text(code)); };

    // A problem held by descriptor goes on as one, with the directories
    // beside it; any other path goes to the worker as given.
    std::optional<Handed> handed;
    std::filesystem::path worker_problem = problem_path;
    if (is_descriptor_path(problem_path)) {
        auto made = hand_over(problem_path, cache_directory);
        // A start that fails, as a worker that cannot make its files would.
        if (!made.has_value()) return start_error_text(io_error_inner_text(made.error()));
        handed = std::move(made).value();
        worker_problem = descriptor_path(kWorkerProblemFd);
    }
    // Whatever fails from here on removes the directory made for the worker.
    auto drop_directory = [&] {
        if (!handed) return;
        CleanupHold hold;
        (void)remove_temp_path(hold, handed->directory_path);
    };

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    // A failed pipe2 leaves its pair at -1, which close_fd passes over.
    auto fail = [&](int code) {
        close_fd(in_pipe[0]);
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        drop_directory();
        return start_error(code);
    };
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);

    std::vector<std::string> args = worker_arguments(worker_problem, options);
    std::string program = executable.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The program this process runs, even once the file under its name was
    // replaced or removed (an upgrade during a solve).
    const char* image = is_current_executable(executable) ? kSelfExecutable : program.c_str();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return fail(rc);
    rc = posix_spawnattr_init(&attributes);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(rc);
    }
    // dup2 clears close-on-exec on the child's copies at 0, 1 and 3 to 5;
    // every other descriptor, ours and other workers', stays behind at exec.
    rc = posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (rc == 0 && handed) {
        rc = posix_spawn_file_actions_adddup2(&actions, handed->problem.get(), kWorkerProblemFd);
        if (rc == 0) {
            rc = posix_spawn_file_actions_adddup2(&actions, handed->lkh_directory.get(),
                                                  kWorkerLkhDirectoryFd);
        }
        // Without a shared directory the number stays closed: nothing this
        // process inherited may pass for one.
        if (rc == 0) {
            rc = handed->cache_directory.valid()
                     ? posix_spawn_file_actions_adddup2(&actions, handed->cache_directory.get(),
                                                        kWorkerCacheDirectoryFd)
                     : posix_spawn_file_actions_addclose(&actions, kWorkerCacheDirectoryFd);
        }
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (rc == 0) {
        // Started and registered as one step: the clean-up on a signal kills
        // every worker that exists (and then removes the directories).
        CleanupHold hold;
        rc = ::posix_spawn(&pid, image, &actions, &attributes, argv.data(), environ);
        if (rc == 0) register_child(hold, pid);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (rc != 0) return fail(rc);
    // Our ends only (the child's are other open file descriptions): waits on
    // them happen in poll(), where a deadline can bound them.
    set_nonblocking(in_pipe[1]);
    set_nonblocking(out_pipe[0]);
    auto state = std::make_unique<State>(pid, in_pipe[1], out_pipe[0], index);
    if (handed) state->directory = std::move(handed->directory_path);
    return LkhWorker(std::move(state));
}

LkhWorker::LkhWorker(std::unique_ptr<State> state) : state_(std::move(state)) {}
LkhWorker::LkhWorker(LkhWorker&&) noexcept = default;

LkhWorker& LkhWorker::operator=(LkhWorker&& other) noexcept {
    if (this != &other) {
        shutdown();
        state_ = std::move(other.state_);
    }
    return *this;
}

LkhWorker::~LkhWorker() { shutdown(); }

size_t LkhWorker::index() const { return state_->index; }
pid_t LkhWorker::pid() const { return state_->pid; }
bool LkhWorker::closed() const { return state_->closed; }
bool LkhWorker::broken() const { return state_->broken.has_value(); }

std::string LkhWorker::name() const { return state_->name(); }

Result<void, TspError> LkhWorker::usable() const {
    if (state_->broken) {
        return make_unexpected(lkh_bridge_error(
            name() + " is unusable after an earlier protocol failure: " + *state_->broken));
    }
    if (state_->closed) return make_unexpected(lkh_bridge_error(name() + " is shut down"));
    return {};
}

template <class T>
Result<T, TspError> LkhWorker::State::poison_on_error(Result<T, TspError> result) {
    if (!result.has_value() && !broken) broken = display_text(result.error());
    return result;
}

// A failure on either side leaves the stream position unknown: the worker is
// marked broken.
template <class Send>
Result<uint8_t, TspError> LkhWorker::State::exchange(Send& send) {
    auto sent = send();
    if (!sent.has_value()) stdin_writer.discard();
    TRY(poison_on_error(std::move(sent)));
    return poison_on_error(read_protocol_u8(stdout_reader));
}

template <class ReadOk>
auto LkhWorker::State::finish_reply(uint8_t status, const ReplyWords& words, ReadOk&& read_ok)
    -> decltype(read_ok()) {
    switch (status) {
        case static_cast<uint8_t>(WorkerStatus::Ok):
            return read_ok();
        case static_cast<uint8_t>(WorkerStatus::Failed): {
            TRY_ASSIGN(std::string message, poison_on_error(read_protocol_string(stdout_reader)));
            return make_unexpected(
                lkh_bridge_error(name() + " " + std::string(words.refused) + ": " + message));
        }
        default: {
            const std::string unknown =
                "unknown " + std::string(words.status) + " status " + std::to_string(status);
            broken = unknown;
            return make_unexpected(lkh_bridge_error(name() + " returned " + unknown));
        }
    }
}

Result<void, TspError> LkhWorker::State::expect_dimension(const ReplyWords& words, uint64_t count,
                                                          uint64_t expected) const {
    if (count == expected) return {};
    return make_unexpected(lkh_bridge_error(name() + " " + std::string(words.dimension) + " " +
                                            std::to_string(count) + ", expected " +
                                            std::to_string(expected)));
}

Result<WorkerTour, TspError> LkhWorker::State::read_tour(const ReplyWords& words,
                                                         uint64_t expected) {
    TRY_ASSIGN(TourReplyBody body, poison_on_error(read_tour_reply_body(stdout_reader, expected)));
    TRY(expect_dimension(words, body.count, expected));
    return WorkerTour{std::move(body.order), body.cost};
}

Result<void, TspError> LkhWorker::await_startup(uint64_t expected_dimension) {
    return await_startups(std::span<LkhWorker>(this, 1), expected_dimension);
}

Result<void, TspError> LkhWorker::await_startups(std::span<LkhWorker> workers,
                                                 uint64_t expected_dimension) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds grace = reply_grace();
    const std::chrono::milliseconds tick =
        std::clamp(grace / 4, std::chrono::milliseconds(1), kStartupProgressTick);
    const size_t count = workers.size();
    // Each worker's outcome once known; until then it is still starting.
    std::vector<std::optional<Result<void, TspError>>> outcomes(count);
    std::vector<ProgressWatch> watches(count);
    for (size_t k = 0; k < count; ++k) {
        auto usable = workers[k].usable();
        if (usable.has_value()) {
            watches[k] = ProgressWatch(workers[k].pid());
        } else {
            outcomes[k] = std::move(usable);
        }
    }
    std::vector<pollfd> entries;
    std::vector<size_t> polled;
    Clock::time_point looked = Clock::now();
    for (;;) {
        // Reported as if each start-up were awaited in turn: the first worker
        // in index order without a good start-up decides.
        size_t first = 0;
        while (first < count && outcomes[first] && outcomes[first]->has_value()) ++first;
        if (first == count) return {};
        if (outcomes[first]) {
            // The rest would serve nothing, and a stopped one would hold up
            // its shutdown for the grace.
            for (size_t k = 0; k < count; ++k) {
                if (!outcomes[k]) workers[k].kill();
            }
            return std::move(*outcomes[first]);
        }
        entries.clear();
        polled.clear();
        for (size_t k = 0; k < count; ++k) {
            if (outcomes[k]) continue;
            entries.push_back(pollfd{workers[k].state_->stdout_fd, POLLIN, 0});
            polled.push_back(k);
        }
        const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(tick.count()));
        // An error other than EINTR is left to the reads that follow.
        const bool poll_failed = ready < 0 && errno != EINTR;
        const Clock::time_point now = Clock::now();
        // A look that comes late was this process's own delay (stopped with
        // its workers, or starved): it counts two ticks at most.
        const Clock::duration passed = std::min<Clock::duration>(now - looked, 2 * tick);
        looked = now;
        for (size_t j = 0; j < polled.size(); ++j) {
            const size_t k = polled[j];
            if (poll_failed || entries[j].revents != 0) {
                outcomes[k] = workers[k].read_startup(expected_dimension);
            } else if (watches[k].stalled(passed, grace)) {
                outcomes[k] = workers[k].fail_stalled_startup(grace);
            }
        }
    }
}

Result<void, TspError> LkhWorker::read_startup(uint64_t expected_dimension) {
    State& s = *state_;
    // The reply is one small write: once its first byte is there, so is the rest.
    auto status = read_protocol_u8(s.stdout_reader);
    if (!status.has_value()) {
        s.broken = display_text(status.error());
        return make_unexpected(lkh_bridge_error(
            name() + " closed during startup: " + io_error_inner_text(status.error())));
    }
    return s.finish_reply(*status, kStartupReply, [&]() -> Result<void, TspError> {
        TRY_ASSIGN(uint32_t dimension, s.poison_on_error(read_protocol_u32(s.stdout_reader)));
        s.dimension = dimension;
        return s.expect_dimension(kStartupReply, dimension, expected_dimension);
    });
}

Result<void, TspError> LkhWorker::fail_stalled_startup(std::chrono::milliseconds grace) {
    const std::string stalled =
        "made no progress for " + std::to_string(grace.count()) + " ms during startup";
    state_->broken = stalled;
    shutdown();
    return make_unexpected(lkh_bridge_error(name() + " " + stalled));
}

Result<WorkerTour, TspError> LkhWorker::search(uint8_t mode, uint64_t time_limit_ms, int64_t cost,
                                               std::span<const uint64_t> order) {
    TRY(usable());
    TRY_ASSIGN(uint32_t count, protocol_u32_field(order.size(), "tour dimension"));
    for (uint64_t node : order) TRY(protocol_u32_field(node, "tour node"));
    State& s = *state_;
    auto send = [&]() -> Result<void, TspError> {
        TRY(write_protocol_u8(s.stdin_writer, static_cast<uint8_t>(WorkerCommand::Search)));
        TRY(write_protocol_u8(s.stdin_writer, mode));
        TRY(write_protocol_u64(s.stdin_writer, time_limit_ms));
        TRY(write_protocol_u64(s.stdin_writer, static_cast<uint64_t>(cost)));
        TRY(write_protocol_u32(s.stdin_writer, count));
        for (uint64_t node : order) {
            TRY(write_protocol_u32(s.stdin_writer, static_cast<uint32_t>(node)));
        }
        TRY(s.stdin_writer.flush());
        // One deadline for the whole exchange, moved on by any time this
        // process stood still while sending.
        s.stdout_reader.set_deadline(s.stdin_writer.deadline());
        return {};
    };
    if (time_limit_ms == 0) return search_exchange(send, order.size());
    const std::chrono::milliseconds allowance = worker_reply_allowance(time_limit_ms, order.size());
    s.stdin_writer.set_deadline(PipeClock::now() + allowance);
    auto reply = search_exchange(send, order.size());
    s.stdin_writer.set_deadline(std::nullopt);
    s.stdout_reader.set_deadline(std::nullopt);
    if (!reply.has_value() && (s.stdin_writer.timed_out() || s.stdout_reader.timed_out())) {
        const std::string late =
            "did not answer within " + std::to_string(allowance.count()) + " ms";
        s.broken = late;
        shutdown();
        return make_unexpected(lkh_bridge_error(name() + " " + late));
    }
    return reply;
}

template <class Send>
Result<WorkerTour, TspError> LkhWorker::search_exchange(Send& send, uint64_t count) {
    State& s = *state_;
    TRY_ASSIGN(uint8_t status, s.exchange(send));
    return s.finish_reply(status, kSearchReply, [&] { return s.read_tour(kSearchReply, count); });
}

Result<WorkerTour, TspError> LkhWorker::seed(uint64_t time_limit_ms, uint64_t expected_dimension) {
    TRY(usable());
    State& s = *state_;
    auto send = [&]() -> Result<void, TspError> {
        TRY(write_protocol_u8(s.stdin_writer, static_cast<uint8_t>(WorkerCommand::Seed)));
        TRY(write_protocol_u64(s.stdin_writer, time_limit_ms));
        return s.stdin_writer.flush();
    };
    TRY_ASSIGN(uint8_t status, s.exchange(send));
    return s.finish_reply(status, kSeedReply,
                          [&] { return s.read_tour(kSeedReply, expected_dimension); });
}

Result<CandidateArtifact, TspError> LkhWorker::candidates(uint64_t expected_dimension) {
    TRY(usable());
    State& s = *state_;
    auto send = [&]() -> Result<void, TspError> {
        TRY(write_protocol_u8(s.stdin_writer, static_cast<uint8_t>(WorkerCommand::Candidates)));
        return s.stdin_writer.flush();
    };
    TRY_ASSIGN(uint8_t status, s.exchange(send));
    return s.finish_reply(status, kCandidateReply, [&]() -> Result<CandidateArtifact, TspError> {
        TRY_ASSIGN(CandidateReplyBody body, s.poison_on_error(read_candidate_reply_body(
                                                s.stdout_reader, expected_dimension)));
        TRY(s.expect_dimension(kCandidateReply, body.dimension, expected_dimension));
        return validate_candidate_rows(expected_dimension, std::move(body.rows));
    });
}

void LkhWorker::shutdown() noexcept {
    if (!state_ || state_->closed) return;
    State& s = *state_;
    bool kill_it = s.broken.has_value();
    const auto deadline = std::chrono::steady_clock::now() + worker_reply_allowance(0, s.dimension);
    if (!kill_it) {
        s.stdin_writer.set_deadline(deadline);
        bool written =
            write_protocol_u8(s.stdin_writer, static_cast<uint8_t>(WorkerCommand::Shutdown))
                .has_value() &&
            s.stdin_writer.flush().has_value();
        kill_it = !written;
    }
    s.stdin_writer.discard();
    if (kill_it) ::kill(s.pid, SIGKILL);
    // The end of input backs up the shutdown byte. A healthy worker owes no
    // reply bigger than its start-up frame, which the pipe holds, so its output
    // stays open until it has ended (closing it early would turn a late
    // start-up reply into a broken-pipe message on standard error).
    close_fd(s.stdin_fd);
    // A healthy worker ends at once; one that is stopped or stuck gets the
    // grace and is then killed.
    if (!await_end(s.pid, deadline)) {
        ::kill(s.pid, SIGKILL);
        (void)await_end(s.pid, std::nullopt);
    }
    reap(s.pid, s.directory);
    close_fd(s.stdout_fd);
    s.closed = true;
}

void LkhWorker::kill() noexcept {
    if (!state_ || state_->closed) return;
    // A broken worker is killed by shutdown rather than asked to end.
    if (!state_->broken) state_->broken = "ended before it served";
    shutdown();
}

}  // namespace quelmar
