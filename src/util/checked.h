// Checked and saturating integer arithmetic: the one place where costs,
// counters and budget products are added and multiplied. Costs use the
// checked forms (an overflow is an error, never a wrap-around); counters
// compared with budgets use the saturating forms; products that may pass
// 64 bits go through 128-bit intermediates.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quelmar {

using i128 = __int128;
using u128 = unsigned __int128;

// Checked signed 64-bit arithmetic: nullopt on overflow.
[[nodiscard]] inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
[[nodiscard]] inline std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}
[[nodiscard]] inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
[[nodiscard]] inline std::optional<int64_t> checked_neg(int64_t a) {
    if (a == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -a;
}

// Checked unsigned 64-bit arithmetic.
[[nodiscard]] inline std::optional<uint64_t> checked_add_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
[[nodiscard]] inline std::optional<uint64_t> checked_mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Saturating forms.
[[nodiscard]] inline uint64_t sat_add_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
[[nodiscard]] inline uint64_t sat_sub_u64(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
[[nodiscard]] inline uint64_t sat_mul_u64(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
[[nodiscard]] inline int64_t sat_add_i64(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
[[nodiscard]] inline int64_t sat_sub_i64(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
[[nodiscard]] inline int64_t sat_neg_i64(int64_t a) {
    return a == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -a;
}

// Clamp a 128-bit value into 64 bits.
[[nodiscard]] inline uint64_t sat_u128_to_u64(u128 v) {
    return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(v);
}
[[nodiscard]] inline int64_t sat_i128_to_i64(i128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// a * b / d with a 128-bit intermediate, saturating at the u64 limit; d == 0 gives 0.
[[nodiscard]] inline uint64_t mul_div_u64(uint64_t a, uint64_t b, uint64_t d) {
    if (d == 0) return 0;
    return sat_u128_to_u64(static_cast<u128>(a) * b / d);
}

// Rate in parts per million: num * 1e6 / den (0 when den == 0), saturating.
[[nodiscard]] inline uint64_t ppm(uint64_t num, uint64_t den) {
    return mul_div_u64(num, 1'000'000, den);
}

// Saturating f64 -> i64: NaN -> 0, out-of-range values clamp (a plain cast is UB).
[[nodiscard]] inline int64_t sat_f64_to_i64(double v) {
    if (v != v) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}
// Saturating f64 -> u64: NaN and negatives -> 0.
[[nodiscard]] inline uint64_t sat_f64_to_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace quelmar
