// The scoring rule of TspAdapter::ranked_moves, exposed for its tests and for
// anyone who needs to rank a move the same way.
#pragma once

#include <cstdint>
#include <optional>

#include "adapter/hooks.h"

namespace quelmar {

// Score of a move with cost change `delta` (added minus removed): the gain
// (-delta, saturating) times 32 when it lies in [-2^58, 2^58), else the i64
// limit of its sign; plus, when the candidate edge has an alpha, the bonus
// 1000 - max(alpha, 0) when that is not negative, else 0. Saturating.
[[nodiscard]] int64_t ranked_move_score(int64_t delta, std::optional<int64_t> alpha);

// The ranked order: score descending, then the move's tag (TwoOpt, Relocate,
// Exchange), then its positions in field order, ascending.
[[nodiscard]] bool ranked_move_before(const kolvane::RankedMove& x, const kolvane::RankedMove& y);

}  // namespace quelmar
