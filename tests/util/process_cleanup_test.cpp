#include "util/process_cleanup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// Files other processes wrote beside ours under our prefix go with the owner,
// temporary ones included; a name that only shares the stem stays.
TEST_F(ProcessCleanup, APrefixEntryRemovesEveryFileUnderIt) {
    const fs::path problem = make_file("req_1.tsp");
    const fs::path cached = make_file("req_1.lkc-00ff");
    const fs::path partial = make_file("req_1.lkc-00ff.tmp-7-0");
    const fs::path neighbour = make_file("req_10.lkc-00ff");
    {
        CleanupHold hold;
        register_temp_path(hold, problem, TempPathKind::File);
        register_temp_path(hold, dir_ / "req_1.lkc-", TempPathKind::Prefix, problem);
    }
    EXPECT_TRUE(remove_temp_path(problem));
    EXPECT_FALSE(fs::exists(problem));
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(neighbour));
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

}  // namespace
}  // namespace quelmar
