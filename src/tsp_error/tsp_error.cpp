#include "tsp_error/tsp_error.h"

#include <system_error>
#include <type_traits>

namespace quelmar {

IoError IoError::from_os(int code) {
    IoError e;
    e.os_code_ = code;
    e.text_ = std::system_category().message(code);
    return e;
}

IoError IoError::custom(std::string message) {
    IoError e;
    e.text_ = std::move(message);
    return e;
}

std::string IoError::message() const {
    if (!os_code_) return text_;
    return text_ + " (os error " + std::to_string(*os_code_) + ")";
}

std::string TspError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DimensionTooSmall>) {
                return "TSP dimension must be at least 3, got " + std::to_string(v.dimension);
            } else if constexpr (std::is_same_v<V, InvalidScale>) {
                return "metric scale must be positive, got " + std::to_string(v.scale);
            } else if constexpr (std::is_same_v<V, NonFiniteCoordinate>) {
                return "coordinate at node " + std::to_string(v.node) + ", axis " +
                       std::to_string(v.axis) + " is not finite";
            } else if constexpr (std::is_same_v<V, CoordinateOutOfRange>) {
                return "coordinate at node " + std::to_string(v.node) + ", axis " +
                       std::to_string(v.axis) + " exceeds the safe integer-cost range";
            } else if constexpr (std::is_same_v<V, InvalidMatrix>) {
                return "invalid symmetric cost matrix: " + v.reason;
            } else if constexpr (std::is_same_v<V, InvalidTour>) {
                return "invalid TSP tour: " + v.reason;
            } else if constexpr (std::is_same_v<V, InvalidCandidateFile>) {
                return "invalid LKH candidate file at line " + std::to_string(v.line) + ": " +
                       v.reason;
            } else if constexpr (std::is_same_v<V, InvalidProblemFile>) {
                return "invalid TSPLIB problem at line " + std::to_string(v.line) + ": " + v.reason;
            } else if constexpr (std::is_same_v<V, UnsupportedProblem>) {
                return "unsupported TSP input: " + v.reason;
            } else if constexpr (std::is_same_v<V, LkhBridge>) {
                return "LKH bridge error: " + v.reason;
            } else {
                static_assert(std::is_same_v<V, Io>);
                return "I/O error: " + v.error.message();
            }
        },
        value);
}

const IoError* TspError::source() const {
    if (const auto* io = std::get_if<Io>(&value)) return &io->error;
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const TspError& e) { return os << e.message(); }
std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.message(); }

}  // namespace quelmar
