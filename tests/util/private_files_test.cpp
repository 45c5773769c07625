#include "util/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scoped_current_path.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        std::string pattern = (fs::temp_directory_path() / "quelmar_private_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // A test that points TMPDIR elsewhere gets the old value back however it
    // ends.
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::optional<std::string> old_tmpdir_;
};

// Only a directory of ours, reached without a link and closed to others, is
// private; only a regular file of ours, reached without a link, is opened
// (a FIFO is refused at once, without blocking). The owner is checked
// against the user given: another user's things are refused.
TEST_F(PrivateFiles, OnlyOurOwnThingsAreTrusted) {
    const uid_t me = ::geteuid();
    ASSERT_TRUE(make_private_directory(dir_ / "mine").has_value());
    // Any access for group or others, even search alone, is too much.
    for (const auto& [name, mode] :
         {std::pair{"open", fs::perms::all},
          std::pair{"others-search", fs::perms::owner_all | fs::perms::others_exec},
          std::pair{"group-read", fs::perms::owner_all | fs::perms::group_read}}) {
        fs::create_directory(dir_ / name);
        fs::permissions(dir_ / name, mode);
    }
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
        {"mine", true, false},        {"open", false, false},      {"others-search", false, false},
        {"group-read", false, false}, {"link", false, false},      {"file", false, true},
        {"fifo", false, false},       {"file-link", false, false}, {"absent", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        EXPECT_EQ(open_private_directory(path).has_value(), c.private_directory);
        EXPECT_FALSE(open_private_directory(path, me + 1).has_value());
        EXPECT_EQ(open_owned_file_at(AT_FDCWD, path.string()).has_value(), c.opened);
        EXPECT_FALSE(open_owned_file_at(AT_FDCWD, path.string(), me + 1).has_value());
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
    {
        auto opened = open_private_directory(mine);
        ASSERT_TRUE(opened.has_value());
        remove_entries_at(opened->fd.get());
        EXPECT_TRUE(fs::is_empty(mine));
    }
    EXPECT_TRUE(fs::exists(victim / "bridge.par"));
}

// A name is removed only while it stands for what we made: a file put in its
// place, or a link to ours, stays.
TEST_F(PrivateFiles, OnlyWhatWeMadeIsRemoved) {
    const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto made = create_file_at(dir.get(), "ours", [](int fd) { return write_all_fd(fd, "x"); });
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(
        create_file_at(dir.get(), "ours", [](int) { return Result<void, OsError>{}; }).error().code,
        EEXIST);
    fs::rename(dir_ / "ours", dir_ / "moved");
    fs::create_symlink(dir_ / "moved", dir_ / "ours");
    EXPECT_FALSE(remove_if_same_at(dir.get(), "ours", *made, false));
    fs::remove(dir_ / "ours");
    std::ofstream(dir_ / "ours") << "someone else's";
    EXPECT_FALSE(remove_if_same_at(dir.get(), "ours", *made, false));
    EXPECT_FALSE(remove_if_same_at(dir.get(), "moved", *made, true));  // not a directory
    EXPECT_TRUE(fs::exists(dir_ / "ours"));
    EXPECT_TRUE(remove_if_same_at(dir.get(), "moved", *made, false));
    EXPECT_FALSE(fs::exists(dir_ / "moved"));

    // A failed write leaves nothing; a published file appears whole, and
    // only where nothing stands when the name must be free.
    auto failed = create_file_at(dir.get(), "partial", [](int fd) -> Result<void, OsError> {
        (void)write_all_fd(fd, "half");
        return make_unexpected(OsError{EIO});
    });
    EXPECT_EQ(failed.error().code, EIO);
    EXPECT_FALSE(fs::exists(dir_ / "partial"));
    ASSERT_TRUE(publish_file_at(dir.get(), "pub", "one", Publish::IfNameIsFree).has_value());
    EXPECT_EQ(publish_file_at(dir.get(), "pub", "two", Publish::IfNameIsFree).error().code, EEXIST);
    ASSERT_TRUE(publish_file_at(dir.get(), "pub", "three", Publish::Replace).has_value());
    std::string text;
    std::ifstream(dir_ / "pub") >> text;
    EXPECT_EQ(text, "three");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ours", "pub"}));
}

// Files in the temporary directory are read only when they are regular files
// of ours: a FIFO is refused at once, never waited on, and so is a link. A
// file named elsewhere is read as it is.
TEST_F(PrivateFiles, InputInTheTemporaryDirectoryMustBeOurs) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    ASSERT_EQ(::setenv("TMPDIR", (tmp.string() + "/").c_str(), 1), 0);
    std::ofstream(tmp / "file") << "x";
    std::ofstream(dir_ / "outside") << "x";
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "outside-fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "outside", tmp / "link");
    fs::create_directory(tmp / "sub");
    struct Case {
        fs::path path;
        bool inside;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {tmp / "file", true, 0},          {tmp / "fifo", true, EINVAL},
        {tmp / "link", true, ELOOP},      {tmp / "sub" / ".." / "fifo", true, EINVAL},
        {dir_ / "outside", false, 0},     {tmp / ".." / "outside", false, 0},
        {dir_ / "tmpfoo", false, ENOENT}, {tmp, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(in_temp_directory(c.path), c.inside);
        auto opened = open_input_file(c.path);
        EXPECT_EQ(opened.has_value() ? 0 : opened.error().code, c.error);
    }
    // TMPDIR given relative: the same names, reached from the directory
    // above and from inside it.
    for (const auto& [base, into] :
         {std::pair{std::string("tmp"), dir_}, std::pair{std::string("."), tmp},
          std::pair{std::string("./"), tmp}}) {
        SCOPED_TRACE("TMPDIR " + base);
        const ScopedCurrentPath inside(into);
        ASSERT_EQ(::setenv("TMPDIR", base.c_str(), 1), 0);
        const fs::path prefix = base == "tmp" ? fs::path("tmp") : fs::path(".");
        EXPECT_TRUE(in_temp_directory(prefix / "fifo"));
        EXPECT_EQ(open_input_file(prefix / "fifo").error().code, EINVAL);
        EXPECT_EQ(open_input_file(prefix / "link").error().code, ELOOP);
        EXPECT_TRUE(in_temp_directory(tmp / "file"));
        EXPECT_FALSE(in_temp_directory(dir_ / "outside"));
    }
    // A descriptor path reaches the file held open, wherever it lies.
    const UniqueFd held(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::setenv("TMPDIR", "/", 1), 0);
    EXPECT_TRUE(is_descriptor_path(descriptor_path(held.get())));
    EXPECT_FALSE(in_temp_directory(descriptor_path(held.get())));
    auto bytes = read_input_file(descriptor_path(held.get()));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->view(), "x");
    // Only the /proc form: /dev/fd may be missing or mean another thing.
    for (const char* path :
         {"/dev/fd/3", "/dev/fd/", "/dev/fdx/3", "/dev/fd/3x", "/proc/self/fdinfo/3"}) {
        EXPECT_FALSE(is_descriptor_path(path)) << path;
    }
    EXPECT_TRUE(is_descriptor_path("/proc/self/fd/12/bridge.par"));
}

// A directory swapped for a link between its making and its opening (by a
// user who can rename in a temporary directory without the sticky bit) is
// refused as taken; nothing is made through the link.
TEST_F(PrivateFiles, ASwappedDirectoryIsRefused) {
    static fs::path victim;
    victim = dir_ / "victim";
    fs::create_directory(victim);
    set_directory_made_hook([](int dir_fd, const char* name) {
        ASSERT_EQ(::renameat(dir_fd, name, dir_fd, (std::string(name) + "-away").c_str()), 0);
        ASSERT_EQ(::symlinkat(victim.c_str(), dir_fd, name), 0);
    });
    auto made = make_private_directory(dir_ / "new");
    set_directory_made_hook(nullptr);
    EXPECT_EQ(made.error().code, EEXIST);
    EXPECT_TRUE(fs::is_symlink(dir_ / "new"));
    EXPECT_TRUE(fs::is_empty(victim));
}

// A private directory of ours that is not the one just made (another solve's,
// renamed into its place) is refused as well, and left where it stands.
TEST_F(PrivateFiles, AnotherDirectoryOfOursInItsPlaceIsRefused) {
    set_directory_made_hook([](int dir_fd, const char* name) {
        ASSERT_EQ(::renameat(dir_fd, name, dir_fd, (std::string(name) + "-away").c_str()), 0);
        ASSERT_EQ(::mkdirat(dir_fd, name, 0700), 0);
        ASSERT_EQ(::mknodat(dir_fd, (std::string(name) + "/theirs").c_str(), S_IFREG | 0600, 0), 0);
    });
    auto made = make_private_directory(dir_ / "new");
    set_directory_made_hook(nullptr);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, EEXIST);
    EXPECT_TRUE(fs::exists(dir_ / "new" / "theirs"));
    EXPECT_TRUE(fs::is_directory(dir_ / "new-away"));
}

// A directory made but not opened, for want of a descriptor, is removed again
// and the real error is told. Run in a child whose descriptor table is full,
// so this process keeps its own.
TEST_F(PrivateFiles, ADirectoryMadeButNotOpenedIsRemovedWithTheRealError) {
    const fs::path path = dir_ / "made";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(100);
        while (::dup(STDERR_FILENO) >= 0) {
        }
        if (errno != EMFILE) ::_exit(101);
        auto made = make_private_directory(path);
        ::_exit(made.has_value() ? 102 : made.error().code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EMFILE);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// Each listing of a descriptor reads the directory from its start.
TEST_F(PrivateFiles, ADescriptorListedTwiceGivesTheSameNames) {
    for (const char* name : {"a", "b", "c"}) std::ofstream(dir_ / name) << "x";
    const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    std::vector<std::string> first = entry_names_at(dir.get());
    std::vector<std::string> second = entry_names_at(dir.get());
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace quelmar
