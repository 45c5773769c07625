// LKH options: the one parameter set LKH runs with for a whole solve, built
// from a solve request's "lkh" values (or, in a worker process, from its
// command line), plus the candidate-set types and LKH search modes with their
// fixed names and codes.
//
// Invariants: an LkhOptions built by build_lkh_options has every value inside
// its inclusive range and max_trials/initial_period present; max_breadth and
// precision stay absent (the solve pipeline picks the precision). Search modes
// travel as the codes 0, 2, 3; code 1 is never used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "candidate_graph/candidate_set_type.h"
#include "settings/settings_error.h"
#include "util/result.h"

namespace quelmar {

class JsonWriter;

// The form the worker command line carries: "alpha", "delaunay",
// "delaunay-pure", "popmusic", "quadrant".
constexpr std::string_view candidate_set_type_cli_name(CandidateSetType type) {
    switch (type) {
        case CandidateSetType::Alpha:
            return "alpha";
        case CandidateSetType::Delaunay:
            return "delaunay";
        case CandidateSetType::DelaunayPure:
            return "delaunay-pure";
        case CandidateSetType::Popmusic:
            return "popmusic";
        case CandidateSetType::Quadrant:
            return "quadrant";
    }
    return "alpha";
}

// Trims Unicode white space, folds ASCII letters to lower case, then accepts
// "alpha", "delaunay", "delaunay-pure" or "delaunay pure", "popmusic",
// "quadrant". Anything else (the empty text too) gives nullopt; callers word
// their own message.
std::optional<CandidateSetType> parse_candidate_set_type(std::string_view text);

// How LKH polishes a tour. The enumerator values are the wire codes.
enum class LkhSearchMode : uint32_t {
    Full = 0,
    TwoOpt = 2,
    ThreeOpt = 3,
};

constexpr uint32_t search_mode_code(LkhSearchMode mode) { return static_cast<uint32_t>(mode); }

// nullopt for any code but 0, 2, 3.
constexpr std::optional<LkhSearchMode> search_mode_from_code(uint32_t code) {
    switch (code) {
        case 0:
            return LkhSearchMode::Full;
        case 2:
            return LkhSearchMode::TwoOpt;
        case 3:
            return LkhSearchMode::ThreeOpt;
        default:
            return std::nullopt;
    }
}

// "full", "two_opt", "three_opt".
constexpr std::string_view search_mode_name(LkhSearchMode mode) {
    switch (mode) {
        case LkhSearchMode::Full:
            return "full";
        case LkhSearchMode::TwoOpt:
            return "two_opt";
        case LkhSearchMode::ThreeOpt:
            return "three_opt";
    }
    return "full";
}

// Exact match of a mode name (no trimming, no case folding).
constexpr std::optional<LkhSearchMode> parse_search_mode_name(std::string_view name) {
    if (name == "full") return LkhSearchMode::Full;
    if (name == "two_opt") return LkhSearchMode::TwoOpt;
    if (name == "three_opt") return LkhSearchMode::ThreeOpt;
    return std::nullopt;
}

// Writes `key` and the mode's name as its value into an open JSON object.
void write_search_mode_entry(JsonWriter& writer, std::string_view key, LkhSearchMode mode);

// The LKH parameter record. Field order is the worker command-line order. The
// defaults are those of the worker command line and of the settings' default
// block.
struct LkhOptions {
    CandidateSetType candidate_set_type = CandidateSetType::Alpha;
    uint64_t move_type = 5;
    uint64_t patching_c = 1;
    uint64_t patching_a = 1;
    uint64_t runs = 1;
    uint64_t max_candidates = 5;
    std::optional<uint64_t> max_trials = 1;        // absent: left to LKH
    std::optional<uint64_t> initial_period = 100;  // absent: left to LKH
    uint64_t popmusic_solutions = 50;
    std::optional<uint64_t> max_breadth;  // absent: left to LKH
    bool gain23 = true;
    bool restricted_search = true;
    std::optional<uint64_t> precision;  // absent: chosen from the problem
    uint64_t seed = 1;

    friend bool operator==(const LkhOptions&, const LkhOptions&) = default;
};

// The "lkh" block of a solve request, decoded but not yet range-checked.
struct LkhRequestSettings {
    uint64_t move_type = 5;
    uint64_t patching_c = 1;
    uint64_t patching_a = 1;
    uint64_t runs = 1;
    uint64_t max_trials = 1;
    uint64_t max_candidates = 5;
    uint64_t initial_period = 100;
    uint64_t popmusic_solutions = 50;

    friend bool operator==(const LkhRequestSettings&, const LkhRequestSettings&) = default;
};

// Range-checks the request's values in the order move_type, patching_c,
// patching_a, runs, max_trials, max_candidates, initial_period,
// popmusic_solutions and builds the record with the given type and seed (a
// seed of 0 is kept). The first value out of range fails with field
// "lkh.{key}" and "must be between {min} and {max}" (an "invalid_input" of the
// request, as the command layer maps it).
Result<LkhOptions, SettingsError> build_lkh_options(const LkhRequestSettings& request,
                                                    CandidateSetType candidate_set_type,
                                                    uint64_t seed);

}  // namespace quelmar
