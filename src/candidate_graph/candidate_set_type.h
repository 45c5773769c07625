// The candidate-set types: how the Lin-Kernighan side builds each node's
// candidate neighbours. One type for the whole program: the request and the
// worker command line name it (settings), our Lin-Kernighan library builds
// by it, and the candidate graph and the diagnostics report it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quelmar {

// Index order is part of the protocol (ALPHA 0 ... QUADRANT 4).
enum class CandidateSetType : uint8_t {
    Alpha = 0,
    Delaunay = 1,
    DelaunayPure = 2,
    Popmusic = 3,
    Quadrant = 4,
};

inline constexpr std::array<CandidateSetType, 5> kCandidateSetTypes = {
    CandidateSetType::Alpha, CandidateSetType::Delaunay, CandidateSetType::DelaunayPure,
    CandidateSetType::Popmusic, CandidateSetType::Quadrant};

// The name LKH's parameter file and the diagnostics carry: "ALPHA", "DELAUNAY",
// "DELAUNAY PURE", "POPMUSIC", "QUADRANT".
constexpr std::string_view candidate_set_type_name(CandidateSetType type) {
    switch (type) {
        case CandidateSetType::Alpha:
            return "ALPHA";
        case CandidateSetType::Delaunay:
            return "DELAUNAY";
        case CandidateSetType::DelaunayPure:
            return "DELAUNAY PURE";
        case CandidateSetType::Popmusic:
            return "POPMUSIC";
        case CandidateSetType::Quadrant:
            return "QUADRANT";
    }
    return "ALPHA";
}

}  // namespace quelmar
