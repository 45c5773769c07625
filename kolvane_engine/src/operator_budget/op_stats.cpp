#include "operator_budget/op_stats.h"

#include <algorithm>

namespace kolvane {

std::int64_t OpStats::value() const {
    // Counters of decayed entries stay below 256, so these products are far
    // from overflow; the totals are never valued. Each quotient truncates on
    // its own.
    auto e = static_cast<std::int64_t>(std::max<std::uint64_t>(evaluated, 1));
    auto a = static_cast<std::int64_t>(std::max<std::uint64_t>(attempts, 1));
    auto c = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    std::int64_t v = 18 * c(move_gains) / e + 44 * c(search_gains) / e + 72 * c(layer_kept) / e +
                     144 * c(global_bests) / e + 28 * c(changed) / e;
    v -= std::min<std::int64_t>(48 * c(flagged) / a, 48);
    if (evaluated >= 4 && move_gains == 0 && search_gains == 0 && layer_kept == 0 &&
        global_bests == 0 && changed == 0) {
        v -= 24;
    }
    return v;
}

void OpStats::halve() {
    elapsed_ns >>= 1;
    attempts >>= 1;
    produced >>= 1;
    evaluated >>= 1;
    move_gains >>= 1;
    search_gains >>= 1;
    layer_kept >>= 1;
    global_bests >>= 1;
    changed >>= 1;
    flagged >>= 1;
}

void OpStats::add(const OpStats& o) {
    elapsed_ns += o.elapsed_ns;
    attempts += o.attempts;
    produced += o.produced;
    evaluated += o.evaluated;
    move_gains += o.move_gains;
    search_gains += o.search_gains;
    layer_kept += o.layer_kept;
    global_bests += o.global_bests;
    changed += o.changed;
    flagged += o.flagged;
}

void MoveStats::add(const MoveStats& o) {
    evaluated += o.evaluated;
    move_gains += o.move_gains;
    search_gains += o.search_gains;
    layer_kept += o.layer_kept;
    global_bests += o.global_bests;
}

}  // namespace kolvane
