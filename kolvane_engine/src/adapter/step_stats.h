// StepStats: the adapter's own statistics of one local-search step, summed
// per id by the engine without giving the ids any meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "util/checked.h"

namespace kolvane {

using IdCounters = std::map<std::uint16_t, std::uint64_t>;
using IdTimers = std::map<std::uint16_t, quelmar::u128>;

struct StepStats {
    std::optional<std::int64_t> gain;  // input cost - output cost, only when cheaper
    IdCounters counters;               // adapter counter id -> count
    IdCounters timer_counts;           // timer id -> timed samples
    IdTimers timer_nanos;              // timer id -> ns
    friend bool operator==(const StepStats&, const StepStats&) = default;
};

}  // namespace kolvane
