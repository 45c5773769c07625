/*
 * Niche helpers used by the archive. A feature list is mapped to one cell per feature across the
 * tracked bounds, two keys are compared by summed cell differences, and the distinct signature
 * hashes of entries are counted.
 */
#include "elite/elite_archive.h"

#include <unordered_set>

namespace kolvane {

std::optional<NicheKey> niche_key_of(const FeatureBounds& bounds,
                                     std::span<const std::int64_t> features) {
    if (features.size() != bounds.count || bounds.min.size() != bounds.count ||
        bounds.max.size() != bounds.count) {
        return std::nullopt;
    }
    NicheKey key(features.size(), 0);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const i128 lo = bounds.min[i];
        const i128 hi = bounds.max[i];
        if (hi == lo) continue;
        // The arithmetic is 128-bit, so min/max spans of int64 cannot overflow. For example, min
        // 10, max 24 and feature 17 give 7*7/14 = 3. Features outside the bounds clamp to cell 0
        // or 7.
        const i128 q =
            static_cast<i128>(kNicheCells - 1) * (static_cast<i128>(features[i]) - lo) / (hi - lo);
        key[i] = q < 0 ? 0 : (q > 7 ? 7 : static_cast<std::uint64_t>(q));
    }
    return key;
}

std::uint64_t niche_key_distance(const NicheKey& a, const NicheKey& b) {
    std::uint64_t d = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) d += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return d;
}

std::uint64_t elite_diversity(std::span<const EliteEntry> entries) {
    std::unordered_set<std::uint64_t> signatures;
    for (const EliteEntry& e : entries) signatures.insert(e.signature_hash);
    return signatures.size();
}

}  // namespace kolvane
