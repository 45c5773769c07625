// Faults at the process boundaries of "solve-json", through the real
// executable with real workers: signals to the solver or its process group,
// a worker killed or stopped mid-solve, an unsafe TMPDIR. Every case runs with
// a private TMPDIR that must be empty afterwards, and the test process is a
// child subreaper, so a worker that outlived its solver would be found here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lkh_parallel/process_watch.h"
#include "main/solve_command.h"
#include "metric/metric.h"
#include "protocol/request_problem.h"
#include "support/json_at.h"
#include "support/private_tmpdir.h"
#include "support/running_program.h"
#include "support/scoped_current_path.h"
#include "util/json.h"
#include "util/os.h"
#include "util/rng.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunningProgram;
using testing::wait_until;

// Random integer points; "fast" profile; seconds and LKH workers as given.
std::string request(size_t n, std::string_view mode, uint64_t max_seconds, uint64_t workers,
                    std::string_view overrides = {}) {
    XorShift64Star rng(n * 7 + 1);
    std::string points;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) points += ',';
        points += '[' + std::to_string(rng.next_below(100000)) + ',' +
                  std::to_string(rng.next_below(100000)) + ']';
    }
    std::string out = R"({"schema_version":1,"job_id":"faults","profile":"fast","solver_mode":")";
    out += mode;
    out += R"(","problem":{"metric":"EXACT_2D","points":[)" + points + "]}";
    out += R"(,"runtime":{"max_seconds":)" + std::to_string(max_seconds) +
           R"(,"workers":{"run":1,"batch":1,"lkh":)" + std::to_string(workers) + "}}";
    if (!overrides.empty()) out += std::string(",\"overrides\":") + std::string(overrides);
    out += '}';
    return out;
}

// The cost of `route` on the points of `request_text`, as the solver scales
// them; -1 for a route that is not a tour of them.
int64_t request_route_cost(const std::string& request_text, const JsonValue& route) {
    const auto request = parse_json(request_text);
    if (!request.has_value()) return -1;
    std::vector<Point2d> points;
    for (const JsonValue& p : at(at(*request, "problem"), "points").as_array()) {
        points.push_back(Point2d{static_cast<double>(p.as_array()[0].as_u64()),
                                 static_cast<double>(p.as_array()[1].as_u64())});
    }
    const size_t n = points.size();
    auto metric = Metric::euclidean_2d(std::move(points), kRequestCoordinateScale);
    const auto& nodes = route.as_array();
    if (!metric.has_value() || nodes.size() != n) return -1;
    std::vector<bool> seen(n, false);
    int64_t cost = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint64_t node = nodes[k].as_u64();
        if (node >= n || seen[node]) return -1;
        seen[node] = true;
        cost += metric->distance(node, nodes[(k + 1) % n].as_u64());
    }
    return cost;
}

// The code and message of an error document.
struct ErrorAnswer {
    std::string code;
    std::string message;
};
ErrorAnswer error_answer(const std::string& document) {
    const auto doc = parse_json(document);
    EXPECT_TRUE(doc.has_value()) << document;
    if (!doc.has_value()) return {};
    const JsonValue& error = at(*doc, "error");
    return {at(error, "code").as_string(), at(error, "message").as_string()};
}

// Two LKH workers, or one on a machine (or a pin) with one processor, where
// more would be refused as settings.
uint64_t two_workers() { return std::min<uint64_t>(2, available_processors()); }

// The "heavy" profile instead of "fast".
std::string heavy(std::string text) {
    text.replace(text.find(R"("profile":"fast")"), 16, R"("profile":"heavy")");
    return text;
}

// LKH limits of 100 ms for every step.
constexpr std::string_view kShortLimits =
    R"({"lkh_cooperation":{"limits":{"seed_ms":100,"scout_ms":100,"intensify_ms":100,)"
    R"("kick_ms":100,"final_polish_ms":100}}})";

// LKH limits no step reaches, however loaded the machine.
constexpr std::string_view kUnboundLimits =
    R"({"lkh_cooperation":{"limits":{"seed_ms":600000,"scout_ms":600000,)"
    R"("intensify_ms":600000,"kick_ms":600000,"final_polish_ms":600000}}})";

class ProcessFaults : public PrivateTmpdirTest {
 protected:
    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // How far a solve has come: a worker's LKH directory exists (the solve has
    // made something of every kind to clean up), or its request file is gone
    // too (the search runs).
    enum class Stage { WorkerDirectory, Search };

    // The solver's workers once it has `count` of them (at least) and has come
    // to `stage`; empty when it has not after 60 s.
    std::vector<pid_t> await_workers(const RunningProgram& solver, size_t count, Stage stage) {
        auto has = [&](std::string_view prefix) {
            const std::vector<std::string> names = entries(tmp_);
            return std::any_of(names.begin(), names.end(),
                               [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
        };
        std::vector<pid_t> workers;
        const bool came = wait_until(
            [&] {
                workers = solver.children();
                return workers.size() >= count && has("quelmar_lkh_") &&
                       (stage != Stage::Search || !has("quelmar_tsp_request_"));
            },
            60s);
        return came ? workers : std::vector<pid_t>{};
    }

    // Nothing in the private TMPDIR, no child process (zombies included).
    void expect_no_leftovers() {
        const std::vector<std::string> left = entries(tmp_);
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << left.front();
        int status = 0;
        const pid_t child = waitpid(-1, &status, WNOHANG);
        EXPECT_EQ(child, -1) << "a child process outlived the solver";
        EXPECT_EQ(errno, ECHILD);
    }
};

TEST_F(ProcessFaults, AControlCharacterInTmpdirIsRefusedBeforeAnyFileIsMade) {
    for (std::string_view tail : {"x\nMOVE_TYPE = 2", "tab\there", "del\x7f"}) {
        SCOPED_TRACE(tail);
        const fs::path unsafe = tmp_ / std::string(tail);
        ASSERT_TRUE(fs::create_directory(unsafe));
        setenv("TMPDIR", unsafe.c_str(), 1);
        for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
            RunningProgram solver(QUELMAR_EXE, {"solve-json"}, request(20, mode, 1, 1));
            const auto run = solver.finish();
            EXPECT_EQ(run.exit_code, 4);
            EXPECT_EQ(run.err, "");
            const ErrorAnswer error = error_answer(run.out);
            EXPECT_EQ(error.code, "initialization_failure");
            EXPECT_EQ(error.message,
                      "unable to create temporary problem: the temporary directory path "
                      "contains a control character");
            EXPECT_NE(run.out.find(R"("job_id":"faults")"), std::string::npos);
            EXPECT_TRUE(entries(unsafe).empty());
        }
        setenv("TMPDIR", tmp_.c_str(), 1);
        fs::remove(unsafe);
        expect_no_leftovers();
    }
}

bool has_entry_starting(const std::vector<std::string>& names, std::string_view prefix) {
    for (const std::string& name : names) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// A solve of the "heavy" profile on 2000 points runs until its 60 s limit, so
// every signal below lands mid-solve.
std::string long_request(std::string_view mode) {
    return heavy(request(2000, mode, 60, two_workers()));
}

// The test process's soft limit of `resource` lowered to `soft` while alive;
// its children inherit it.
class ScopedSoftLimit {
 public:
    ScopedSoftLimit(int resource, rlim_t soft) : resource_(resource) {
        ::getrlimit(resource_, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = std::min(soft, old_.rlim_max);
        ::setrlimit(resource_, &lowered);
    }
    ~ScopedSoftLimit() { ::setrlimit(resource_, &old_); }
    ScopedSoftLimit(const ScopedSoftLimit&) = delete;
    ScopedSoftLimit& operator=(const ScopedSoftLimit&) = delete;

 private:
    int resource_;
    rlimit old_{};
};

// Whether `pid` has a handler of its own for `sig` (/proc's SigCgt).
bool handles(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
        }
    }
    return false;
}

// Every signal whose default action ends the process, sent by another
// process: the core-dumping ones, the real-time ones and the faults' among
// them. Each is sent once a worker's LKH directory exists (the solve has
// made something of every kind to clean up), and some once the request file
// is gone too (the search runs).
TEST_F(ProcessFaults, ATerminationSignalEndsTheSolveByThatSignalAndLeavesNothing) {
    struct Case {
        std::string_view mode;
        int signal;
        bool past_setup;  // wait until the request file is gone (the search runs)
    };
    const Case cases[] = {
        {"hybrid_kolvane", SIGTERM, false}, {"hybrid_kolvane", SIGINT, false},
        {"kolvane", SIGHUP, true},          {"kolvane", SIGTERM, true},
        {"hybrid_kolvane", SIGINT, true},   {"hybrid_kolvane", SIGQUIT, false},
        {"kolvane", SIGUSR1, true},         {"kolvane", SIGUSR2, false},
        {"hybrid_kolvane", SIGALRM, false}, {"kolvane", SIGVTALRM, false},
        {"kolvane", SIGPROF, true},         {"hybrid_kolvane", SIGXCPU, false},
        {"kolvane", SIGIO, false},          {"hybrid_kolvane", SIGPWR, true},
        {"kolvane", SIGSTKFLT, false},      {"hybrid_kolvane", SIGRTMIN, false},
        {"kolvane", SIGRTMAX, true},        {"kolvane", SIGABRT, true},
        {"hybrid_kolvane", SIGABRT, false}, {"kolvane", SIGSEGV, true},
        {"hybrid_kolvane", SIGBUS, false},  {"kolvane", SIGFPE, false},
        {"kolvane", SIGILL, true},          {"hybrid_kolvane", SIGTRAP, false},
        {"kolvane", SIGSYS, true},
    };
    // No core file of the signals that dump one in the working directory.
    const ScopedSoftLimit no_core(RLIMIT_CORE, 0);
    for (const Case& c : cases) {
        const std::string name =
            std::string(strsignal(c.signal)) + ", " + std::string(c.mode) +
            (c.past_setup ? ", once the search runs" : ", once a worker has its LKH directory");
        SCOPED_TRACE(name);
        RunningProgram solver(QUELMAR_EXE, {"solve-json"}, long_request(c.mode));
        const std::vector<pid_t> workers =
            await_workers(solver, 1, c.past_setup ? Stage::Search : Stage::WorkerDirectory);
        ASSERT_FALSE(workers.empty());
        int sent = c.signal;
        if (handles(solver.pid(), c.signal)) {
            // A sanitizer build's runtime has its own fault handlers, there
            // before main and kept: the solve is ended by SIGTERM instead.
            std::printf("[  NOTE    ] %s: left to the handler that was there first\n",
                        name.c_str());
            sent = SIGTERM;
        }
        ASSERT_EQ(::kill(solver.pid(), sent), 0);
        const auto run = solver.finish();
        EXPECT_EQ(run.signal, sent);
        EXPECT_EQ(run.out, "");
        for (pid_t worker : workers) EXPECT_NE(::kill(worker, 0), 0) << worker;
        expect_no_leftovers();
    }
}

// Ctrl-C in a terminal: SIGINT to the solver and every worker at once.
TEST_F(ProcessFaults, AnInterruptOfTheWholeProcessGroupLeavesNothing) {
    for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
        SCOPED_TRACE(mode);
        RunningProgram solver(QUELMAR_EXE, {"solve-json"}, long_request(mode),
                              /*own_process_group=*/true);
        ASSERT_TRUE(wait_until([&] { return solver.children().size() >= two_workers(); }, 60s));
        ASSERT_EQ(::kill(-solver.pid(), SIGINT), 0);
        const auto run = solver.finish();
        EXPECT_EQ(run.signal, SIGINT);
        EXPECT_EQ(run.out, "");
        expect_no_leftovers();
    }
}

// A caller that blocks SIGTERM (as some process managers and threaded callers
// leave it) before starting the solver still stops it with one.
TEST_F(ProcessFaults, ATerminationSignalBlockedByTheCallerStillEndsTheSolve) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    // Started with the mask of this thread.
    RunningProgram solver(QUELMAR_EXE, {"solve-json"}, long_request("kolvane"));
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
    const std::vector<pid_t> workers = await_workers(solver, 1, Stage::WorkerDirectory);
    ASSERT_FALSE(workers.empty());
    ASSERT_EQ(::kill(solver.pid(), SIGTERM), 0);
    const auto run = solver.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out, "");
    for (pid_t worker : workers) EXPECT_NE(::kill(worker, 0), 0) << worker;
    expect_no_leftovers();
}

// Whether the process runs the solver's executable (not the shell before it,
// nor the shell's sleep).
bool runs_solver(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && fs::equivalent(exe, QUELMAR_EXE, ec);
}

// The unshare option that gives a shell a mount namespace of its own with a
// bare /dev: "-m", or "-rm" (inside a user namespace of its own, where a user
// without privileges may mount); empty, with unshare's message in `why`,
// where neither can be made.
std::string bare_dev_namespace(std::string& why) {
    for (const char* option : {"-m", "-rm"}) {
        const auto probe = testing::run_program(
            "/usr/bin/unshare",
            {option, "/bin/sh", "-c",
             "mount -t tmpfs none /dev && test ! -e /dev/null -a ! -e /dev/fd"});
        if (probe.exit_code == 0) return option;
        why = probe.err;
    }
    return {};
}

// How a solve whose standard descriptors are closed by `redirections` ends,
// started from a shell, in a mount namespace of its own without /dev/null
// when `unshare` gives its option.
testing::ProgramRun run_with_closed(std::string_view redirections, const std::string& unshare) {
    const std::string run_it = "exec \"$0\" solve-json " + std::string(redirections);
    // A request with workers: the solve opens pipes and files for them.
    const std::string text = request(60, "kolvane", 1, two_workers());
    if (unshare.empty()) return testing::run_program("/bin/sh", {"-c", run_it, QUELMAR_EXE}, text);
    return testing::run_program(
        "/usr/bin/unshare",
        {unshare, "/bin/sh", "-c", "mount -t tmpfs none /dev && " + run_it, QUELMAR_EXE}, text);
}

// Closed standard descriptors are filled before anything is opened: a closed
// standard input reads as an empty request, and an answer to a closed
// standard output reaches no one, as when any write to it fails. Else the
// solver's own files would take their numbers.
TEST_F(ProcessFaults, AClosedStandardDescriptorIsNeverTakenByTheSolversOwnFiles) {
    const auto empty = testing::run_program(QUELMAR_EXE, {"solve-json"}, "");
    ASSERT_EQ(empty.exit_code, 2);
    const std::string lost = "failed printing to stdout: Bad file descriptor (os error 9)\n";
    struct Case {
        std::string_view redirections;
        int exit_code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"<&-", 2, empty.out, ""},
        {">&-", 1, "", lost},
        {"<&- >&-", 1, "", lost},
    };
    std::string why;
    const std::string bare_dev = bare_dev_namespace(why);
    for (const bool without_dev_null : {false, true}) {
        if (without_dev_null && bare_dev.empty()) {
            GTEST_SKIP() << "no mount namespace can be made here, so the cases without "
                            "/dev/null are not run: "
                         << why;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.redirections) + (without_dev_null ? ", no /dev/null" : ""));
            const auto run = run_with_closed(c.redirections, without_dev_null ? bare_dev : "");
            EXPECT_EQ(run.signal, 0);
            EXPECT_EQ(run.exit_code, c.exit_code);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
            expect_no_leftovers();
        }
    }
}

// Where descriptor `fd` of process `pid` leads.
std::string descriptor_target(pid_t pid, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
        .string();
}

// A closed standard error is filled too: the solver and its workers hold
// /dev/null there, not a file or pipe of the solve's own that its messages
// would be written into.
TEST_F(ProcessFaults, AClosedStandardErrorIsFilledForTheSolverAndItsWorkers) {
    RunningProgram solver("/bin/sh", {"-c", "exec \"$0\" solve-json 2>&-", QUELMAR_EXE},
                          long_request("kolvane"));
    const std::vector<pid_t> workers = await_workers(solver, two_workers(), Stage::Search);
    ASSERT_FALSE(workers.empty());
    EXPECT_EQ(descriptor_target(solver.pid(), 2), "/dev/null");
    for (pid_t worker : workers) EXPECT_EQ(descriptor_target(worker, 2), "/dev/null") << worker;
    ASSERT_EQ(::kill(solver.pid(), SIGTERM), 0);
    EXPECT_EQ(solver.finish().signal, SIGTERM);
    expect_no_leftovers();
}

// The mask of `key` ("SigIgn", "SigBlk", ...) in /proc/{pid}/status.
uint64_t signal_mask(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(std::string(key) + ":", 0) == 0) {
            return std::stoull(line.substr(key.size() + 1), nullptr, 16);
        }
    }
    return 0;
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

// Signals the caller left ignored (as nohup leaves SIGHUP) stay ignored in
// the solver and in its workers: SIGUSR1 then does nothing, and the SIGTERM
// that follows ends the solve.
TEST_F(ProcessFaults, SignalsTheCallerIgnoredStayIgnoredInTheSolverAndItsWorkers) {
    RunningProgram solver(
        "/usr/bin/env", {"--ignore-signal=HUP", "--ignore-signal=USR1", QUELMAR_EXE, "solve-json"},
        long_request("kolvane"));
    const std::vector<pid_t> workers = await_workers(solver, two_workers(), Stage::WorkerDirectory);
    ASSERT_FALSE(workers.empty());
    const uint64_t ignored = bit(SIGHUP) | bit(SIGUSR1);
    EXPECT_EQ(signal_mask(solver.pid(), "SigIgn") & ignored, ignored);
    for (pid_t worker : workers) {
        EXPECT_EQ(signal_mask(worker, "SigIgn") & ignored, ignored) << worker;
    }
    ASSERT_EQ(::kill(solver.pid(), SIGUSR1), 0);
    ASSERT_EQ(::kill(solver.pid(), SIGTERM), 0);
    const auto run = solver.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out, "");
    expect_no_leftovers();
}

// SIGCHLD inherited as ignored would have the kernel reap a worker the
// moment it dies, freeing its pid while the solve still holds it: set to
// its default, a worker killed while the solver stands still stays a zombie
// until the solver reaps it.
TEST_F(ProcessFaults, AnInheritedIgnoredSigchldLetsNoWorkerBeReapedBehindTheSolve) {
    RunningProgram solver("/usr/bin/env", {"--ignore-signal=CHLD", QUELMAR_EXE, "solve-json"},
                          long_request("kolvane"));
    const std::vector<pid_t> workers = await_workers(solver, two_workers(), Stage::WorkerDirectory);
    ASSERT_FALSE(workers.empty());
    // Every thread of the solver stands still before its worker dies: it
    // cannot notice the death and reap the worker itself.
    ASSERT_EQ(::kill(solver.pid(), SIGSTOP), 0);
    auto state = [](const std::string& stat_path) {
        std::ifstream in(stat_path);
        std::string stat;
        std::getline(in, stat);
        return process_state_in_stat(stat).value_or('-');
    };
    const fs::path tasks = "/proc/" + std::to_string(solver.pid()) + "/task";
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            for (const auto& task : fs::directory_iterator(tasks, ec)) {
                if (state((task.path() / "stat").string()) != 'T') return false;
            }
            return !ec;
        },
        60s));
    const pid_t victim = workers.front();
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    // Dead: a zombie while unreaped, gone once reaped.
    char seen = '?';
    ASSERT_TRUE(wait_until(
        [&] {
            seen = state("/proc/" + std::to_string(victim) + "/stat");
            return seen == 'Z' || seen == '-';
        },
        60s));
    EXPECT_EQ(seen, 'Z');
    ASSERT_EQ(::kill(solver.pid(), SIGCONT), 0);
    ASSERT_EQ(::kill(solver.pid(), SIGTERM), 0);
    const auto run = solver.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    expect_no_leftovers();
}

// A real-time signal under a signal-queue limit of 0 still ends the solve by
// that signal after its clean-up (raise() would be refused there; kill() is
// not).
TEST_F(ProcessFaults, ARealTimeSignalUnderNoSignalQueueEndsTheSolveByIt) {
    std::optional<RunningProgram> solver;
    {
        // Inherited by the solver and its workers.
        const ScopedSoftLimit no_queue(RLIMIT_SIGPENDING, 0);
        solver.emplace(QUELMAR_EXE, std::vector<std::string>{"solve-json"},
                       long_request("kolvane"));
    }
    ASSERT_FALSE(await_workers(*solver, two_workers(), Stage::WorkerDirectory).empty());
    ASSERT_EQ(::kill(solver->pid(), SIGRTMIN + 3), 0);
    const auto run = solver->finish();
    EXPECT_EQ(run.signal, SIGRTMIN + 3);
    EXPECT_EQ(run.exit_code, -1);
    expect_no_leftovers();
}

// An environment variable set while alive, the old value restored after.
class ScopedEnv {
 public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
    const char* name_;
    std::optional<std::string> old_;
};

// A profiler loaded with LD_PRELOAD installs its handlers before main: the
// solver and its workers keep them, so its ticks (SIGPROF every millisecond
// of CPU time) and its SIGUSR1 end nothing, and the solve answers.
TEST_F(ProcessFaults, AProfilersHandlersFromBeforeMainAreLeftToIt) {
    for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
        SCOPED_TRACE(mode);
        std::optional<RunningProgram> solver;
        {
            const ScopedEnv preload("LD_PRELOAD", QUELMAR_PROFILER_PRELOAD);
#if defined(__SANITIZE_ADDRESS__)
            // The sanitizer runtime would insist on being loaded first.
            const char* asan = std::getenv("ASAN_OPTIONS");
            const ScopedEnv order("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                      ":verify_asan_link_order=0");
#endif
            solver.emplace(QUELMAR_EXE, std::vector<std::string>{"solve-json"},
                           heavy(request(2000, mode, 3, two_workers())));
        }
        ASSERT_FALSE(await_workers(*solver, 1, Stage::WorkerDirectory).empty());
        // (The mask is checked by the unit tests: a look at it from here may
        // catch a thread start, which blocks every signal for a moment.)
        const uint64_t profiler = bit(SIGPROF) | bit(SIGUSR1);
        EXPECT_EQ(signal_mask(solver->pid(), "SigCgt") & profiler, profiler);
        ASSERT_EQ(::kill(solver->pid(), SIGUSR1), 0);
        const auto run = solver->finish();
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 300) << run.err;
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        EXPECT_EQ(at(*doc, "status").as_string(), "success");
        expect_no_leftovers();
    }
}

// A program started on descriptors the test made: `in`, `out` and `err`
// become its standard input, output and error.
pid_t start_on(const std::vector<std::string>& args, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Whether the main thread of `pid` waits in poll() (or ppoll()) now.
bool waits_in_poll(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string call;
    in >> call;
    return call == std::to_string(SYS_poll) || call == std::to_string(SYS_ppoll);
}

// All that can be read from `fd` until its writers close it.
std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

// A standard stream whose open file description the caller made
// non-blocking (it shares the flag with the program): a request that comes
// late, and an answer or a message to an output that is full, are waited for
// in poll() rather than failed. Each case waits until the program is in
// poll(), where the old reads and writes failed with EAGAIN.
TEST_F(ProcessFaults, NonBlockingStandardStreamsAreWaitedOn) {
    // A program that ended early must fail the test, not end it.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string text = request(60, "kolvane", 1, 0);
    struct Case {
        std::string_view name;
        int stream;  // the non-blocking one: 0, 1 or 2
        std::vector<std::string> args;
        std::string_view late_input;
        int exit_code;
        std::string_view expected;  // at the start of what the stream carries
    };
    const Case cases[] = {
        {"a request that comes late",
         0,
         {QUELMAR_EXE, "solve-json"},
         text,
         0,
         R"({"schema_version":1,"status":"success")"},
        {"an answer to a full output",
         1,
         {QUELMAR_EXE, "solve-json"},
         text,
         0,
         R"({"schema_version":1,"status":"success")"},
        {"a message to a full standard error",
         2,
         {QUELMAR_EXE, "--lkh-worker"},
         "",
         2,
         "LKH worker error: LKH worker --problem is required\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pipes[3][2];
        for (auto& p : pipes) ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        // The program's end of the stream: its read end for 0, write end else.
        const int theirs = c.stream == 0 ? pipes[0][0] : pipes[c.stream][1];
        ASSERT_EQ(::fcntl(theirs, F_SETFL, ::fcntl(theirs, F_GETFL) | O_NONBLOCK), 0);
        size_t filled = 0;
        if (c.stream != 0) {
            // Full before the program writes: its first write meets EAGAIN.
            const std::string block(4096, 'x');
            for (ssize_t n; (n = ::write(theirs, block.data(), block.size())) > 0;) {
                filled += static_cast<size_t>(n);
            }
            // The whole request at once: the answer is what waits.
            ASSERT_EQ(::write(pipes[0][1], c.late_input.data(), c.late_input.size()),
                      static_cast<ssize_t>(c.late_input.size()));
            ::close(pipes[0][1]);
        }
        const pid_t pid = start_on(c.args, pipes[0][0], pipes[1][1], pipes[2][1]);
        ASSERT_GT(pid, 0);
        ::close(pipes[0][0]);
        ::close(pipes[1][1]);
        ::close(pipes[2][1]);
        EXPECT_TRUE(wait_until([&] { return waits_in_poll(pid); }, 60s));
        if (c.stream == 0) {
            EXPECT_EQ(::write(pipes[0][1], c.late_input.data(), c.late_input.size()),
                      static_cast<ssize_t>(c.late_input.size()));
            ::close(pipes[0][1]);
        }
        // Both outputs at once: the one not read could fill up too.
        std::string other;
        std::thread reader([&] { other = drain(pipes[c.stream == 2 ? 1 : 2][0]); });
        std::string carried = drain(pipes[c.stream == 2 ? 2 : 1][0]);
        reader.join();
        ::close(pipes[1][0]);
        ::close(pipes[2][0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        ASSERT_GE(carried.size(), filled);
        EXPECT_EQ(carried.substr(filled, c.expected.size()), c.expected) << other;
        if (c.exit_code == 0) {
            EXPECT_EQ(carried.back(), '\n');
            EXPECT_TRUE(parse_json(carried.substr(filled)).has_value());
        }
        expect_no_leftovers();
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Under a stack limit of 64 KiB (`ulimit -s 64`) every command answers, and
// a solve of 2000 points with no worker, with two and with the seed race:
// no large buffer sits on a stack, and every thread the program starts has
// a stack of its own size. Not in the sanitizer build, whose instrumented
// frames need several times the stack; scripts/test.sh runs it in a Release
// build.
TEST_F(ProcessFaults, EveryCommandWorksUnderASmallStackLimit) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"--version"}, ""},
        {{"--self-check"}, ""},
        {{"settings-json"}, "{}"},
        {{"resolve-settings-json"}, R"({"schema_version":1,"profile":"heavy"})"},
        {{"solve-json"}, request(2000, "kolvane", 2, 0)},
        {{"solve-json"}, request(2000, "kolvane", 2, two_workers())},
        {{"solve-json"}, request(2000, "hybrid_kolvane", 2, two_workers())},
    };
    for (const Case& c : cases) {
        std::string command = "ulimit -s 64 && exec \"$0\"";
        for (const std::string& arg : c.args) command += " " + arg;
        SCOPED_TRACE(command + " " + c.input.substr(0, 60));
        const auto run = testing::run_program("/bin/sh", {"-c", command, QUELMAR_EXE}, c.input);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (c.args.front() != "--version") {
            const auto doc = parse_json(run.out);
            ASSERT_TRUE(doc.has_value()) << run.out << run.err;
            EXPECT_EQ(at(*doc, "status").as_string(), "success");
        }
        expect_no_leftovers();
    }
}
#endif

// A write past the file-size limit fails as an error (SIGXFSZ is ignored)
// and the solve answers with its document, leaving nothing: the solver's own
// write gives "initialization_failure", a worker's "lkh_failure". The limit
// is set before exec, in the solver for the first, and for the second only
// in the workers.
TEST_F(ProcessFaults, AFileSizeLimitGetsTheErrorDocumentAndLeavesNothing) {
    const std::string text = request(200, "kolvane", 5, two_workers());
    {
        SCOPED_TRACE("the solver's request file");
        // 512-byte blocks: far less than the 200 points.
        const auto run = testing::run_program(
            "/bin/sh", {"-c", "ulimit -f 1 && exec \"$0\" solve-json", QUELMAR_EXE}, text);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, 4);
        EXPECT_EQ(run.err, "");
        const ErrorAnswer error = error_answer(run.out);
        EXPECT_EQ(error.code, "initialization_failure");
        EXPECT_EQ(error.message, "unable to write temporary problem: File too large (os error 27)");
        expect_no_leftovers();
    }
    {
        SCOPED_TRACE("a worker's copy of the problem");
        // The workers run the program through a script that sets the limit
        // first: the solver (this process) writes under none.
        const fs::path bin = tmp_.parent_path() / (tmp_.filename().string() + "-bin");
        fs::create_directory(bin);
        const fs::path limited = bin / "quelmar";
        std::ofstream(limited) << "#!/bin/sh\nulimit -f 1 && exec '" << QUELMAR_EXE << "' \"$@\"\n";
        fs::permissions(limited, fs::perms::owner_all);
        SolveCommandSeams seams = default_solve_command_seams();
        seams.read_input = [&]() -> Result<std::string, ProtocolError> {
            return std::string(text);
        };
        seams.locate_executable = [&]() -> Result<fs::path, std::string> {
            return fs::path(limited);
        };
        const SolveCommandOutcome outcome = run_solve_command(seams);
        fs::remove_all(bin);
        ASSERT_TRUE(outcome.document.has_value());
        EXPECT_EQ(outcome.exit_code, 5) << *outcome.document;
        const ErrorAnswer error = error_answer(*outcome.document);
        EXPECT_EQ(error.code, "lkh_failure");
        // Either worker may have been the first to fail.
        const std::string& message = error.message;
        auto failed = [](int worker) {
            return "LKH bridge error: parallel LKH worker " + std::to_string(worker) +
                   " failed to initialize: I/O error: File too large (os error 27)";
        };
        EXPECT_TRUE(message == failed(1) || message == failed(2)) << message;
        expect_no_leftovers();
    }
}

// A worker killed or terminated mid-solve, while it starts (loading LKH) or
// while it serves: the solve still answers with a document, and
// nothing of the worker is left.
TEST_F(ProcessFaults, AWorkerEndedBySignalLeavesNoFileBehind) {
    struct Case {
        std::string_view name;
        int signal;
        bool during_startup;
    };
    const Case cases[] = {
        {"SIGKILL while serving", SIGKILL, false},
        {"SIGTERM while serving", SIGTERM, false},
        {"SIGKILL while loading", SIGKILL, true},
        {"SIGTERM while loading", SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProgram solver(QUELMAR_EXE, {"solve-json"},
                              heavy(request(2000, "kolvane", 3, two_workers())));
        pid_t victim = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                const std::vector<std::string> names = entries(tmp_);
                for (pid_t worker : solver.children()) {
                    // A worker that reuses the shared preprocessing loads in a
                    // moment: at start-up it is taken as soon as it exists.
                    const bool loading =
                        has_entry_starting(names, "quelmar_lkh_" + std::to_string(worker) + "_");
                    const bool served =
                        !loading && !has_entry_starting(names, "quelmar_tsp_request_");
                    if (c.during_startup || served) {
                        victim = worker;
                        return true;
                    }
                }
                return false;
            },
            60s));
        ASSERT_EQ(::kill(victim, c.signal), 0);
        const auto run = solver.finish();
        EXPECT_EQ(run.signal, 0);
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        if (c.during_startup) {
            // Unless the worker finished loading first, its start-up fails the solve.
            EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.out;
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.out;
        }
        expect_no_leftovers();
    }
}

// A worker stopped mid-solve (SIGSTOP) holds up its request for at most the
// request's limit and the grace; the solve ends with its document.
TEST_F(ProcessFaults, AStoppedWorkerCannotHoldTheSolveBeyondItsLimitAndGrace) {
    for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
        SCOPED_TRACE(mode);
        const auto start = std::chrono::steady_clock::now();
        RunningProgram solver(QUELMAR_EXE, {"solve-json"},
                              heavy(request(500, mode, 3, two_workers(), kShortLimits)));
        const std::vector<pid_t> workers = await_workers(solver, two_workers(), Stage::Search);
        ASSERT_FALSE(workers.empty());
        // Slot 0, the first worker started, takes every request of a
        // single-threaded search.
        ASSERT_EQ(::kill(*std::min_element(workers.begin(), workers.end()), SIGSTOP), 0);
        const auto run = solver.finish();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        EXPECT_EQ(at(*doc, "status").as_string(), "success");
        // The 3 s search, one request's 10.2 s allowance, and ample room for
        // start-up on a loaded machine.
        EXPECT_LT(took, 120s);
        expect_no_leftovers();
    }
}

// Whether the process runs a worker's program with `word` among its arguments
// (until it has started that program a new child still runs the solver's).
bool runs_worker_with(pid_t pid, std::string_view word) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    bool worker = false;
    bool with_word = false;
    for (std::string arg; std::getline(in, arg, '\0');) {
        worker = worker || arg == "--lkh-worker";
        with_word = with_word || arg == word;
    }
    return worker && with_word;
}

// A worker stopped (SIGSTOP) as soon as it runs, before its start-up reply,
// fails its start-up like one that closes once its CPU time has stood still
// for the 10 s grace: with workers in "kolvane" the solve fails; in the seed
// race the variant fails (ALPHA, whose worker starts slowest) and the solve
// goes on without it. Either way the worker is killed and reaped.
TEST_F(ProcessFaults, AWorkerStoppedAtStartupFailsItsStartupAfterTheGrace) {
    struct Case {
        std::string_view name;
        std::string_view mode;
        std::string_view victim;  // an argument of the worker to stop
        int exit_code;
    };
    const Case cases[] = {
        {"kolvane with workers", "kolvane", "--lkh-worker", 5},
        {"hybrid_kolvane", "hybrid_kolvane", "alpha", 0},
    };
    auto stalled = [](int worker) {
        return "LKH bridge error: parallel LKH worker " + std::to_string(worker) +
               " made no progress for 10000 ms during startup";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        RunningProgram solver(QUELMAR_EXE, {"solve-json"}, request(2000, c.mode, 1, two_workers()));
        pid_t victim = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                for (pid_t worker : solver.children()) {
                    if (runs_worker_with(worker, c.victim)) victim = worker;
                }
                return victim > 0;
            },
            60s));
        ASSERT_EQ(::kill(victim, SIGSTOP), 0);
        // A hang is a failure here, not a stuck test.
        const bool ended = solver.ends_within(300s);
        if (!ended) {
            ::kill(victim, SIGKILL);
            ::kill(solver.pid(), SIGKILL);
        }
        const auto run = solver.finish();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ended);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out.substr(0, 300);
        EXPECT_EQ(run.err, "");
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        if (c.exit_code == 5) {
            const JsonValue& error = at(*doc, "error");
            EXPECT_EQ(at(error, "code").as_string(), "lkh_failure");
            // Either worker may have been the first to run.
            const std::string message = at(error, "message").as_string();
            EXPECT_TRUE(message == stalled(1) || message == stalled(2)) << message;
        } else {
            EXPECT_EQ(at(*doc, "status").as_string(), "success");
            const JsonValue& alpha =
                at(at(*doc, "diagnostics"), "lkh_seed_race_attempts").as_array().at(0);
            EXPECT_EQ(at(alpha, "candidate_set_type").as_string(), "ALPHA");
            EXPECT_EQ(at(alpha, "status").as_string(), "error");
            EXPECT_EQ(at(alpha, "error").as_string(), stalled(1));
        }
        // The grace after the set-up, and ample room for the rest on a loaded
        // machine.
        EXPECT_LT(took, 150s);
        EXPECT_NE(::kill(victim, 0), 0);
        expect_no_leftovers();
    }
}

// ---- a temporary directory shared with other users -----------------------------

// A solver started through a shell that waits until `go` exists, so that the
// test knows its process id (the shell's, kept by exec) before it makes any
// file, and can plant names with it first.
class HeldSolver {
 public:
    HeldSolver(const fs::path& go, const std::string& input)
        : go_(go),
          program_("/bin/sh",
                   {"-c", R"(while [ ! -e "$1" ]; do sleep 0.01; done; exec "$2" solve-json)", "sh",
                    go.string(), QUELMAR_EXE},
                   input) {}
    ~HeldSolver() { fs::remove(go_); }
    pid_t pid() const { return program_.pid(); }
    RunningProgram& program() { return program_; }
    void release() const { std::ofstream(go_) << "go"; }

 private:
    fs::path go_;
    RunningProgram program_;
};

// Another user's things: owned by "nobody" when this test may give them away
// (as root), else only open to everyone.
void give_away(const fs::path& path) {
    fs::permissions(path, fs::perms::all, fs::perm_options::replace);
    if (::geteuid() == 0) (void)::lchown(path.c_str(), 65534, 65534);
}

// Names the solver and its workers would use, planted before it starts by a
// hostile user who knows its pid: a FIFO and a claim naming the solver at
// the companion names of the first request files, another user's directory,
// a stale directory of this user with such a claim, a link; then files at the
// next 32 request-file names and directories at the first 32 LKH-directory
// names, so that every name a counter counting up would try is taken. None
// of them may stop, slow to a hang, or feed a solve in any mode; all stay as
// they were.
TEST_F(ProcessFaults, NamesPlantedForTheSolversPidDoNotStopASolve) {
    const fs::path control = tmp_.parent_path() / (tmp_.filename().string() + "-go");
    struct Case {
        std::string_view name;
        std::string_view mode;
        uint64_t workers;
    };
    const Case cases[] = {
        {"kolvane without workers", "kolvane", 0},
        {"kolvane with workers", "kolvane", 2},
        {"hybrid_kolvane", "hybrid_kolvane", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSolver solver(control, request(60, c.mode, 5, std::min(c.workers, two_workers())));
        const std::string pid = std::to_string(solver.pid());
        auto name = [&](int k, std::string_view tail) {
            return tmp_ /
                   ("quelmar_tsp_request_" + pid + "_" + std::to_string(k) + std::string(tail));
        };
        std::vector<fs::path> planted;
        for (int k = 0; k < 4; ++k) {
            // The names of the files beside a request's problem file of old.
            planted.push_back(name(k, ".lkc-.claim"));
            ASSERT_EQ(::mkfifo(planted.back().c_str(), 0666), 0);
            planted.push_back(name(k, ".lkc-0000000000000000.claim"));
            std::ofstream(planted.back()) << pid;
        }
        planted.push_back(name(0, ".lkc"));
        ASSERT_EQ(::mkfifo(planted.back().c_str(), 0666), 0);
        planted.push_back(name(1, ".lkc"));
        fs::create_directory(planted.back());
        std::ofstream(planted.back() / "setup.claim") << pid;
        give_away(planted.back() / "setup.claim");
        give_away(planted.back());
        planted.push_back(name(2, ".lkc"));
        fs::create_directory(planted.back());
        fs::permissions(planted.back(), fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(planted.back() / "setup.claim") << pid;
        planted.push_back(name(3, ".lkc"));
        fs::create_directory_symlink(tmp_, planted.back());
        for (int k = 4; k < 4 + 32; ++k) {
            planted.push_back(name(k, ".tsp"));
            std::ofstream(planted.back()) << "taken";
            give_away(planted.back());
        }
        for (int k = 0; k < 32; ++k) {
            planted.push_back(tmp_ / ("quelmar_lkh_" + pid + "_" + std::to_string(k)));
            fs::create_directory(planted.back());
            give_away(planted.back());
        }

        solver.release();
        // A hang is a failure here, not a stuck test.
        const bool ended = solver.program().ends_within(300s);
        if (!ended) ::kill(solver.pid(), SIGKILL);
        const auto run = solver.program().finish();
        ASSERT_TRUE(ended);
        EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
        EXPECT_EQ(run.err, "");
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        EXPECT_EQ(at(*doc, "status").as_string(), "success");
        std::vector<std::string> left = entries(tmp_);
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected;
        for (const fs::path& p : planted) expected.push_back(p.filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(entries(name(2, ".lkc")), std::vector<std::string>{"setup.claim"});
        for (const fs::path& p : planted) fs::remove_all(p);
        expect_no_leftovers();
    }
}

// Links planted where the workers of a solve will make their LKH directories
// ("quelmar_lkh_{pid}_0" for the pids that follow the solver's), leading to a
// directory of the solving user that holds files of the same names. A worker
// killed mid-start and a solve ended by SIGTERM make the solver clean up after
// its workers: it must not delete through the links, nor the directories of
// another solve whose processes have the same pids.
TEST_F(ProcessFaults, CleanUpAfterAWorkerNeverDeletesWhatItDidNotMake) {
    const fs::path control = tmp_.parent_path() / (tmp_.filename().string() + "-go");
    const fs::path victim = tmp_.parent_path() / (tmp_.filename().string() + "-victim");
    fs::create_directory(victim);
    for (std::string_view end : {"a worker killed", "SIGTERM to the solver"}) {
        SCOPED_TRACE(end);
        for (const char* name : {"bridge.par", "problem.tsp"}) std::ofstream(victim / name) << "x";
        HeldSolver solver(control, heavy(request(2000, "kolvane", 60, two_workers())));
        std::vector<fs::path> links;
        // Pids are handed out in turn (threads take some too) and wrap at
        // pid_max.
        long pid_max = 32768;
        std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
        for (long k = 1; k <= 2000; ++k) {
            const long p = (solver.pid() + k) % pid_max;
            links.push_back(tmp_ / ("quelmar_lkh_" + std::to_string(p) + "_0"));
            fs::create_directory_symlink(victim, links.back());
        }
        solver.release();
        std::vector<pid_t> workers;
        ASSERT_TRUE(wait_until(
            [&] {
                workers = solver.program().children();
                std::erase_if(workers, [](pid_t pid) { return !runs_solver(pid); });
                return runs_solver(solver.pid()) && !workers.empty();
            },
            60s));
        // On a busy machine the workers' pids may lie beyond those above:
        // their other directory names, which a clean-up tries too, get links
        // now.
        for (pid_t worker : workers) {
            for (int k = 1; k < 32; ++k) {
                links.push_back(
                    tmp_ / ("quelmar_lkh_" + std::to_string(worker) + "_" + std::to_string(k)));
                std::error_code ec;
                fs::create_directory_symlink(victim, links.back(), ec);
                if (ec) links.pop_back();
            }
        }
        // The live LKH directories of another solve of this user whose
        // processes have the same pids (another pid namespace): private
        // directories of ours by every test, yet not this solve's.
        std::vector<fs::path> others;
        std::vector<pid_t> pids = workers;
        pids.push_back(solver.pid());
        for (pid_t pid : pids) {
            others.push_back(tmp_ / ("quelmar_lkh_" + std::to_string(pid) + "_4000"));
            std::error_code ec;
            if (!fs::create_directory(others.back(), ec)) {
                others.pop_back();
                continue;
            }
            fs::permissions(others.back(), fs::perms::owner_all, fs::perm_options::replace);
            for (const char* name : {"bridge.par", "problem.tsp"}) {
                std::ofstream(others.back() / name) << "x";
            }
        }
        if (end == "a worker killed") {
            ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
            // The solve goes on without it, or fails its start-up: either way
            // it answers.
            const auto run = solver.program().finish();
            EXPECT_EQ(run.signal, 0);
            EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 5) << run.out.substr(0, 300);
        } else {
            ASSERT_EQ(::kill(solver.pid(), SIGTERM), 0);
            const auto run = solver.program().finish();
            EXPECT_EQ(run.signal, SIGTERM);
        }
        EXPECT_TRUE(fs::exists(victim / "bridge.par"));
        EXPECT_TRUE(fs::exists(victim / "problem.tsp"));
        for (const fs::path& link : links) {
            EXPECT_TRUE(fs::is_symlink(link)) << link;
            fs::remove(link);
        }
        for (const fs::path& other : others) {
            EXPECT_TRUE(fs::exists(other / "bridge.par")) << other;
            EXPECT_TRUE(fs::exists(other / "problem.tsp")) << other;
            fs::remove_all(other);
        }
        expect_no_leftovers();
    }
    fs::remove_all(victim);
}

// The answer waits on a full standard output (a caller that does not read
// yet): a termination signal still ends the solve at once, by that signal.
TEST_F(ProcessFaults, ASignalEndsASolveWhoseAnswerWaitsOnAFullOutput) {
    RunningProgram solver(QUELMAR_EXE, {"solve-json"}, request(1000, "kolvane", 1, 1));
    solver.shrink_output_pipe(4096);
    ASSERT_TRUE(wait_until([&] { return solver.output_waiting() >= 4096; }, 120s));
    ASSERT_FALSE(solver.ends_within(200ms));
    ASSERT_EQ(::kill(solver.pid(), SIGTERM), 0);
    EXPECT_TRUE(solver.ends_within(1s));
    const auto run = solver.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    expect_no_leftovers();
}

// Another problem file of this user renamed over the request's file right
// after its making, as another user can do in a temporary directory without
// the sticky bit: the solve and its workers read what was made, and the
// answer is the request's. TMPDIR given as "." too, which once turned every
// check of the temporary directory off.
TEST_F(ProcessFaults, AProblemRenamedOverTheRequestFileIsNeverSolved) {
    struct Case {
        std::string_view name;
        std::string_view mode;
        uint64_t workers;
        bool relative_tmpdir;
    };
    const Case cases[] = {
        {"kolvane in-process", "kolvane", 0, false},
        {"kolvane with workers", "kolvane", 2, false},
        {"hybrid_kolvane", "hybrid_kolvane", 1, false},
        {"kolvane with workers, TMPDIR .", "kolvane", 2, true},
        {"hybrid_kolvane, TMPDIR .", "hybrid_kolvane", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedCurrentPath> inside;
        if (c.relative_tmpdir) {
            inside.emplace(tmp_);
            setenv("TMPDIR", ".", 1);
        }
        const std::string text = request(200, c.mode, 2, std::min(c.workers, two_workers()));
        // A problem of the same size made by this user: every check of owner
        // and type passes for it.
        std::string decoy =
            "NAME: decoy\nTYPE: TSP\nDIMENSION: 200\nEDGE_WEIGHT_TYPE: EUC_2D\n"
            "NODE_COORD_SECTION\n";
        for (int i = 1; i <= 200; ++i) {
            decoy += std::to_string(i) + " " + std::to_string(i * 7919 % 1000) + " " +
                     std::to_string(i * 104729 % 1000) + "\n";
        }
        decoy += "EOF\n";
        auto decoy_file = write_temp_problem_file(decoy, temp_directory());
        ASSERT_TRUE(decoy_file.has_value());

        SolveCommandSeams seams = default_solve_command_seams();
        seams.read_input = [&]() -> Result<std::string, ProtocolError> {
            return std::string(text);
        };
        seams.locate_executable = []() -> Result<fs::path, std::string> {
            return fs::path(QUELMAR_EXE);
        };
        bool swapped = false;
        seams.solve = [&](const SolveJob& job) {
            swapped = ::rename(decoy_file->path().c_str(), job.problem->name().c_str()) == 0;
            return solve_tsp(job);
        };
        const SolveCommandOutcome outcome = run_solve_command(seams);
        EXPECT_TRUE(swapped);
        ASSERT_TRUE(outcome.document.has_value());
        EXPECT_EQ(outcome.exit_code, 0) << outcome.document->substr(0, 300);
        const auto doc = parse_json(*outcome.document);
        ASSERT_TRUE(doc.has_value());
        ASSERT_EQ(at(*doc, "status").as_string(), "success") << outcome.document->substr(0, 300);
        EXPECT_EQ(request_route_cost(text, at(*doc, "route_indices")),
                  static_cast<int64_t>(at(*doc, "cost_scaled").as_u64()));

        decoy_file->drop();
        inside.reset();
        setenv("TMPDIR", tmp_.c_str(), 1);
        // Only the decoy stays, under the request file's name: not ours to remove.
        const std::vector<std::string> left = entries(tmp_);
        EXPECT_EQ(left.size(), 1U);
        for (const std::string& name : left) fs::remove(tmp_ / name);
        expect_no_leftovers();
    }
}

// The executable replaced by another file, then removed, while a solve that
// started from it waits for its request: its workers still run the program
// the solve runs, in both modes.
TEST_F(ProcessFaults, WorkersRunTheSolversProgramEvenOnceItsFileIsReplaced) {
    const fs::path bin = tmp_.parent_path() / (tmp_.filename().string() + "-bin");
    fs::create_directory(bin);
    const fs::path go = bin / "go";
    const fs::path input = bin / "request.json";
    for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
        SCOPED_TRACE(mode);
        const fs::path exe = bin / "quelmar";
        fs::copy_file(QUELMAR_EXE, exe, fs::copy_options::overwrite_existing);
        std::ofstream(input) << request(200, mode, 2, two_workers());
        // The solver runs from the copy at once and reads its request only
        // once `go` exists.
        RunningProgram shell(
            "/bin/sh",
            {"-c", R"((until [ -e "$1" ]; do sleep 0.01; done; cat "$2") | "$3" solve-json)", "sh",
             go.string(), input.string(), exe.string()},
            "");
        ASSERT_TRUE(wait_until(
            [&] {
                for (pid_t pid : shell.children()) {
                    std::error_code ec;
                    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe)
                        return true;
                }
                return false;
            },
            60s));
        std::ofstream(bin / "other") << "#!/bin/sh\nexit 1\n";
        fs::permissions(bin / "other", fs::perms::owner_all);
        fs::rename(bin / "other", exe);
        fs::remove(exe);
        std::ofstream(go) << "go";
        const auto run = shell.finish();
        fs::remove(go);
        EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 300) << run.err;
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        EXPECT_EQ(at(*doc, "status").as_string(), "success");
        expect_no_leftovers();
    }
    fs::remove_all(bin);
}

#if !defined(__SANITIZE_ADDRESS__)
// The document a run answered with, checked against its exit status: 0 with
// "success", else the error code's own status.
void expect_a_document_for_the_status(const testing::ProgramRun& run) {
    const auto doc = parse_json(run.out);
    ASSERT_TRUE(doc.has_value()) << "no document: " << run.out << run.err;
    const std::string status = at(*doc, "status").as_string();
    if (status == "success") {
        EXPECT_EQ(run.exit_code, 0);
        return;
    }
    ASSERT_EQ(status, "error");
    const std::string code = at(at(*doc, "error"), "code").as_string();
    const int expected = code == "initialization_failure" ? 4
                         : code == "lkh_failure"          ? 5
                         : code == "search_failure"       ? 6
                         : code == "unsupported_problem"  ? 3
                                                          : 2;
    EXPECT_EQ(run.exit_code, expected) << code;
}

// However few descriptors a solve may open, it answers with a document, an
// error or a success, and leaves nothing: every end of it, at whatever step
// the limit meets it, closes and removes what it made. Not in the sanitizer
// build: UBSan checks a dynamic type through a pipe of its own, so at the
// limit it takes every virtual call for an invalid one and ends the process.
// scripts/test.sh runs it in a Release build.
TEST_F(ProcessFaults, AnyDescriptorLimitGetsADocumentAndLeavesNothing) {
    struct Case {
        std::string_view name;
        std::string_view mode;
        uint64_t workers;
    };
    const Case cases[] = {
        {"kolvane in-process", "kolvane", 0},
        {"kolvane with workers", "kolvane", two_workers()},
        {"hybrid_kolvane", "hybrid_kolvane", 1},
    };
    for (const Case& c : cases) {
        const std::string text = request(60, c.mode, 1, c.workers);
        for (int limit = 6; limit <= 24; ++limit) {
            SCOPED_TRACE(std::string(c.name) + ", at most " + std::to_string(limit) +
                         " descriptors");
            RunningProgram solver(
                "/bin/sh",
                {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" solve-json",
                 QUELMAR_EXE},
                text);
            const auto run = solver.finish();
            expect_a_document_for_the_status(run);
            expect_no_leftovers();
        }
    }
}
#endif

// Without /dev/fd (a bare /dev, as in a minimal container or chroot) a solve
// answers as it does with it: everything it hands on goes through /proc.
TEST_F(ProcessFaults, ASolveWithoutDevFdAnswersAsWithIt) {
    std::string why;
    const std::string unshare = bare_dev_namespace(why);
    if (unshare.empty()) GTEST_SKIP() << "no private mount namespace can be made here: " << why;
    for (std::string_view mode : {"kolvane", "hybrid_kolvane"}) {
        SCOPED_TRACE(mode);
        // Limits that cannot bind: the search ends by its own counts.
        const std::string text = request(80, mode, 600, two_workers(), kUnboundLimits);
        const auto with = testing::run_program(QUELMAR_EXE, {"solve-json"}, text);
        const auto without = testing::run_program(
            "/usr/bin/unshare",
            {unshare, "/bin/sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" solve-json",
             QUELMAR_EXE},
            text);
        ASSERT_EQ(with.exit_code, 0) << with.out;
        ASSERT_EQ(without.exit_code, 0) << without.out << without.err;
        const auto a = parse_json(with.out);
        const auto b = parse_json(without.out);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(write_json_compact(at(*a, "route_indices")).value_or(""),
                  write_json_compact(at(*b, "route_indices")).value_or("-"));
        EXPECT_EQ(at(*a, "cost_scaled").as_u64(), at(*b, "cost_scaled").as_u64());
        expect_no_leftovers();
    }
}

// With /proc hidden the program cannot find itself, and says where it looked.
TEST_F(ProcessFaults, AHiddenProcIsNamedAsTheCause) {
    const auto probe = testing::run_program(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && test ! -e /proc/self"});
    if (probe.exit_code != 0) {
        GTEST_SKIP() << "no private mount namespace can be made here: " << probe.err;
    }
    const auto run = testing::run_program(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" solve-json", QUELMAR_EXE},
        request(5, "kolvane", 1, 0));
#ifndef __SANITIZE_ADDRESS__
    // (The leak checker of a sanitizer build needs /proc itself, and fails
    // the exit once the document is written.)
    EXPECT_EQ(run.exit_code, 4) << run.out;
#endif
    const ErrorAnswer error = error_answer(run.out);
    EXPECT_EQ(error.code, "initialization_failure");
    EXPECT_EQ(error.message,
              "unable to locate solver executable: /proc/self/exe: No such file or directory "
              "(os error 2)");
    expect_no_leftovers();
}

// Workers hold their pipes, standard error and what is handed to them, none
// of the descriptors the solver's caller left open, and show under the
// program's name (not "exe", as /proc/self/exe would make them).
TEST_F(ProcessFaults, WorkersHoldOnlyWhatIsHandedAndCarryTheProgramsName) {
    const fs::path leaked = tmp_ / "caller's file";
    // Inherited by the solver (not close-on-exec), at a number no hand-over
    // to a worker reaches.
    const int opened = ::open(leaked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(opened, 0);
    const int fd = ::fcntl(opened, F_DUPFD, 100);
    ::close(opened);
    ASSERT_GE(fd, 100);
    RunningProgram solver(QUELMAR_EXE, {"solve-json"},
                          heavy(request(2000, "kolvane", 3, two_workers())));
    ::close(fd);
    auto targets = [](pid_t pid) {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            found.push_back(fs::read_symlink(entry.path(), ec).string());
        }
        return found;
    };
    std::vector<pid_t> workers;
    ASSERT_TRUE(wait_until(
        [&] {
            workers = solver.children();
            return workers.size() == two_workers();
        },
        60s));
    const auto solver_targets = targets(solver.pid());
    EXPECT_NE(std::find(solver_targets.begin(), solver_targets.end(), leaked.string()),
              solver_targets.end());
    for (pid_t worker : workers) {
        SCOPED_TRACE(worker);
        // Named once it runs the program (right after its start it is "exe").
        std::string name;
        EXPECT_TRUE(wait_until(
            [&] {
                std::ifstream comm("/proc/" + std::to_string(worker) + "/comm");
                std::getline(comm, name);
                return name == "quelmar";
            },
            60s))
            << name;
        const auto held = targets(worker);
        EXPECT_EQ(std::find(held.begin(), held.end(), leaked.string()), held.end());
    }
    const auto run = solver.finish();
    EXPECT_EQ(run.exit_code, 0) << run.out;
    fs::remove(leaked);
    expect_no_leftovers();
}

}  // namespace
}  // namespace quelmar
