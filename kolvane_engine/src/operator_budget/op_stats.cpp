#include "operator_budget/op_stats.h"

#include <algorithm>

namespace kolvane {

std::int64_t OpStats::value() const {
    // Each quotient truncates on its own. Decayed entries stay below 256 uses,
    // but pair statistics are never halved, so the products are taken in 128
    // bits and the result saturates instead of overflowing.
    const i128 e = std::max<std::uint64_t>(evaluated, 1);
    const i128 a = std::max<std::uint64_t>(attempts, 1);
    auto c = [](std::uint64_t v) { return static_cast<i128>(v); };
    i128 v = 18 * c(move_gains) / e + 44 * c(search_gains) / e + 72 * c(layer_kept) / e +
             144 * c(global_bests) / e + 28 * c(changed) / e;
    v -= std::min<i128>(48 * c(flagged) / a, 48);
    if (evaluated >= 4 && move_gains == 0 && search_gains == 0 && layer_kept == 0 &&
        global_bests == 0 && changed == 0) {
        v -= 24;
    }
    return quelmar::sat_i128_to_i64(v);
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
