// Strict number parsing and float formatting over ASCII text.
// Parsers accept exactly their grammar: no leading or trailing blanks, no hex, no
// locale; they never throw. Float formatting uses the shortest digits that read
// back as the same 64-bit value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar {

// An optional "+", then one or more ASCII digits; nullopt when malformed or above
// 18446744073709551615.
[[nodiscard]] std::optional<uint64_t> parse_u64(std::string_view text);

// An optional "+" or "-", then one or more ASCII digits; nullopt when malformed or
// outside the int64 range.
[[nodiscard]] std::optional<int64_t> parse_i64(std::string_view text);

// An optional sign, then digits with an optional fraction ("1", "1.", ".5", "1.5";
// at least one digit), then an optional exponent ("e" or "E", optional sign,
// digits); or "inf", "infinity" or "nan" in any letter case after the optional sign.
// The result is correctly rounded; a finite text beyond the float range gives
// +-infinity and one below the smallest subnormal gives +-0 (callers that must
// reject overflow test std::isfinite). nullopt when malformed.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text);

// JSON form: the shortest round-trip digits; plain decimal with at least one
// fraction digit when 1e-5 <= |v| < 1e16 (2.0, 0.00001, 9999999999999998.0),
// otherwise an exponent without "+" or zero padding (3e-6, 1e16,
// 1.8446744073709552e19); -0.0 is "-0.0"; NaN and infinities are "null".
[[nodiscard]] std::string format_f64_json(double v);
void append_f64_json(std::string& out, double v);

// Plain form: the same shortest digits, never an exponent, no forced fraction
// (2, 0.5, 100000000000000000000, 0.000003, -0); "inf", "-inf", "NaN".
[[nodiscard]] std::string format_f64_plain(double v);

}  // namespace quelmar
