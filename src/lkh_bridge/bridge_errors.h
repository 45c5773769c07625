// Builders of the TspError values of the LKH side: bridge failures, pipe and
// file failures, and the fixed wording of the LKH checks whose text names an
// item, its values and the broken limit or disagreement (in that order):
//   "{item} {value} exceeds the 32-bit integer range of the LKH interface"
//   "{item} cost {a} and LKH cost {b} disagree"
//   "problem metric dimension {metric} does not match LKH dimension {lkh}"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tsp_error/tsp_error.h"

namespace quelmar {

inline TspError lkh_bridge_error(std::string reason) {
    return TspError::lkh_bridge(std::move(reason));
}

inline TspError io_error_from_errno(int code) { return TspError::io(IoError::from_os(code)); }

inline TspError io_error_message(std::string message) {
    return TspError::io(IoError::custom(std::move(message)));
}

// An end of data inside a value.
inline TspError io_error_unexpected_end() {
    return io_error_message("failed to fill whole buffer");
}

// A write that made no progress.
inline TspError io_error_write_zero() { return io_error_message("failed to write whole buffer"); }

inline std::string display_text(const TspError& error) { return error.message(); }

// The I/O error's own text for Io ("Broken pipe (os error 32)"), the display
// text for every other variant.
inline std::string io_error_inner_text(const TspError& error) {
    const IoError* io = error.source();
    return io != nullptr ? io->message() : error.message();
}

// LkhBridge "{item} {value} exceeds the 32-bit integer range of the LKH interface".
inline TspError lkh_int32_range_error(std::string_view item, uint64_t value) {
    return lkh_bridge_error(std::string(item) + " " + std::to_string(value) +
                            " exceeds the 32-bit integer range of the LKH interface");
}

// LkhBridge "{item} cost {first} and LKH cost {second} disagree".
inline TspError lkh_cost_disagreement_error(std::string_view item, int64_t first, int64_t second) {
    return lkh_bridge_error(std::string(item) + " cost " + std::to_string(first) +
                            " and LKH cost " + std::to_string(second) + " disagree");
}

// LkhBridge "problem metric dimension {metric} does not match LKH dimension {lkh}".
inline TspError metric_dimension_mismatch_error(uint64_t metric_dimension, uint64_t lkh_dimension) {
    return lkh_bridge_error("problem metric dimension " + std::to_string(metric_dimension) +
                            " does not match LKH dimension " + std::to_string(lkh_dimension));
}

}  // namespace quelmar
