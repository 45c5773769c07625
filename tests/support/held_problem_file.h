// A problem held as a solve holds a request's: its text written into a new
// temporary file of ours, held open from its making, with the metric read from
// it. Every solve path takes its problem this way, never by name. The file is
// made in a private directory of its own, so the TMPDIR a test watches holds
// only what the code under test makes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "metric/metric.h"
#include "protocol/request_problem.h"
#include "tsplib/tsplib.h"

namespace quelmar {

// The temporary directory as the test program started: tests point TMPDIR
// elsewhere to watch what the code under test makes there.
inline const std::filesystem::path kHeldTestBase = std::filesystem::temp_directory_path();

class HeldTestProblem {
 public:
    explicit HeldTestProblem(std::string_view text) {
        std::string pattern = (kHeldTestBase / "qheld_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        directory_ = pattern;
        auto made = write_temp_problem_file(text, directory_);
        if (!made.has_value()) {
            ADD_FAILURE() << made.error().message;
            return;
        }
        file_.emplace(std::move(made).value());
        auto parsed = read_tsplib_held(file_->held());
        if (parsed.has_value()) metric_ = std::make_shared<Metric>(std::move(parsed->metric));
    }
    HeldTestProblem(const HeldTestProblem&) = delete;
    HeldTestProblem& operator=(const HeldTestProblem&) = delete;
    ~HeldTestProblem() {
        file_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    [[nodiscard]] static std::unique_ptr<HeldTestProblem> from_file(
        const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in.good()) << path;
        std::ostringstream text;
        text << in.rdbuf();
        return std::make_unique<HeldTestProblem>(text.str());
    }

    [[nodiscard]] HeldProblem& held() const { return file_->held(); }
    [[nodiscard]] int fd() const { return file_->held().file(); }
    // The metric read from the file; null when it does not parse.
    [[nodiscard]] const Metric* metric() const { return metric_.get(); }
    [[nodiscard]] const TempProblemFile& file() const { return *file_; }

 private:
    std::filesystem::path directory_;
    std::optional<TempProblemFile> file_;
    std::shared_ptr<Metric> metric_;
};

}  // namespace quelmar
