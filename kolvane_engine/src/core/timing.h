// The engine's one clock (the monotonic steady clock, read into 128-bit
// nanosecond totals for the run statistics) and its reservation limit.
#pragma once

#include <chrono>

#include "util/checked.h"

namespace kolvane {

// Room reserved up front for lists whose length follows the configuration; a
// hint only, so absurd settings cannot make a reservation fail.
inline constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 16;

using EngineClock = std::chrono::steady_clock;

// Nanoseconds from `start` to now; never negative on a monotonic clock.
inline quelmar::u128 nanos_since(EngineClock::time_point start) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(EngineClock::now() - start);
    return ns.count() > 0 ? static_cast<quelmar::u128>(ns.count()) : 0;
}

// A duration as 128-bit nanoseconds, 0 for a negative one.
inline quelmar::u128 to_nanos(EngineClock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns > 0 ? static_cast<quelmar::u128>(ns) : 0;
}

}  // namespace kolvane
