/*
 * Builds the display text of IoError and TspError and exposes the inner I/O error of the Io
 * variant. IoError keeps an optional OS code beside its text, and message() appends the code only
 * when one is present. TspError::message() visits the variant and joins a fixed prefix with that
 * variant's fields through cat, which sizes its buffer once and then appends each part. The stream
 * operators write message() unchanged.
 */
#include "tsp_error/tsp_error.h"

#include <initializer_list>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace quelmar {

namespace {

// Concatenation by appending (GCC 12 warns falsely on chains of operator+).
std::string cat(std::initializer_list<std::string_view> parts) {
    // The sizes are summed first so that reserve makes a single allocation. The parts are views,
    // so they only have to stay valid for the length of the call.
    size_t size = 0;
    for (const auto p : parts) size += p.size();
    std::string out;
    out.reserve(size);
    for (const auto p : parts) out.append(p);
    return out;
}

}  // namespace

IoError IoError::from_os(int code) {
    IoError e;
    e.os_code_ = code;
    // The text comes from the system category, so it is the platform's own wording for that code.
    e.text_ = std::system_category().message(code);
    return e;
}

IoError IoError::custom(std::string message) {
    IoError e;
    e.text_ = std::move(message);
    return e;
}

std::string IoError::message() const {
    // Custom errors carry no code and show their text bare, while from_os(2) shows the system text
    // followed by " (os error 2)".
    if (!os_code_) return text_;
    return cat({text_, " (os error ", std::to_string(*os_code_), ")"});
}

std::string TspError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DimensionTooSmall>) {
                return cat({"TSP dimension must be at least 3, got ", std::to_string(v.dimension)});
            } else if constexpr (std::is_same_v<V, InvalidScale>) {
                return cat({"metric scale must be positive, got ", std::to_string(v.scale)});
            } else if constexpr (std::is_same_v<V, NonFiniteCoordinate>) {
                return cat({"coordinate at node ", std::to_string(v.node), ", axis ",
                            std::to_string(v.axis), " is not finite"});
            } else if constexpr (std::is_same_v<V, CoordinateOutOfRange>) {
                return cat({"coordinate at node ", std::to_string(v.node), ", axis ",
                            std::to_string(v.axis), " exceeds the safe integer-cost range"});
            } else if constexpr (std::is_same_v<V, InvalidMatrix>) {
                return cat({"invalid symmetric cost matrix: ", v.reason});
            } else if constexpr (std::is_same_v<V, InvalidTour>) {
                return cat({"invalid TSP tour: ", v.reason});
            } else if constexpr (std::is_same_v<V, InvalidCandidateFile>) {
                return cat({"invalid LKH candidate file at line ", std::to_string(v.line), ": ",
                            v.reason});
            } else if constexpr (std::is_same_v<V, InvalidProblemFile>) {
                return cat(
                    {"invalid TSPLIB problem at line ", std::to_string(v.line), ": ", v.reason});
            } else if constexpr (std::is_same_v<V, UnsupportedProblem>) {
                return cat({"unsupported TSP input: ", v.reason});
            } else if constexpr (std::is_same_v<V, LkhBridge>) {
                return cat({"LKH bridge error: ", v.reason});
            } else {
                // The static_assert makes the chain exhaustive: a variant added to the variant
                // without a branch here fails to compile.
                static_assert(std::is_same_v<V, Io>);
                return cat({"I/O error: ", v.error.message()});
            }
        },
        value);
}

const IoError* TspError::source() const {
    // The pointer refers into this error's own storage and stays valid only while the TspError
    // lives and keeps the Io alternative.
    if (const auto* io = std::get_if<Io>(&value)) return &io->error;
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const TspError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.message(); }

}  // namespace quelmar
