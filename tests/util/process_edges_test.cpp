#include "util/process_edges.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/in_child.h"
#include "support/registered_sleeper.h"
#include "util/process_cleanup.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;
using testing::ForkedBody;
using testing::report_line;

extern "C" void a_callers_handler(int) {}

// One letter for how `sig` stands in this process: D default, I ignored, H a
// handler; then "+" when it is blocked on this thread, and "t" when the
// program takes it.
std::string state_of(int sig) {
    struct sigaction action {};
    ::sigaction(sig, nullptr, &action);
    std::string state = action.sa_handler == SIG_DFL   ? "D"
                        : action.sa_handler == SIG_IGN ? "I"
                                                       : "H";
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, sig) == 1) state += "+";
    if (sigismember(&signal_edges().taken, sig) == 1) state += "t";
    return state;
}

// What a caller hands the program, and what the program makes of it: only a
// signal at its default action is taken (and unblocked, as a caller may leave
// it blocked); one the caller ignored stays ignored, one with a handler from
// before main keeps it, blocked or not as the caller left it. SIGPIPE and
// SIGXFSZ are ignored only where they were at their default, SIGCHLD is set
// to its default whatever it was.
TEST(ProcessEdges, OnlyWhatIsAtItsDefaultIsTaken) {
    struct Case {
        std::string_view name;
        int sig;
        void (*caller)(int sig);  // what the caller did before the start
        std::string_view expected;
    };
    auto ignore = [](int sig) { ::signal(sig, SIG_IGN); };
    auto handle = [](int sig) { ::signal(sig, a_callers_handler); };
    auto block = [](int sig) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    };
    static void (*const kBlock)(int) = block;
    auto handle_and_block = [](int sig) {
        ::signal(sig, a_callers_handler);
        kBlock(sig);
    };
    auto nothing = [](int) {};
    const Case cases[] = {
        {"SIGTERM at its default", SIGTERM, nothing, "Dt"},
        {"SIGTERM blocked by the caller", SIGTERM, block, "Dt"},
        {"SIGHUP ignored by the caller (nohup)", SIGHUP, ignore, "I"},
        {"SIGPROF with a profiler's handler", SIGPROF, handle, "H"},
        {"SIGUSR1 handled and blocked", SIGUSR1, handle_and_block, "H+"},
        {"SIGABRT at its default", SIGABRT, nothing, "Dt"},
        {"SIGSYS ignored by the caller", SIGSYS, ignore, "I"},
        {"a real-time signal", SIGRTMIN + 3, nothing, "Dt"},
        {"SIGPIPE at its default", SIGPIPE, nothing, "I"},
        {"SIGXFSZ with a handler", SIGXFSZ, handle, "H"},
        {"SIGCHLD ignored by the caller", SIGCHLD, ignore, "D"},
        {"SIGWINCH, which ends nothing", SIGWINCH, nothing, "D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedBody body([&](int report) {
            c.caller(c.sig);
            if (!set_process_edges().has_value()) ::_exit(3);
            report_line(report, state_of(c.sig));
        });
        EXPECT_EQ(body.next_line(), c.expected);
        EXPECT_EQ(body.finish().exit_code, 0);
    }
}

// A copy that runs as a solve does (its edges set, the watcher started), with
// a file in `dir` and a sleeping child registered for the clean-up. It
// reports "{taken} {child pid} {watcher tid}" and then waits for its end.
void run_as_a_solve(int report, const fs::path& dir, int sig, bool no_signal_queue) {
    if (no_signal_queue) {
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) ::_exit(3);
    }
    if (!set_process_edges().has_value() || !watch_termination_signals().has_value()) ::_exit(3);
    const fs::path file = dir / "request.tsp";
    std::ofstream(file) << "x";
    struct stat info {};
    pid_t child = -1;
    {
        CleanupHold hold;
        if (::stat(file.c_str(), &info) != 0 ||
            !register_temp_path(hold, file, TempPathKind::File, FileId{info.st_dev, info.st_ino})) {
            ::_exit(3);
        }
        child = testing::start_registered_sleeper(hold);
        if (child < 0) ::_exit(3);
    }
    pid_t watcher = -1;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid != ::getpid()) watcher = tid;
    }
    report_line(report,
                std::string(sigismember(&signal_edges().taken, sig) == 1 ? "taken" : "not") + " " +
                    std::to_string(child) + " " + std::to_string(watcher));
    for (;;) ::pause();
}

class ProcessEdgesInASolve : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quelmar_edges_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Every signal that would end the process, sent by another process by any
// of kill, sigqueue and tgkill (to the watcher), makes the watcher kill the
// children and remove the files, and the process then ends by that signal:
// also the faults' signals (only the process's own faults and aborts skip
// the clean-up), and a real-time signal under a signal-queue limit of 0,
// which refuses raise() but not kill().
TEST_F(ProcessEdgesInASolve, ASignalFromAnotherProcessCleansUpAndEndsItByThatSignal) {
    enum class Sender { Kill, Sigqueue, Tgkill };
    struct Case {
        std::string_view name;
        int sig;
        Sender sender;
        bool no_signal_queue;
    };
    const Case cases[] = {
        {"SIGTERM by kill", SIGTERM, Sender::Kill, false},
        {"SIGINT by sigqueue", SIGINT, Sender::Sigqueue, false},
        {"SIGHUP by tgkill", SIGHUP, Sender::Tgkill, false},
        {"SIGABRT by kill (a watchdog)", SIGABRT, Sender::Kill, false},
        {"SIGABRT by sigqueue", SIGABRT, Sender::Sigqueue, false},
        {"SIGSEGV by kill", SIGSEGV, Sender::Kill, false},
        {"SIGBUS by kill", SIGBUS, Sender::Kill, false},
        {"SIGFPE by kill", SIGFPE, Sender::Kill, false},
        {"SIGILL by tgkill", SIGILL, Sender::Tgkill, false},
        {"SIGTRAP by kill", SIGTRAP, Sender::Kill, false},
        {"SIGSYS by kill", SIGSYS, Sender::Kill, false},
        {"SIGQUIT by kill", SIGQUIT, Sender::Kill, false},
        {"SIGRTMIN+3 by kill, no signal queue", SIGRTMIN + 3, Sender::Kill, true},
        {"SIGTERM by tgkill, no signal queue", SIGTERM, Sender::Tgkill, true},
    };
    // No core files of the signals that dump one.
    rlimit old{};
    ::getrlimit(RLIMIT_CORE, &old);
    rlimit no_core{0, old.rlim_max};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedBody body(
            [&](int report) { run_as_a_solve(report, dir_, c.sig, c.no_signal_queue); });
        std::istringstream ready(body.next_line());
        std::string taken;
        pid_t child = -1;
        pid_t watcher = -1;
        ready >> taken >> child >> watcher;
        ASSERT_GT(child, 0);
        if (taken != "taken") {
            // The sanitizer runtime's fault handlers were there first, and
            // are kept.
            std::printf("[  NOTE    ] %s: not taken in this build (a handler was there first)\n",
                        std::string(c.name).c_str());
            continue;
        }
        int sent = -1;
        switch (c.sender) {
            case Sender::Kill:
                sent = ::kill(body.pid(), c.sig);
                break;
            case Sender::Sigqueue:
                sent = ::sigqueue(body.pid(), c.sig, sigval{7});
                break;
            case Sender::Tgkill:
                sent = static_cast<int>(::syscall(SYS_tgkill, body.pid(), watcher, c.sig));
                break;
        }
        ASSERT_EQ(sent, 0) << std::strerror(errno);
        const auto end = body.finish();
        EXPECT_FALSE(end.hung);
        EXPECT_EQ(end.signal, c.sig);
        EXPECT_FALSE(fs::exists(dir_ / "request.tsp"));
        // Killed and reaped by the copy: gone, not even a zombie.
        if (::kill(child, 0) == 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the child outlived the signal";
        }
    }
    ::setrlimit(RLIMIT_CORE, &old);
}

// A second signal that comes while the first one's clean-up runs has no
// effect: the first one taken ends the process.
TEST_F(ProcessEdgesInASolve, TheFirstSignalTakenEndsTheProcess) {
    ForkedBody body([&](int report) {
        set_abort_cleanup_seams(
            [] {
                // The second one, while the clean-up runs: pending, as every
                // thread blocks it.
                ::kill(::getpid(), SIGINT);
                sigset_t pending;
                do {
                    ::sigpending(&pending);
                } while (sigismember(&pending, SIGINT) != 1);
            },
            nullptr);
        run_as_a_solve(report, dir_, SIGTERM, false);
    });
    ASSERT_FALSE(body.next_line().empty());
    ASSERT_EQ(::kill(body.pid(), SIGTERM), 0);
    const auto end = body.finish();
    EXPECT_EQ(end.signal, SIGTERM);
    EXPECT_FALSE(fs::exists(dir_ / "request.tsp"));
}

// A command whose watcher cannot start does not run without it, and leaves
// the signals unblocked: their default actions end it.
TEST(ProcessEdges, WithoutAWatcherTheSignalsAreLeftUnblocked) {
    ForkedBody body([&](int report) {
        if (!set_process_edges().has_value()) ::_exit(3);
        set_watch_failure_for_test(EAGAIN);
        const auto watched = watch_termination_signals();
        report_line(report, watched.has_value() ? "watched" : watched.error().text());
        report_line(report, state_of(SIGTERM));
    });
    EXPECT_EQ(body.next_line(), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(body.next_line(), "Dt");
    EXPECT_EQ(body.finish().exit_code, 0);
}

}  // namespace
}  // namespace quelmar
