// A test fixture for runs of the real executable: a private TMPDIR for each
// test (removed afterwards, the old value restored) and this process as the
// subreaper of every descendant, so a child the solver leaves behind shows up
// in waitpid.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quelmar {

class PrivateTmpdirTest : public ::testing::Test {
 protected:
    static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quelmar_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tmp_ = pattern;
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }

    void TearDown() override {
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    std::filesystem::path tmp_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace quelmar
