// The temporary LKH directory of an in-process LKH instance and the PRECISION
// it runs with.
//
// LkhFiles is the private directory temp/"quelmar_lkh_{pid}_{counter}"
// holding "problem.tsp" (a byte copy of the problem) and "bridge.par" (the
// parameter file written from the LkhOptions). The directory is made
// exclusively and held open; both files are made in it through that
// descriptor, so a name swapped by another user never redirects a write. It
// is a guard: destroying it, like remove(), deletes both files and the
// directory, ignoring errors. It is registered for the clean-up on a
// termination signal while it exists. The temporary directory must hold no
// control character: the path goes into bridge.par, one parameter per line.
//
// LKH works with 32-bit edge costs multiplied by PRECISION, so
// choose_lkh_precision picks a PRECISION that keeps every scaled edge cost of
// the problem within 2147483647.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "metric/metric.h"
#include "settings/lkh_options.h"
#include "tsp_error/tsp_error.h"
#include "util/private_files.h"
#include "util/result.h"

namespace quelmar {

inline constexpr uint64_t kLkhCostLimit = 2147483647;  // 2^31 - 1
inline constexpr uint64_t kDefaultLkhPrecision = 100;
// Attempts at a fresh directory name: a directory left behind by a crashed
// process whose id was reused, or planted, must not make every solve fail.
// After a taken name the counter jumps to a random value.
inline constexpr int kLkhDirectoryAttempts = 32;

// A new private directory temp/"quelmar_lkh_{pid}_{k}", held open and
// registered for the clean-up (removed with everything in it). Io when none
// can be made: the error of the first failure that is not a taken name, or
// EEXIST after kLkhDirectoryAttempts taken names.
struct LkhDirectory {
    std::filesystem::path path;
    PrivateDirectory directory;
};
Result<LkhDirectory, TspError> make_lkh_directory();

class LkhFiles {
 public:
    struct Created;

    // Chooses the precision for `metric`, the problem read from `problem_fd`
    // (its error is returned as it is), creates the directory (Io), copies
    // the problem from `problem_fd` (Io) and writes bridge.par (Io). A
    // failure removes what was made. `handed`, when valid, is a private
    // directory another process made for this one (a worker's, from its
    // parent): the files are made in it, reached as a descriptor path, and
    // only they are removed again; the directory stays its maker's.
    static Result<Created, TspError> create(int problem_fd, const Metric& metric,
                                            const LkhOptions& options, UniqueFd handed = {});

    LkhFiles(LkhFiles&& other) noexcept;
    LkhFiles& operator=(LkhFiles&& other) noexcept;
    LkhFiles(const LkhFiles&) = delete;
    LkhFiles& operator=(const LkhFiles&) = delete;
    ~LkhFiles();

    // Deletes bridge.par, problem.tsp, then the directory (in a handed
    // directory only the files made here); never fails, allocates nothing,
    // and a second call does nothing.
    void remove() noexcept;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& problem_file() const { return problem_file_; }
    const std::filesystem::path& parameter_file() const { return parameter_file_; }
    // The directory, held open; -1 once removed. Its files are reached
    // through it (openat), never through the names above.
    int descriptor() const { return descriptor_.get(); }

 private:
    LkhFiles(std::filesystem::path directory, UniqueFd descriptor, bool handed);

    std::filesystem::path directory_;
    std::filesystem::path problem_file_;
    std::filesystem::path parameter_file_;
    UniqueFd descriptor_;  // the directory; invalid once removed
    bool handed_ = false;  // made by another process: only its files are ours
    uint8_t made_ = 0;     // which of its files this process made there
};

struct LkhFiles::Created {
    LkhFiles files;
    uint64_t precision;
};

// The PRECISION for the problem at problem_path: the requested one when given,
// else min(2147483647 / B, 100), B being an upper bound of any scaled edge cost
// (bounding-box diagonal for points, largest entry for a matrix). Fails with Io
// when the file cannot be read, the reader's error when it does not parse, and
// LkhBridge when B exceeds 2147483647 or the precision is 0, too large, or
// unsafe for B.
Result<uint64_t, TspError> choose_lkh_precision(const std::filesystem::path& problem_path,
                                                std::optional<uint64_t> requested);

// The same choice for a metric already read.
Result<uint64_t, TspError> choose_lkh_precision_for(const Metric& metric,
                                                    std::optional<uint64_t> requested);

// The text of bridge.par: "KEY = value" lines ended by "\n" in the fixed order,
// MAX_TRIALS, INITIAL_PERIOD and MAX_BREADTH only when present, SEED clamped to
// 1..4294967295, TRACE_LEVEL = 0 last.
std::string bridge_parameter_text(const std::filesystem::path& problem_file,
                                  const LkhOptions& options, uint64_t precision);

}  // namespace quelmar
