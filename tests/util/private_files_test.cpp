#include "util/private_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace quelmar {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quelmar_private_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// Only a directory of ours, reached without a link and closed to others, is
// private; only a regular file of ours, reached without a link, is opened
// (a FIFO is refused at once, without blocking). The owner is checked
// against the user given: another user's things are refused.
TEST_F(PrivateFiles, OnlyOurOwnThingsAreTrusted) {
    const uid_t me = ::geteuid();
    ASSERT_TRUE(make_private_directory(dir_ / "mine").has_value());
    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    fs::create_directory_symlink(dir_ / "mine", dir_ / "link");
    std::ofstream(dir_ / "file") << "x";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "file", dir_ / "file-link");

    EXPECT_EQ(make_private_directory(dir_ / "mine").error().code, EEXIST);
    EXPECT_EQ(make_private_directory(dir_ / "link").error().code, EEXIST);
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "mine").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    struct Case {
        const char* name;
        bool private_directory;
        bool opened;
    };
    const Case cases[] = {
        {"mine", true, false},    {"open", false, false}, {"link", false, false},
        {"file", false, true},    {"fifo", false, false}, {"file-link", false, false},
        {"absent", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        EXPECT_EQ(is_private_directory(path), c.private_directory);
        EXPECT_FALSE(is_private_directory(path, me + 1));
        const int fd = open_owned_regular_file(path.string());
        EXPECT_EQ(fd >= 0, c.opened);
        if (fd >= 0) ::close(fd);
        const int foreign = open_owned_regular_file(path.string(), me + 1);
        EXPECT_LT(foreign, 0);
        if (foreign >= 0) ::close(foreign);
    }
}

// Removal empties and removes a directory of ours, unlinking a link inside it
// instead of following it, and leaves a link to a directory alone: neither
// the link nor what it leads to is touched. With names, only those go.
TEST_F(PrivateFiles, RemovalNeverFollowsALink) {
    const fs::path victim = dir_ / "victim";
    fs::create_directory(victim);
    std::ofstream(victim / "bridge.par") << "keep";
    std::ofstream(victim / "problem.tsp") << "keep";

    const fs::path mine = dir_ / "mine";
    ASSERT_TRUE(make_private_directory(mine).has_value());
    std::ofstream(mine / "a") << "x";
    fs::create_symlink(victim / "bridge.par", mine / "b");
    remove_owned_directory(mine);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));

    const fs::path planted = dir_ / "planted";
    fs::create_directory_symlink(victim, planted);
    const std::string_view names[] = {"bridge.par", "problem.tsp"};
    remove_owned_directory(planted, names);
    remove_owned_directory(planted);
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_TRUE(fs::exists(victim / "bridge.par"));
    EXPECT_TRUE(fs::exists(victim / "problem.tsp"));

    const fs::path known = dir_ / "known";
    ASSERT_TRUE(make_private_directory(known).has_value());
    for (const char* name : {"bridge.par", "problem.tsp"}) std::ofstream(known / name) << "x";
    remove_owned_directory(known, names);
    EXPECT_FALSE(fs::exists(known));
    ASSERT_TRUE(make_private_directory(known).has_value());
    std::ofstream(known / "other") << "x";
    remove_owned_directory(known, names);
    EXPECT_TRUE(fs::exists(known / "other"));  // not one of the names: stays
}

}  // namespace
}  // namespace quelmar
