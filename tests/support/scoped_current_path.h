// Changes the working directory for a scope: the old one comes back however
// the scope ends, a failed ASSERT_* included, so a later test never runs in a
// directory that is gone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace quelmar {

class ScopedCurrentPath {
 public:
    explicit ScopedCurrentPath(const std::filesystem::path& into)
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(into);
    }
    ~ScopedCurrentPath() {
        std::error_code error;
        std::filesystem::current_path(old_, error);
        if (error) ADD_FAILURE() << "cannot return to " << old_ << ": " << error.message();
    }
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
    std::filesystem::path old_;
};

}  // namespace quelmar
