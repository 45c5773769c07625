// TspError: the one failure type of the problem model (metric, TSPLIB reader,
// tours, candidate graph) and of the LKH side of the solver. A closed set of
// eleven variants; callers match on the variant (kind() or std::get_if on
// `value`) and never parse the text. message() is the text the user sees.
//
// IoError is the payload of the Io variant: an operating-system error code
// with its system text, or a fixed text for failures without a code.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelmar {

class IoError {
 public:
    IoError() = default;
    // An operating-system failure (errno value); displayed as
    // "{system text} (os error {code})".
    static IoError from_os(int code);
    // A failure without an OS code, e.g. "failed to fill whole buffer".
    static IoError custom(std::string message);

    std::optional<int> os_code() const { return os_code_; }
    // The system text for an OS error, the fixed text otherwise.
    const std::string& text() const { return text_; }
    std::string message() const;
    bool operator==(const IoError&) const = default;

 private:
    std::optional<int> os_code_;
    std::string text_;
};

enum class TspErrorKind : uint8_t {
    DimensionTooSmall = 0,
    InvalidScale = 1,
    NonFiniteCoordinate = 2,
    CoordinateOutOfRange = 3,
    InvalidMatrix = 4,
    InvalidTour = 5,
    InvalidCandidateFile = 6,
    InvalidProblemFile = 7,
    UnsupportedProblem = 8,
    LkhBridge = 9,
    Io = 10,
};

struct TspError {
    struct DimensionTooSmall {
        uint64_t dimension;
        bool operator==(const DimensionTooSmall&) const = default;
    };
    struct InvalidScale {
        int64_t scale;
        bool operator==(const InvalidScale&) const = default;
    };
    struct NonFiniteCoordinate {
        uint64_t node;  // 0-based
        uint64_t axis;  // 0 = x, 1 = y, 2 = z
        bool operator==(const NonFiniteCoordinate&) const = default;
    };
    struct CoordinateOutOfRange {
        uint64_t node;  // 0-based
        uint64_t axis;  // 0 = x, 1 = y, 2 = z
        bool operator==(const CoordinateOutOfRange&) const = default;
    };
    struct InvalidMatrix {
        std::string reason;
        bool operator==(const InvalidMatrix&) const = default;
    };
    struct InvalidTour {
        std::string reason;
        bool operator==(const InvalidTour&) const = default;
    };
    struct InvalidCandidateFile {
        uint64_t line;  // 1-based
        std::string reason;
        bool operator==(const InvalidCandidateFile&) const = default;
    };
    struct InvalidProblemFile {
        uint64_t line;  // 1-based
        std::string reason;
        bool operator==(const InvalidProblemFile&) const = default;
    };
    struct UnsupportedProblem {
        std::string reason;
        bool operator==(const UnsupportedProblem&) const = default;
    };
    struct LkhBridge {
        std::string reason;
        bool operator==(const LkhBridge&) const = default;
    };
    struct Io {
        IoError error;
        bool operator==(const Io&) const = default;
    };

    // Alternatives in variant-index order (the index equals TspErrorKind).
    using Variant =
        std::variant<DimensionTooSmall, InvalidScale, NonFiniteCoordinate, CoordinateOutOfRange,
                     InvalidMatrix, InvalidTour, InvalidCandidateFile, InvalidProblemFile,
                     UnsupportedProblem, LkhBridge, Io>;

    Variant value;

    TspError() = default;
    template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                                !std::is_same_v<std::decay_t<V>, TspError>>>
    TspError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

    // Factories, one per variant.
    static TspError dimension_too_small(uint64_t dimension) { return DimensionTooSmall{dimension}; }
    static TspError invalid_scale(int64_t scale) { return InvalidScale{scale}; }
    static TspError non_finite_coordinate(uint64_t node, uint64_t axis) {
        return NonFiniteCoordinate{node, axis};
    }
    static TspError coordinate_out_of_range(uint64_t node, uint64_t axis) {
        return CoordinateOutOfRange{node, axis};
    }
    static TspError invalid_matrix(std::string reason) { return InvalidMatrix{std::move(reason)}; }
    static TspError invalid_tour(std::string reason) { return InvalidTour{std::move(reason)}; }
    static TspError invalid_candidate_file(uint64_t line, std::string reason) {
        return InvalidCandidateFile{line, std::move(reason)};
    }
    static TspError invalid_problem_file(uint64_t line, std::string reason) {
        return InvalidProblemFile{line, std::move(reason)};
    }
    static TspError unsupported_problem(std::string reason) {
        return UnsupportedProblem{std::move(reason)};
    }
    static TspError lkh_bridge(std::string reason) { return LkhBridge{std::move(reason)}; }
    static TspError io(IoError error) { return Io{std::move(error)}; }

    TspErrorKind kind() const { return static_cast<TspErrorKind>(value.index()); }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }

    // The display text, e.g. "invalid TSPLIB problem at line 4: ...".
    std::string message() const;
    // The inner I/O error for Io, nullptr for every other variant.
    const IoError* source() const;

    bool operator==(const TspError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TspError& e);
std::ostream& operator<<(std::ostream& os, const IoError& e);

}  // namespace quelmar
