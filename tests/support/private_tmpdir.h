// Private temporary directories for tests that watch what the code under test
// makes there: a fresh 0700 directory as TMPDIR (the old value restored and the
// directory removed afterwards).
//
// PrivateTmpdirTest is a fixture for runs of the real executable; it also makes
// this process the subreaper of every descendant, so a child the solver leaves
// behind shows up in waitpid. PrivateTmpdirEachTest, once appended to the
// listeners, gives every test of a program its own TMPDIR and fails a test that
// leaves anything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quelmar {

// TMPDIR pointed at a fresh private directory while alive.
class ScopedPrivateTmpdir {
 public:
    ScopedPrivateTmpdir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quelmar_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no private temporary directory could be made";
            return;
        }
        path_ = pattern;
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        setenv("TMPDIR", path_.c_str(), 1);
    }
    ScopedPrivateTmpdir(const ScopedPrivateTmpdir&) = delete;
    ScopedPrivateTmpdir& operator=(const ScopedPrivateTmpdir&) = delete;
    ~ScopedPrivateTmpdir() {
        if (path_.empty()) return;
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // What stands in the directory now, by name.
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

 private:
    std::filesystem::path path_;
    std::optional<std::string> old_tmpdir_;
};

class PrivateTmpdirTest : public ::testing::Test {
 protected:
    static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override {
        tmpdir_.emplace();
        tmp_ = tmpdir_->path();
        ASSERT_FALSE(tmp_.empty());
    }

    void TearDown() override { tmpdir_.reset(); }

    std::filesystem::path tmp_;

 private:
    std::optional<ScopedPrivateTmpdir> tmpdir_;
};

// Each test runs with its own TMPDIR, made before its fixture and checked
// after the fixture is gone: whatever the test or the code under test made
// there must be removed by then.
class PrivateTmpdirEachTest : public ::testing::EmptyTestEventListener {
 public:
    void OnTestStart(const ::testing::TestInfo&) override { tmpdir_.emplace(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!tmpdir_) return;
        std::string left;
        for (const std::string& name : tmpdir_->entries()) left += " " + name;
        EXPECT_TRUE(left.empty()) << "left in the private TMPDIR " << tmpdir_->path() << ":"
                                  << left;
        tmpdir_.reset();
    }

 private:
    std::optional<ScopedPrivateTmpdir> tmpdir_;
};

}  // namespace quelmar
