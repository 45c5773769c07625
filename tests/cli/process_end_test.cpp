// How the process ends, decided once: a termination signal taken before the
// answer leaves no document, one taken before main's end ends the process by
// it once its clean-up is done (never with main's code while the clean-up
// runs), and a command whose clean-up cannot be watched does not run. Each
// case runs the entry point in a forked copy of this process, whose standard
// output and error come back through the copy's report pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "main/commands.h"
#include "support/in_child.h"
#include "util/process_cleanup.h"
#include "util/process_edges.h"

namespace quelmar {
namespace {

using testing::ForkedBody;

// The scheduler state of this process's main thread ('S': asleep).
char main_thread_state() {
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// On the decision this copy's seam fires at (1: the answer's claim, 2:
// main's end), a SIGTERM from outside is taken before the decision is made.
std::atomic<int> g_fire_at{0};
std::atomic<int> g_decisions{0};

// Runs "solve-json" on an empty request (an "invalid_json" document, exit
// code 2) as main does, with its standard output and error on `report`.
[[noreturn]] void solve_as_main(int report) {
    int empty[2];
    if (::pipe(empty) != 0) ::_exit(3);
    ::close(empty[1]);
    ::dup2(empty[0], STDIN_FILENO);
    ::dup2(report, STDOUT_FILENO);
    ::dup2(report, STDERR_FILENO);
    if (!set_process_edges().has_value()) ::_exit(3);
    char program[] = "quelmar";
    char command[] = "solve-json";
    char* argv[] = {program, command, nullptr};
    end_process(run_main(2, argv));
}

TEST(ProcessEnd, ASignalTakenBeforeADecisionEndsTheProcessByIt) {
    struct Case {
        std::string_view name;
        int fire_at;
        bool document;  // whether the answer is out by then
    };
    const Case cases[] = {
        {"before the answer", 1, false},
        {"after the answer, before main's end", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedBody body([&](int report) {
            g_fire_at = c.fire_at;
            set_end_seam([] {
                if (++g_decisions != g_fire_at) return;
                ::kill(::getpid(), SIGTERM);
                // Busy, never asleep: the clean-up below waits for main's sleep.
                while (!termination_requested()) std::this_thread::yield();
            });
            // The clean-up lasts until main has gone past its decision and
            // sleeps: ending with the code meanwhile would cut it short.
            set_abort_cleanup_seams(
                [] {
                    const auto give_up =
                        std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (main_thread_state() != 'S' && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::yield();
                },
                nullptr);
            solve_as_main(report);
        });
        const std::string line = body.next_line();
        EXPECT_EQ(line.find(R"("code":"invalid_json")") != std::string::npos, c.document) << line;
        const auto end = body.finish();
        EXPECT_FALSE(end.hung);
        EXPECT_EQ(end.exit_code, -1);
        EXPECT_EQ(end.signal, SIGTERM);
    }
}

// No thread can be started for the watcher: the solve answers with its
// failure, the worker says so, neither runs without its clean-up.
TEST(ProcessEnd, ACommandThatMakesThingsDoesNotRunWithoutItsWatcher) {
    struct Case {
        std::string_view command;
        std::string output;
        int exit_code;
    };
    const Case cases[] = {
        {"solve-json",
         R"({"schema_version":1,"status":"error","error":{"code":"initialization_failure",)"
         R"("message":"unable to watch for termination signals: Resource temporarily )"
         R"x(unavailable (os error 11)"}})x",
         4},
        {"--lkh-worker",
         "LKH worker error: unable to watch for termination signals: Resource temporarily "
         "unavailable (os error 11)",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ForkedBody body([&](int report) {
            ::dup2(report, STDOUT_FILENO);
            ::dup2(report, STDERR_FILENO);
            if (!set_process_edges().has_value()) ::_exit(3);
            set_watch_failure_for_test(EAGAIN);
            std::string program = "quelmar";
            std::string command(c.command);
            char* argv[] = {program.data(), command.data(), nullptr};
            end_process(run_main(2, argv));
        });
        EXPECT_EQ(body.next_line(), c.output);
        EXPECT_EQ(body.next_line(), "");
        EXPECT_EQ(body.finish().exit_code, c.exit_code);
    }
}

}  // namespace
}  // namespace quelmar
