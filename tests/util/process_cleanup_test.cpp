#include "util/process_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "util/fatal.h"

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

    fs::path dir_;
};

// An owned directory goes with its owner, with everything in it; a link in it
// is removed, not followed.
TEST_F(ProcessCleanup, AnOwnedDirectoryGoesWithEverythingInIt) {
    const fs::path problem = make_file("req_1.tsp");
    const fs::path companion = dir_ / "req_1.lkc";
    fs::create_directory(companion);
    const fs::path cached = make_file("req_1.lkc/00ff");
    const fs::path partial = make_file("req_1.lkc/00ff.tmp-7-0");
    const fs::path target = make_file("target");
    fs::create_symlink(target, companion / "link");
    {
        CleanupHold hold;
        register_temp_path(hold, problem, TempPathKind::File);
        register_temp_path(hold, companion, TempPathKind::OwnedDirectory, problem);
    }
    EXPECT_TRUE(remove_temp_path(problem));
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
        register_temp_path(hold, problem, TempPathKind::File);
        register_temp_path(hold, companion, TempPathKind::File, problem);
        register_temp_path(hold, other, TempPathKind::File);
        register_temp_path(hold, sub, TempPathKind::Directory, problem);
        register_temp_path(hold, inner, TempPathKind::File, problem);
    }
    EXPECT_TRUE(remove_temp_path(problem));
    EXPECT_FALSE(fs::exists(problem));
    EXPECT_FALSE(fs::exists(companion));
    EXPECT_FALSE(fs::exists(sub));  // its file went first
    EXPECT_TRUE(fs::exists(other));
    // Removed paths are forgotten; forgotten and unknown ones are left alone.
    EXPECT_FALSE(remove_temp_path(problem));
    {
        CleanupHold hold;
        forget_temp_path(hold, other);
    }
    EXPECT_FALSE(remove_temp_path(other));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(remove_temp_path(dir_ / "never-registered"));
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
            install_termination_cleanup();
            std::ofstream(file) << "x";
            pid_t child = -1;
            {
                CleanupHold hold;
                register_temp_path(hold, file, TempPathKind::File);
                // Its output goes nowhere: a child that outlived the abort must
                // not hold the death test's pipe open.
                posix_spawn_file_actions_t quiet;
                posix_spawn_file_actions_init(&quiet);
                posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
                posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
                const char* argv[] = {"sleep", "600", nullptr};
                if (posix_spawn(&child, "/bin/sleep", &quiet, nullptr, const_cast<char**>(argv),
                                environ) == 0) {
                    register_child(hold, child, nullptr);
                }
                posix_spawn_file_actions_destroy(&quiet);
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

}  // namespace
}  // namespace quelmar
