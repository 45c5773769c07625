/*
 * Parses decimal integers and floats strictly and formats doubles in a JSON form and a plain
 * decimal form. The parsers check the whole text against their grammar before converting, so no
 * prefix of a longer text is accepted. parse_f64 takes a fast exact path for short whole numbers,
 * otherwise uses std::from_chars and decides itself whether an out-of-range text overflows or
 * underflows. Both formatters share one step: std::to_chars in scientific form gives the shortest
 * round-trip digits and their decimal exponent, which are then laid out positionally or with an
 * exponent.
 */
#include "util/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "util/text.h"

namespace quelmar {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is rejected here, so every parser using it requires at least one digit.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Magnitude of digits[0..] accumulated into a u64; nullopt on overflow.
std::optional<uint64_t> digits_to_u64(std::string_view digits) {
    // Each step multiplies by ten and then adds the digit, and both steps are checked:
    // "18446744073709551616" overflows on its final add and yields nullopt. Callers have already
    // checked that every byte is a digit.
    uint64_t value = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(value, uint64_t{10}, &value)) return std::nullopt;
        if (__builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) {
    // A '-' is not stripped, so "-0" fails the digit check and is rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    return digits_to_u64(text);
}

std::optional<int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) return std::nullopt;
    const std::optional<uint64_t> magnitude = digits_to_u64(text);
    if (!magnitude) return std::nullopt;
    constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
    if (negative) {
        // The negative range reaches one step further than the positive one: a magnitude of
        // 9223372036854775808 is allowed only here.
        if (*magnitude > kMaxPositive + 1) return std::nullopt;
        return static_cast<int64_t>(0 - *magnitude);  // two's complement, also for INT64_MIN
    }
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // Only the exact spellings inf, infinity and nan match after the sign, in any letter case; a
    // NaN keeps no sign.
    if (eq_ignore_ascii_case(body, "inf") || eq_ignore_ascii_case(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (eq_ignore_ascii_case(body, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    }

    // Grammar check; from_chars alone would accept "1e" as "1" and stop early.
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    // The mantissa needs one digit in total, so "1." and ".5" pass while "." and "e5" fail.
    if (int_digits + frac_digits == 0) return std::nullopt;
    const size_t mantissa_end = i;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const size_t exp_start = i;
        while (i < body.size() && is_digit(body[i])) ++i;
        // An exponent marker must be followed by at least one digit, so "1e" and "1e+" are
        // malformed.
        if (i == exp_start) return std::nullopt;
    }
    // Anything left over, such as a second point or a trailing blank, rejects the text.
    if (i != body.size()) return std::nullopt;

    // Whole numbers of up to 15 digits with a zero fraction (how a matrix's
    // costs are written) are exact in a double: no general conversion needed.
    if (mantissa_end == body.size() && int_digits > 0 && int_digits <= 15) {
        // Fraction digits start at int_digits + 1, just past the point; without a point the loop
        // does not run. "12.00" gives integer 12 and returns 12.0, and "-0" returns -0.0 through
        // the sign.
        bool whole = true;
        for (size_t k = int_digits + 1; k < mantissa_end && whole; ++k) whole = body[k] == '0';
        if (whole) {
            int64_t integer = 0;
            // Fifteen digits stay below 10^15, which is within int64 and within the range where a
            // double holds every integer exactly.
            for (size_t k = 0; k < int_digits; ++k) integer = integer * 10 + (body[k] - '0');
            return sign * static_cast<double>(integer);
        }
    }

    double value = 0.0;
    const auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // The sign was stripped earlier, so from_chars sees only the magnitude and the sign is applied
    // afterwards.
    if (ec == std::errc() && ptr == body.data() + body.size()) return sign * value;
    // Any failure other than out of range is treated as malformed.
    if (ec != std::errc::result_out_of_range) return std::nullopt;

    // Out of range: decide between overflow and underflow from the decimal
    // exponent of the first significant digit.
    int64_t lead_exponent = 0;  // power of ten of the first nonzero digit
    bool found = false;
    // position is the power of ten of the digit being examined. It starts at the last integer
    // digit and falls by one per digit, and the point is skipped without counting: "0.00123"
    // reaches '1' with position -3.
    int64_t position = static_cast<int64_t>(int_digits) - 1;
    for (size_t k = 0; k < mantissa_end; ++k) {
        if (body[k] == '.') continue;
        if (body[k] != '0') {
            lead_exponent = position;
            found = true;
            break;
        }
        --position;
    }
    // An all-zero mantissa is zero at any exponent.
    if (!found) return sign * 0.0;
    int64_t exponent = 0;
    if (mantissa_end < body.size()) {
        std::string_view exp_text = body.substr(mantissa_end + 1);
        bool exp_negative = false;
        if (exp_text.front() == '+' || exp_text.front() == '-') {
            exp_negative = exp_text.front() == '-';
            exp_text.remove_prefix(1);
        }
        for (char c : exp_text) {
            // Once it reaches a billion the accumulated exponent stops growing, which keeps a huge
            // exponent text from overflowing the int64.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    // A text that is out of range and at least 1 can only have overflowed, and a smaller one can
    // only have underflowed. "1e400" sums to 400 and gives infinity; "0.00123e-400" sums to -403
    // and gives zero.
    const bool overflow = lead_exponent + exponent >= 0;
    return overflow ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
}

namespace {

// Shortest round-trip digits of a finite |v| > 0: digits without a point and the
// power of ten of the first digit.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

// Without a precision argument, std::to_chars gives the shortest digits that read back as the same
// double. "1.2345e+02" becomes digits 12345 with count 5 and exponent 2.
ShortestDigits shortest_digits(double magnitude) {
    char buf[64];
    const auto result =
        std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    ShortestDigits d;
    const char* p = buf;
    // A double needs at most 17 significant digits, well within the 24 bytes of digits.
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    // to_chars writes "e+XX" or "e-XX".
    ++p;
    const bool negative = *p == '-';
    ++p;
    int e = 0;
    for (; p < result.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = negative ? -e : e;
    return d;
}

// Digits laid out without an exponent; `force_fraction` adds ".0" to integers.
void append_positional(std::string& out, const ShortestDigits& d, bool force_fraction) {
    // A non-negative exponent puts exponent + 1 digits before the point, padding with zeros when
    // fewer digits exist: digits 15 with exponent 3 give "1500".
    if (d.exponent >= 0) {
        const int int_len = d.exponent + 1;
        for (int k = 0; k < int_len; ++k) out.push_back(k < d.count ? d.digits[k] : '0');
        if (d.count > int_len) {
            out.push_back('.');
            out.append(d.digits + int_len, static_cast<size_t>(d.count - int_len));
        } else if (force_fraction) {
            out.append(".0");
        }
    } else {
        // A negative exponent writes -exponent - 1 zeros after "0.": digits 5 with exponent -3
        // give "0.005".
        out.append("0.");
        out.append(static_cast<size_t>(-d.exponent - 1), '0');
        out.append(d.digits, static_cast<size_t>(d.count));
    }
}

}  // namespace

void append_f64_json(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    // The sign is written before the zero check, so -0.0 comes out as "-0.0".
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out.append("0.0");
        return;
    }
    const ShortestDigits d = shortest_digits(std::fabs(v));
    // Exponents -5 through 15 cover 1e-5 <= |v| < 1e16 and are written positionally with a forced
    // ".0". Other values get one leading digit, the remaining digits after a point, and the
    // exponent from std::to_string, e.g. 3e-6 or 1.8446744073709552e19.
    if (d.exponent >= -5 && d.exponent < 16) {
        append_positional(out, d, true);
        return;
    }
    out.push_back(d.digits[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
    }
    out.push_back('e');
    out.append(std::to_string(d.exponent));
}

std::string format_f64_json(double v) {
    std::string out;
    append_f64_json(out, v);
    return out;
}

std::string format_f64_plain(double v) {
    // NaN is checked before the sign, so it never gets a minus.
    if (std::isnan(v)) return "NaN";
    std::string out;
    if (std::signbit(v)) out.push_back('-');
    if (std::isinf(v)) {
        out.append("inf");
        return out;
    }
    // The sign has already been written, so -0.0 gives "-0".
    if (v == 0.0) {
        out.push_back('0');
        return out;
    }
    append_positional(out, shortest_digits(std::fabs(v)), false);
    return out;
}

}  // namespace quelmar
