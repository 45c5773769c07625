#include "util/process_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <new>
#include <string>
#include <thread>

#include "support/registered_sleeper.h"
#include "util/failing_allocation.h"
#include "util/fatal.h"
#include "util/private_files.h"
#include "util/process_edges.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

class ProcessCleanup : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quelmar_cleanup_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path make_file(const std::string& name) {
        fs::path path = dir_ / name;
        std::ofstream(path) << "x";
        return path;
    }

    // Registers `path` as what stands there now.
    static void add(const CleanupHold& hold, const fs::path& path, TempPathKind kind,
                    const fs::path& owner = {}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(register_temp_path(hold, path, kind, FileId{info.st_dev, info.st_ino}, owner));
    }

    static bool remove(const fs::path& path) {
        CleanupHold hold;
        return remove_temp_path(hold, path);
    }

    fs::path dir_;
};

// An owned directory goes with its owner, with everything in it; a link in it
// is removed, not followed.
TEST_F(ProcessCleanup, AnOwnedDirectoryGoesWithEverythingInIt) {
    const fs::path problem = make_file("req_1.tsp");
    const fs::path companion = dir_ / "req_1.lkc";
    fs::create_directory(companion);
    fs::permissions(companion, fs::perms::owner_all);
    const fs::path cached = make_file("req_1.lkc/00ff");
    const fs::path partial = make_file("req_1.lkc/00ff.tmp-7-0");
    const fs::path target = make_file("target");
    fs::create_symlink(target, companion / "link");
    {
        CleanupHold hold;
        add(hold, problem, TempPathKind::File);
        add(hold, companion, TempPathKind::OwnedDirectory, problem);
    }
    EXPECT_TRUE(remove(problem));
    EXPECT_FALSE(fs::exists(problem));
    EXPECT_FALSE(fs::exists(companion));
    EXPECT_TRUE(fs::exists(target));
}

// A request's problem file takes what belongs to it along; nothing else.
TEST_F(ProcessCleanup, RemovingAnOwnerRemovesWhatBelongsToIt) {
    const fs::path problem = make_file("problem.tsp");
    const fs::path companion = make_file("problem.ascent");
    const fs::path other = make_file("other.tsp");
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
    const fs::path inner = make_file("sub/inner");
    {
        CleanupHold hold;
        add(hold, problem, TempPathKind::File);
        add(hold, companion, TempPathKind::File, problem);
        add(hold, other, TempPathKind::File);
        add(hold, sub, TempPathKind::Directory, problem);
        add(hold, inner, TempPathKind::File, problem);
    }
    EXPECT_TRUE(remove(problem));
    EXPECT_FALSE(fs::exists(problem));
    EXPECT_FALSE(fs::exists(companion));
    EXPECT_FALSE(fs::exists(sub));  // its file went first
    EXPECT_TRUE(fs::exists(other));
    // Removed paths are forgotten: a name made again by someone else after
    // our removal stays. Unknown ones are left alone.
    make_file("problem.tsp");
    EXPECT_FALSE(remove(problem));
    EXPECT_TRUE(fs::exists(problem));
    EXPECT_FALSE(remove(dir_ / "never-registered"));
}

// A name that stands for something else by the time it is removed (another
// user's file or link put in place of ours, in a directory without the sticky
// bit) is left alone, and so is everything that the link leads to. A
// directory of ours held open is still emptied where it was moved to.
TEST_F(ProcessCleanup, ANameSwappedSinceItsMakingIsLeftAlone) {
    const fs::path file = make_file("req_2.tsp");
    const fs::path dir = dir_ / "req_2.lkc";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const fs::path victim = dir_ / "victim";
    fs::create_directory(victim);
    std::ofstream(victim / "keep") << "x";
    std::ofstream(dir / "cached") << "x";
    {
        CleanupHold hold;
        add(hold, file, TempPathKind::File);
        const UniqueFd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        ASSERT_EQ(::fstat(held.get(), &info), 0);
        EXPECT_TRUE(register_temp_path(hold, dir, TempPathKind::OwnedDirectory,
                                       FileId{info.st_dev, info.st_ino}, file, held.get()));
    }
    fs::rename(file, dir_ / "ours-moved");
    std::ofstream(file) << "theirs";
    fs::rename(dir, dir_ / "dir-moved");
    fs::create_directory_symlink(victim, dir);
    EXPECT_TRUE(remove(file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_symlink(dir));
    EXPECT_TRUE(fs::exists(victim / "keep"));
    EXPECT_TRUE(fs::is_empty(dir_ / "dir-moved"));
}

// A second hold on one thread would wait for itself: it ends the process
// with a message instead.
TEST_F(ProcessCleanup, ASecondHoldOnOneThreadIsFatal) {
    EXPECT_DEATH(
        {
            CleanupHold first;
            CleanupHold second;
        },
        "held twice");
}

// An abort, by fatal() or by an uncaught exception, first kills the
// registered children and removes the registered paths. The dying process
// registers a file and a child (a sleep that would outlive it), then aborts;
// the child's pid comes back through a pipe. (Death tests fork: the dying
// process is a copy of this one.)
TEST_F(ProcessCleanup, AnAbortLeavesNoFileAndNoChild) {
    struct Case {
        const char* name;
        void (*end)();
        const char* says;
    };
    const Case cases[] = {
        {"fatal", [] { fatal("out of threads"); }, "quelmar: fatal: out of threads"},
        {"an uncaught exception", [] { std::thread([] { throw std::bad_alloc(); }).join(); },
         "bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "request.tsp";
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        auto die = [&] {
            // The program's own start: the terminate handler cleans up too.
            (void)set_process_edges();
            std::ofstream(file) << "x";
            pid_t child = -1;
            {
                CleanupHold hold;
                add(hold, file, TempPathKind::File);
                child = testing::start_registered_sleeper(hold);
            }
            (void)!write(report[1], &child, sizeof child);
            c.end();
        };
        EXPECT_DEATH(die(), c.says);
        ::close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(report[0]);
        EXPECT_FALSE(fs::exists(file));
        ASSERT_GT(child, 0);
        // Killed and reaped by the dying process: gone, not even a zombie.
        if (::kill(child, 0) == 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the child outlived the abort";
        }
    }
}

// Running out of memory is a way to fail: the failing thread still says why
// and cleans up, allocating nothing.
TEST_F(ProcessCleanup, AnAbortForWantOfMemoryStillCleansUp) {
    const fs::path file = dir_ / "request.tsp";
    const fs::path lkh = dir_ / "quelmar_lkh_123456_7";
    auto die = [&] {
        std::ofstream(file) << "x";
        fs::create_directory(lkh);
        fs::permissions(lkh, fs::perms::owner_all);
        for (const char* name : {"problem", "parameters", "a-rather-long-tour-file-name"})
            std::ofstream(lkh / name) << "x";
        {
            CleanupHold hold;
            add(hold, file, TempPathKind::File);
            const UniqueFd held(::open(lkh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat info {};
            if (::fstat(held.get(), &info) != 0) return;
            if (!register_temp_path(hold, lkh, TempPathKind::OwnedDirectory,
                                    FileId{info.st_dev, info.st_ino}, {}, held.get())) {
                return;
            }
        }
        fail_allocations_on_this_thread();
        fatal("out of memory");
    };
    EXPECT_DEATH(die(), "quelmar: fatal: out of memory");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(lkh));
}

// Handshakes between the threads of a dying process (each death test runs in
// a fresh copy of this one, where no one has counted them down yet).
std::latch g_second_may_fail{1};
std::latch g_second_waits{1};

// A second thread failing while the first one's clean-up runs waits until
// that clean-up has removed everything: its abort cuts nothing short. The
// first clean-up is a failing thread's or the signal watcher's; the second
// thread fails while it runs (the removing seam) and is seen waiting for it
// (the waiting seam) before it goes on.
TEST_F(ProcessCleanup, ASecondFailureWaitsForTheFirstCleanUp) {
    struct Case {
        const char* name;
        void (*first)();
    };
    const Case cases[] = {
        {"fatal", [] { fatal("first failure"); }},
        {"an uncaught exception", [] { std::thread([] { throw std::bad_alloc(); }).join(); }},
        {"a termination signal",
         [] {
             ::kill(::getpid(), SIGTERM);
             for (;;) ::pause();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "request.tsp";
        const fs::path lkh = dir_ / "lkh";
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        auto die = [&] {
            // A solve's own start: the terminate handler cleans up too, and
            // the watcher takes the signal.
            (void)set_process_edges();
            if (!watch_termination_signals().has_value()) return;
            std::ofstream(file) << "x";
            fs::create_directory(lkh);
            std::ofstream(lkh / "problem") << "x";
            pid_t child = -1;
            {
                CleanupHold hold;
                add(hold, lkh, TempPathKind::OwnedDirectory);
                add(hold, file, TempPathKind::File);
                child = testing::start_registered_sleeper(hold);
            }
            (void)!write(report[1], &child, sizeof child);
            std::thread([] {
                g_second_may_fail.wait();
                fatal("second failure");
            }).detach();
            set_abort_cleanup_seams(
                [] {
                    g_second_may_fail.count_down();
                    g_second_waits.wait();
                },
                [] { g_second_waits.count_down(); });
            c.first();
        };
        EXPECT_DEATH(die(), "quelmar: fatal: second failure");
        ::close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(report[0]);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(lkh));
        ASSERT_GT(child, 0);
        if (::kill(child, 0) == 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the child outlived the abort";
        }
        fs::remove_all(lkh);
    }
}

// The thread that makes a name while the clean-up runs (each death test runs
// in a fresh copy of this process).
std::latch g_maker_may_start{1};
std::atomic<pid_t> g_maker{0};
std::atomic<bool> g_maker_taking{false};
std::atomic<bool> g_maker_made{false};

// The state letter of thread `tid` of this process ('S': asleep).
char thread_state(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Once the clean-up has begun no name is made in a directory it may be
// emptying: one made after its listing would keep the directory from going.
// The clean-up's removing seam lets another thread make a file in the LKH
// directory and waits until that thread has made it or sleeps on the way; the
// thread reports through a pipe what it made.
TEST_F(ProcessCleanup, NoNameIsMadeOnceTheCleanUpHasBegun) {
    const fs::path lkh = dir_ / "quelmar_lkh_1_0";
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    auto die = [&] {
        fs::create_directory(lkh);
        fs::permissions(lkh, fs::perms::owner_all);
        std::ofstream(lkh / "problem") << "x";
        const int held = ::open(lkh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        if (::fstat(held, &info) != 0) return;
        {
            CleanupHold hold;
            if (!register_temp_path(hold, lkh, TempPathKind::OwnedDirectory,
                                    FileId{info.st_dev, info.st_ino}, {}, held)) {
                return;
            }
        }
        const int write_end = report[1];
        std::thread([held, write_end] {
            g_maker.store(::gettid());
            g_maker_may_start.wait();
            g_maker_taking.store(true);
            const auto made =
                create_file_at(held, "late.tour", [](int) -> Result<void, OsError> { return {}; });
            if (made.has_value()) (void)!::write(write_end, "made", 4);
            g_maker_made.store(true);
        }).detach();
        set_abort_cleanup_seams(
            [] {
                g_maker_may_start.count_down();
                while (!g_maker_taking.load()) std::this_thread::yield();
                while (!g_maker_made.load() && thread_state(g_maker.load()) != 'S')
                    std::this_thread::yield();
            },
            nullptr);
        fatal("cleaning up");
    };
    EXPECT_DEATH(die(), "quelmar: fatal: cleaning up");
    ::close(report[1]);
    char said[8] = {};
    EXPECT_EQ(read(report[0], said, sizeof said), 0) << said;
    ::close(report[0]);
    EXPECT_FALSE(fs::exists(lkh));
    fs::remove_all(lkh);
}

// Runs `step` in a child process whose descriptor table is full: its limit is
// one above its highest open descriptor and every number below is taken, so
// nothing more can be opened. Whether the child ended normally.
bool at_the_descriptor_limit(const std::function<void()>& prepare, void (*step)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        prepare();
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        const rlimit limit{static_cast<rlim_t>(highest) + 1, static_cast<rlim_t>(highest) + 1};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        if (errno != EMFILE || ::dup(0) >= 0) ::_exit(3);
        step();
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// At the descriptor limit (other threads may hold what this one frees) the
// removal and the abort clean-up still remove everything: a held directory is
// listed through its own descriptor, and a name whose directory cannot be
// opened is checked and removed by its whole path.
TEST_F(ProcessCleanup, AtTheDescriptorLimitEverythingIsStillRemoved) {
    struct Case {
        const char* name;
        void (*step)();
    };
    static fs::path problem;
    const Case cases[] = {
        {"the removal", [] { (void)remove(problem); }},
        {"the abort clean-up", [] { abort_cleanup(); }},
    };
    // A request's file with its held companion directory, registered.
    auto make_request = [&](const std::string& stem) {
        fs::path file = make_file(stem + ".tsp");
        const fs::path companion = dir_ / (stem + ".lkc");
        fs::create_directory(companion);
        fs::permissions(companion, fs::perms::owner_all);
        for (const char* name : {"00ff", "00ff.tmp-7-0", "a-rather-long-cache-file-name"})
            std::ofstream(companion / name) << "x";
        const UniqueFd held(::open(companion.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        CleanupHold hold;
        add(hold, file, TempPathKind::File);
        if (::fstat(held.get(), &info) != 0 ||
            !register_temp_path(hold, companion, TempPathKind::OwnedDirectory,
                                FileId{info.st_dev, info.st_ino}, file, held.get())) {
            ::_exit(4);
        }
        return file;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path companion = dir_ / "req_3.lkc";
        auto prepare = [&] {
            // UBSan checks each dynamic type once, through a pipe of its own:
            // one removal before the limit shows it the types of the removal.
            (void)remove(make_request("req_2"));
            problem = make_request("req_3");
        };
        EXPECT_TRUE(at_the_descriptor_limit(prepare, c.step));
        EXPECT_FALSE(fs::exists(dir_ / "req_3.tsp"));
        EXPECT_FALSE(fs::exists(companion));
        EXPECT_FALSE(fs::exists(dir_ / "req_2.lkc"));
        fs::remove_all(companion);
        fs::remove(dir_ / "req_3.tsp");
    }
}

}  // namespace
}  // namespace quelmar
