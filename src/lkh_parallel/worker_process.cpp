#include "lkh_parallel/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lkh_bridge/bridge_errors.h"
#include "lkh_bridge/candidate_export.h"
#include "lkh_parallel/child_process.h"
#include "lkh_parallel/process_watch.h"
#include "lkh_parallel/worker_handover.h"
#include "lkh_parallel/worker_protocol.h"
#include "settings/lkh_option_fields.h"
#include "util/os.h"
#include "util/private_files.h"

namespace quelmar {

namespace {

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
    Child child;
    UniqueFd stdin_fd;        // write end of the child's standard input
    UniqueFd stdout_fd;       // read end of the child's standard output
    WorkerHandover handover;  // its LKH directory, removed once it is reaped
    size_t index = 0;
    uint64_t dimension = 0;  // as confirmed by the start-up reply
    bool closed = false;
    std::optional<std::string> broken;  // why the stream can no longer be trusted
    PipeWriter stdin_writer;
    PipeReader stdout_reader;

    State(Child c, Pipe& input, Pipe& output, WorkerHandover h, size_t i)
        : child(std::move(c)),
          stdin_fd(std::move(input.write)),
          stdout_fd(std::move(output.read)),
          handover(std::move(h)),
          index(i),
          stdin_writer(stdin_fd.get()),
          stdout_reader(stdout_fd.get()) {}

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

Result<LkhWorker, TspError> LkhWorker::spawn(const std::filesystem::path& executable,
                                             const HeldProblem& problem, const LkhOptions& options,
                                             size_t index) {
    auto start_error = [&](const std::string& text) {
        return make_unexpected(lkh_bridge_error("unable to start parallel LKH worker " +
                                                std::to_string(index + 1) + " from " +
                                                executable.string() + ": " + text));
    };
    // A start that fails, as a worker that cannot make its files would.
    auto handover = WorkerHandover::make();
    if (!handover.has_value()) return start_error(io_error_inner_text(handover.error()));
    auto input = Pipe::make();
    if (!input.has_value()) return start_error(input.error().text());
    auto output = Pipe::make();
    if (!output.has_value()) return start_error(output.error().text());

    std::vector<std::string> argv = worker_arguments(WorkerHandover::problem_argument(), options);
    argv.insert(argv.begin(), executable.string());
    // What the worker may adopt besides the problem; nothing else is handed.
    argv.emplace_back(kHandoverOption);
    argv.push_back(WorkerHandover::declaration(problem).argument());
    // The program this process runs, even once the file under its name was
    // replaced or removed (an upgrade during a solve).
    const std::string image =
        is_current_executable(executable) ? std::string(kSelfExecutable) : executable.string();
    auto child = start_child(
        image, argv,
        ChildDescriptors{input->read.get(), output->write.get(), handover->descriptors(problem)});
    // Failed: `handover` removes the directory made for the worker.
    if (!child.has_value()) return start_error(child.error().text());
    // The child's ends are its own now.
    input->read.reset();
    output->write.reset();
    // Our ends only (the child's are other open file descriptions): waits on
    // them happen in poll(), where a deadline can bound them.
    set_nonblocking(input->write.get());
    set_nonblocking(output->read.get());
    return LkhWorker(std::make_unique<State>(std::move(child).value(), *input, *output,
                                             std::move(handover).value(), index));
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
pid_t LkhWorker::pid() const { return state_->child.pid; }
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
            entries.push_back(pollfd{workers[k].state_->stdout_fd.get(), POLLIN, 0});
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
    if (kill_it) kill_child(s.child);
    // The end of input backs up the shutdown byte. A healthy worker owes no
    // reply bigger than its start-up frame, which the pipe holds, so its output
    // stays open until it has ended (closing it early would turn a late
    // start-up reply into a broken-pipe message on standard error).
    s.stdin_fd.reset();
    // A healthy worker ends at once; one that is stopped or stuck gets the
    // grace and is then killed.
    const pid_t pid = s.child.pid;
    if (!await_end(pid, deadline)) {
        kill_child(s.child);
        (void)await_end(pid, std::nullopt);
    }
    reap_child(s.child);
    s.handover.remove_directory();
    s.stdout_fd.reset();
    s.closed = true;
}

void LkhWorker::kill() noexcept {
    if (!state_ || state_->closed) return;
    // A broken worker is killed by shutdown rather than asked to end.
    if (!state_->broken) state_->broken = "ended before it served";
    shutdown();
}

}  // namespace quelmar
