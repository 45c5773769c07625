// The check that an order is a tour of a problem's nodes: each of 0..n-1
// exactly once. Callers word the failure themselves (the library throws
// lk::Error, the shim answers a status), so it only says what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lk {

enum class TourFault { None, WrongLength, NotPermutation };

// O(n) time and n bytes of memory (std::bad_alloc when they cannot be had).
inline TourFault tour_fault(std::span<const int> order, int n) {
    if (static_cast<int64_t>(order.size()) != n) return TourFault::WrongLength;
    std::vector<uint8_t> seen(static_cast<size_t>(n), 0);
    for (int v : order) {
        if (v < 0 || v >= n || seen[v] != 0) return TourFault::NotPermutation;
        seen[v] = 1;
    }
    return TourFault::None;
}

}  // namespace lk
