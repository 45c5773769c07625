/*
 * Implements the acceptance records declared in the header. Gains flow in through push_gain and
 * classify, which keep bounded windows oldest first. threshold, level_rate_ppm and
 * LevelController::update read the results. Promotion, demotion and add_attempt all halve
 * LevelRecord counters, so older outcomes weigh less.
 */
#include "operator_budget/acceptance.h"

#include <algorithm>
#include <vector>

#include "util/checked.h"

namespace kolvane {

void AcceptanceWindow::push_gain(std::int64_t gain) {
    if (gains.size() >= kCapacity) gains.pop_front();
    gains.push_back(gain);
    fresh += 1;
    // Before the first refresh, every push from the eighth gain on recomputes. After that, only
    // every sixteenth new gain does.
    if (gains.size() < kMinGains || (fresh < kRefreshAfter && ready)) return;
    std::vector<std::int64_t> sorted(gains.begin(), gains.end());
    std::sort(sorted.begin(), sorted.end());
    constexpr std::array<std::uint64_t, 4> kQuantilePpm = {250'000, 500'000, 750'000, 900'000};
    // Each index is last * ppm / 1e6, truncated. With 8 gains, last = 7, so t1..t4 come from
    // sorted[1], sorted[3], sorted[5] and sorted[6]. Because the input is sorted, t1 <= t2 <= t3
    // <= t4.
    const std::uint64_t last = sorted.size() - 1;
    for (std::size_t k = 0; k < kQuantilePpm.size(); ++k) {
        thresholds[k] = sorted[last * kQuantilePpm[k] / 1'000'000];
    }
    ready = true;
    fresh = 0;
}

std::int64_t AcceptanceWindow::threshold(std::uint8_t level) const {
    if (level == 0) return 0;
    // Levels above 4 read t4.
    return thresholds[std::min<std::size_t>(level, 4) - 1];
}

void LevelRecord::halve() {
    attempts >>= 1;
    successes >>= 1;
    survivals >>= 1;
    wins >>= 1;
}

void LevelRecord::add_attempt() {
    attempts += 1;
    if (attempts >= kHalveAt) halve();
}

std::uint64_t level_rate_ppm(std::uint64_t attempts, std::uint64_t successes) {
    if (attempts == 0) return 0;
    // The min caps the rate at 1e6 when successes exceed attempts.
    return quelmar::mul_div_u64(std::min(attempts, successes), 1'000'000, attempts);
}

bool LevelController::note_reference(std::uint64_t reference_hash) {
    // The set is the duplicate check. The deque fixes the eviction order, and each evicted hash
    // leaves both.
    if (!recent_reference_set.insert(reference_hash).second) return false;
    recent_references.push_back(reference_hash);
    while (recent_references.size() > kReferenceCapacity) {
        recent_reference_set.erase(recent_references.front());
        recent_references.pop_front();
    }
    return true;
}

void LevelController::update(std::uint32_t threshold_ppm) {
    if (level < kMaxLevel) {
        const LevelRecord& next = records[level + 1];
        if (next.attempts >= 8 && level_rate_ppm(next.attempts, next.successes) >= threshold_ppm) {
            level += 1;
            level_changes += 1;
            // Halving the new level's record lets its pre-promotion evidence count half.
            records[level].halve();
            return;
        }
    }
    if (level > 0) {
        // At level 4 the pooled range is 0..4. At level 2 it is 0..3.
        const std::size_t top = std::min<std::size_t>(level + 1, kMaxLevel);
        std::uint64_t attempts = 0;
        std::uint64_t successes = 0;
        for (std::size_t l = 0; l <= top; ++l) {
            attempts = quelmar::sat_add_u64(attempts, records[l].attempts);
            successes = quelmar::sat_add_u64(successes, records[l].successes);
        }
        // threshold_ppm / 2 truncates. After a demotion, every pooled record 0..top is halved, not
        // only the old level's.
        if (attempts >= 16 && level_rate_ppm(attempts, successes) < threshold_ppm / 2) {
            level -= 1;
            level_changes += 1;
            for (std::size_t l = 0; l <= top; ++l) records[l].halve();
        }
    }
}

std::uint8_t ImprovementWindow::classify(std::int64_t gain) {
    std::uint8_t cls = 0;
    if (values.size() >= kMinValues) {
        std::vector<std::int64_t> sorted(values.begin(), values.end());
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        // With 6 values, lo = sorted[2] and hi = sorted[4]. A gain equal to hi is class 2.
        const std::int64_t lo = sorted[n / 3];
        const std::int64_t hi = sorted[2 * n / 3];
        if (gain >= hi) {
            cls = 2;
        } else if (gain >= lo) {
            cls = 1;
        }
    }
    // Eviction comes before the push, so the window never exceeds 64 values.
    if (values.size() >= kCapacity) values.pop_front();
    values.push_back(gain);
    return cls;
}

}  // namespace kolvane
