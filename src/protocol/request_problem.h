// The request's inline problem written as a temporary TSPLIB file.
//
// write_request_problem checks the problem (dimension, finite coordinates,
// explicit scale, square rows, non-negative and symmetric scaled costs), then
// writes the TSPLIB text, made piece by piece so that it is never held whole,
// into a new file
// "quelmar_tsp_request_{pid}_{k}.tsp" in the temporary directory, created
// exclusively with mode 0600. The returned TempProblemFile owns the file and
// deletes it when dropped; on any failure no file is left behind (unless the
// deletion after a failed write itself fails).
//
// Coordinates and costs are written as given (costs unscaled) in fixed notation
// with exactly 17 decimals, correctly rounded (exact ties to even).
//
// check_route_against_request holds a solve's answer to the request itself:
// whatever the solve read, the route must be a tour of the request's nodes at
// the cost the request's own values give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/protocol_error.h"
#include "settings/request.h"
#include "util/held_problem.h"
#include "util/private_files.h"
#include "util/result.h"

namespace quelmar {

inline constexpr uint64_t kRequestCoordinateScale = 1000;
inline constexpr int64_t kMaxRequestCost = 2147483647;
inline constexpr uint32_t kMaxTempFileAttempts = 32;

// Owns one temporary problem file and, when it could be made, its private
// companion directory ("{stem}.lkc" beside "{stem}.tsp"), where the processes
// of a solve share their LKH preprocessing, through the HeldProblem that holds
// both open from their making. The solve borrows that (held()) and reads them
// through it, never through their names, which another user may have swapped
// since. Dropping it closes both and deletes them, ignoring failure.
class TempProblemFile {
 public:
    explicit TempProblemFile(std::unique_ptr<HeldProblem> held) : held_(std::move(held)) {}
    TempProblemFile(const TempProblemFile&) = delete;
    TempProblemFile& operator=(const TempProblemFile&) = delete;
    TempProblemFile(TempProblemFile&& other) noexcept = default;
    TempProblemFile& operator=(TempProblemFile&& other) noexcept;
    ~TempProblemFile() { drop(); }

    // The file's name; empty once removed.
    [[nodiscard]] std::filesystem::path path() const;
    // The companion directory's name; none when it could not be made, or
    // once removed.
    [[nodiscard]] std::optional<std::filesystem::path> companion() const;
    // What a solve reads, for as long as this file is not dropped.
    [[nodiscard]] HeldProblem& held() const { return *held_; }

    // Closes and deletes the file and its companion now (a failure is
    // ignored); later calls do nothing.
    void drop() noexcept;

 private:
    std::unique_ptr<HeldProblem> held_;  // null once dropped
};

// Checks the problem and writes it into a new temporary file. Check failures:
// "invalid_input" with a field path ("problem", "problem.points[i][j]",
// "problem.scale", "problem.costs[i]", "problem.costs[i][j]"); file failures:
// "initialization_failure" without a field.
Result<TempProblemFile, ProtocolError> write_request_problem(const ProblemRequest& problem);

// Checks an answer against a problem that passed write_request_problem's
// checks: `route` must be a permutation of 0..n-1 for the problem's n, and
// `cost_scaled` the cost of the closed tour computed from the problem's
// values as its file gives them to the reader (each value written with 17
// decimals and read back, then the reader's distance or scaling). O(n) time,
// O(n) bits of memory. Fails with "search_failure" naming the first
// difference.
Result<void, ProtocolError> check_route_against_request(const ProblemRequest& problem,
                                                        std::span<const uint64_t> route,
                                                        int64_t cost_scaled);

// The checks and the TSPLIB text alone, without the file.
Result<std::string, ProtocolError> request_problem_text(const ProblemRequest& problem);

// Writes `text` into a new exclusively created file in `directory`, named from
// the process id and the next value of the process-wide counter (up to 32
// attempts, skipping names where the file or its companion directory exists).
Result<TempProblemFile, ProtocolError> write_temp_problem_file(
    std::string_view text, const std::filesystem::path& directory);

// The counter value the next creation attempt takes (for tests).
uint64_t peek_request_file_counter();

// Lines 1 to 5 of the EXPLICIT text (NAME, TYPE, DIMENSION, EDGE_WEIGHT_TYPE,
// SCALE).
void explicit_header(std::string& out, uint64_t dimension, int64_t scale);
// Lines 6 and 7 of the EXPLICIT text (EDGE_WEIGHT_FORMAT, EDGE_WEIGHT_SECTION).
void push_full_matrix_header(std::string& out);

// Fixed notation with exactly 17 decimals: 1 -> "1.00000000000000000",
// 0.1 -> "0.10000000000000001", -0.0 -> "-0.00000000000000000".
void append_fixed17(std::string& out, double value);

}  // namespace quelmar
