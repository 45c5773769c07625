// Keys that name a move and a kick operator. Both carry a 16-bit parameter
// that takes part in equality, ordering and hashing only for one kind
// (recombination children for MoveKey, Custom for OperatorKey), so callers may
// park any value there for the other kinds.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace kolvane {

// Move kinds in use.
inline constexpr std::uint16_t kMoveRelocate = 1;
inline constexpr std::uint16_t kMoveTwoOpt = 2;
inline constexpr std::uint16_t kMoveKick = 4;  // segment exchange and kicks
inline constexpr std::uint16_t kMoveRecombine = 6;
// Kind 7 stands for "no move" on the wire; in the engine an absent key is
// std::optional<MoveKey>{} instead.
inline constexpr std::uint16_t kMoveNone = 7;
// Parameter of a recombination child that arrived without a move record.
inline constexpr std::uint16_t kRecombineUnrecordedParam = 1;

struct MoveKey {
    std::uint16_t kind = 0;
    std::uint16_t param = 0;  // significant only for kind 6

    // The parameter as it takes part in comparisons.
    constexpr std::uint16_t effective_param() const { return kind == kMoveRecombine ? param : 0; }
    friend constexpr bool operator==(const MoveKey& a, const MoveKey& b) {
        return a.kind == b.kind && a.effective_param() == b.effective_param();
    }
    friend constexpr std::strong_ordering operator<=>(const MoveKey& a, const MoveKey& b) {
        if (auto c = a.kind <=> b.kind; std::is_neq(c)) return c;
        return a.effective_param() <=> b.effective_param();
    }
};

enum class OperatorKind : std::uint16_t {
    LocalSearch = 0,
    RandomKick = 1,
    Hold = 2,
    Recombine = 3,
    EliteRestart = 4,
    Custom = 5,
};
inline constexpr std::size_t kOperatorKindCount = 6;

// Parameter that the kick phase parks in the keys it offers (no meaning).
inline constexpr std::uint16_t kKickOperatorParam = 0xE7A7;

struct OperatorKey {
    OperatorKind kind = OperatorKind::LocalSearch;
    std::uint16_t param = 0;  // significant only for Custom

    constexpr std::uint16_t effective_param() const {
        return kind == OperatorKind::Custom ? param : 0;
    }
    friend constexpr bool operator==(const OperatorKey& a, const OperatorKey& b) {
        return a.kind == b.kind && a.effective_param() == b.effective_param();
    }
    friend constexpr std::strong_ordering operator<=>(const OperatorKey& a, const OperatorKey& b) {
        if (auto c = static_cast<std::uint16_t>(a.kind) <=> static_cast<std::uint16_t>(b.kind);
            std::is_neq(c))
            return c;
        return a.effective_param() <=> b.effective_param();
    }
};

}  // namespace kolvane

template <>
struct std::hash<kolvane::MoveKey> {
    std::size_t operator()(const kolvane::MoveKey& k) const noexcept {
        return std::hash<std::uint32_t>{}((std::uint32_t{k.kind} << 16) | k.effective_param());
    }
};

template <>
struct std::hash<kolvane::OperatorKey> {
    std::size_t operator()(const kolvane::OperatorKey& k) const noexcept {
        return std::hash<std::uint32_t>{}(
            (std::uint32_t{static_cast<std::uint16_t>(k.kind)} << 16) | k.effective_param());
    }
};
