/*
 * Checks the strict text-to-number parsers and the two float formatters. Integer parsing accepts
 * only optional sign and ASCII digits over the full string. Float parsing accepts a wider grammar
 * that includes inf and NaN words, and it saturates to infinity or zero instead of failing. Seeded
 * property loops compare a whole-number shortcut against std::from_chars and check that the JSON
 * float form round-trips every finite bit pattern exactly.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar {
namespace {

// A leading '+' and leading zeros are accepted. Whitespace, hex, fractions, exponents and
// non-ASCII digits are not. Each parser fails rather than wraps when a value is one past its
// range.
TEST(Numbers, IntegerParsersAreStrict) {
    struct Case {
        std::string_view text;
        std::optional<uint64_t> u;
        std::optional<int64_t> i;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"+7", 7, 7},
        {"-7", std::nullopt, -7},
        {"007", 7, 7},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
        {"-9223372036854775808", std::nullopt, INT64_MIN},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"\xD9\xA1", std::nullopt, std::nullopt},  // Arabic-Indic one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64(c.text), c.u);
        EXPECT_EQ(parse_i64(c.text), c.i);
    }
}

// Unlike JSON, this grammar allows '+', a bare leading or trailing point, and case-insensitive
// inf/Infinity words. Overflow gives infinity and underflow gives a signed zero instead of an
// error.
TEST(Numbers, FloatParserGrammar) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view text;
        std::optional<double> value;
    };
    // "0.00001e400" shows overflow is judged on the whole value, not the exponent alone, while
    // "0e99999" stays zero however large the exponent.
    const Case cases[] = {
        {"1", 1.0},
        {"-2.5", -2.5},
        {"+.5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"2.5e-3", 0.0025},
        {"0.1", 0.1},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"INF", kInf},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"0.00001e400", kInf},
        {"1000e-310", 1e-307},
        {"1e-400", 0.0},
        {"5e-324", 5e-324},
        {"0e99999", 0.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x1p3", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_f64(c.text);
        // Presence is compared first so a wrong nullopt fails before *got would be read.
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.value);
        }
    }
    // NaN never compares equal to itself, so NaN inputs are checked with isnan outside the table.
    ASSERT_TRUE(parse_f64("NaN").has_value());
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    EXPECT_TRUE(std::isnan(*parse_f64("-nan")));
    EXPECT_TRUE(std::signbit(*parse_f64("-0")));
    EXPECT_TRUE(std::signbit(*parse_f64("-1e-400")));
}

// Whole numbers with a zero fraction take a shortcut: it must give the bits
// the general conversion gives, signs and zeros included.
TEST(Numbers, WholeNumbersReadAsTheGeneralConversionReadsThem) {
    // Reference conversion: std::from_chars does not accept a leading '+', so the sign is stripped
    // and reapplied. That also keeps "-0" as negative zero. Input must be non-empty, since front()
    // is read.
    const auto general = [](std::string_view text) {
        const bool negative = text.front() == '-';
        if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
        double value = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return negative ? -value : value;
    };
    // Compares bit patterns so that -0.0 and 0.0 count as different.
    const auto same_bits = [](double a, double b) {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    // "12.50" and "3.00001" have nonzero fractions and so must take the general path and still
    // agree.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "-0.00000000000000000",
                                      "+7.",
                                      "007.000",
                                      "999999999999999.00000000000000000",
                                      "1234567890123456.00000000000000000",
                                      "12.50",
                                      "3.00001"};
    // Shift-and-xor steps from a fixed seed make the same 2000 inputs on every run.
    uint64_t x = 88172645463325252ULL;
    for (int k = 0; k < 2000; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // x % 53 picks a bound up to 2^52, so the integer part stays small enough for a double to
        // hold it exactly.
        std::string t = std::to_string(x % (uint64_t{1} << (x % 53)));
        // Every other text gets a point and 0 to 17 zeros; every fifth one is negated.
        if (k % 2 == 0) t += "." + std::string(x % 18, '0');
        if (k % 5 == 0) t = "-" + t;
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const auto v = parse_f64(t);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(same_bits(*v, general(t)));
    }
}

// The JSON form always shows a point or an exponent, and it writes non-finite values as null. The
// plain form drops a trailing ".0", writes fixed notation further out, and spells NaN and
// infinities as words.
TEST(Numbers, FloatFormats) {
    struct Case {
        double value;
        std::string_view json;
        std::string_view plain;
    };
    // An empty plain text means only the JSON form is checked for that value.
    const Case cases[] = {
        {2.0, "2.0", "2"},
        {86400.0, "86400.0", "86400"},
        {0.5, "0.5", "0.5"},
        {-1.25, "-1.25", "-1.25"},
        {0.1, "0.1", "0.1"},
        {3e-6, "3e-6", "0.000003"},
        {1e-5, "0.00001", "0.00001"},
        {9.999999999999999e-6, "9.999999999999999e-6", "0.000009999999999999999"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
        {1e16, "1e16", "10000000000000000"},
        {1.8446744073709552e19, "1.8446744073709552e19", "18446744073709552000"},
        {2.2250738585072014e-308, "2.2250738585072014e-308", ""},
        {123456.789, "123456.789", "123456.789"},
        {-0.0, "-0.0", "-0"},
        {0.0, "0.0", "0"},
        {std::numeric_limits<double>::quiet_NaN(), "null", "NaN"},
        {std::numeric_limits<double>::infinity(), "null", "inf"},
        {-std::numeric_limits<double>::infinity(), "null", "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(format_f64_json(c.value), c.json);
        if (!c.plain.empty()) {
            EXPECT_EQ(format_f64_plain(c.value), c.plain);
        }
    }
}

// Random 64-bit patterns cover subnormals, zeros of both signs and extreme exponents. Non-finite
// patterns are skipped.
TEST(Numbers, JsonFloatFormRoundTrips) {
    // Fixed-seed property loop over raw bit patterns.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int k = 0; k < 20000; ++k) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t bits = state * 0x2545F4914F6CDD1DULL;
        const auto v = std::bit_cast<double>(bits);
        if (!std::isfinite(v)) continue;
        const std::string text = format_f64_json(v);
        const auto back = parse_f64(text);
        ASSERT_TRUE(back.has_value()) << text;
        // The JSON text must restore every bit, including the sign of zero.
        EXPECT_EQ(std::bit_cast<uint64_t>(*back), bits) << text;
        const auto plain = parse_f64(format_f64_plain(v));
        ASSERT_TRUE(plain.has_value());
        // The plain form is compared with ==, so it only has to give back an equal value.
        EXPECT_EQ(*plain, v);
    }
}

}  // namespace
}  // namespace quelmar
