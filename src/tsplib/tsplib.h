// The TSPLIB problem reader: the text of a TSPLIB file to the Metric of the
// problem. Reads the subset the solver supports: TYPE TSP with EUC_2D,
// EXACT_2D (default scale 1000), EUC_3D, EXACT_3D (default scale 1000) or
// EXPLICIT edge weights in any of the nine EDGE_WEIGHT_FORMATs, with an
// optional SCALE header. Every InvalidProblemFile error names a 1-based line.
//
// Pure (no file access) and safe on hostile input: nothing is allocated in
// proportion to DIMENSION before the rows or weights that justify it have
// been seen and counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "metric/metric.h"
#include "tsp_error/tsp_error.h"
#include "util/held_problem.h"
#include "util/result.h"

namespace quelmar {

struct TsplibProblem {
    Metric metric;
    std::string name;                               // NAME as written, "unnamed" when absent
    std::string edge_weight_type;                   // ASCII upper case
    std::optional<std::string> edge_weight_format;  // upper case; EXPLICIT only
};

// The reader's line mode while scanning.
enum class SectionMode : uint8_t { Header, NodeCoords, EdgeWeights, Skipped };

// Reads a whole TSPLIB text. Stops at the first failure: InvalidProblemFile
// (with its line), UnsupportedProblem, DimensionTooSmall or an error of the
// Metric constructors.
[[nodiscard]] Result<TsplibProblem, TspError> parse_tsplib(std::string_view text);
// As above; `passed(offset)` hears how far each forward pass over the text
// has gone (FileBytes::passed drops what lies behind).
[[nodiscard]] Result<TsplibProblem, TspError> parse_tsplib(
    std::string_view text, const std::function<void(size_t)>& passed);

// Reads a TSPLIB file and parses it. A file that cannot be opened or read
// fails with TspError::Io (the OS error, e.g. "No such file or directory
// (os error 2)"), a file that is not UTF-8 with TspError::Io "stream did not
// contain valid UTF-8"; then as parse_tsplib.
[[nodiscard]] Result<TsplibProblem, TspError> read_tsplib_file(const std::filesystem::path& path);
// The same for a held problem file.
[[nodiscard]] Result<TsplibProblem, TspError> read_tsplib_held(const HeldProblem& problem);

// Number of weights an EDGE_WEIGHT_FORMAT (upper case) needs for n nodes:
// FULL_MATRIX n*n, UPPER/LOWER_ROW/COL n(n-1)/2, the *_DIAG_* formats
// n(n+1)/2. UnsupportedProblem for any other format; InvalidProblemFile at
// line 1 when the count overflows 64 bits.
[[nodiscard]] Result<uint64_t, TspError> explicit_entry_count(std::string_view format, uint64_t n);

}  // namespace quelmar
