/*
 * Checks the JSON reader and writer against exact texts. Failed parses report a message ending in
 * a line and column, and a helper reduces a parse result to that message. Number tests check which
 * kind each number literal becomes and how it is written back. Object tests check that parsed keys
 * are written in byte order, with a later duplicate key replacing an earlier one. The JsonWriter
 * tests check that built records keep the order fields were added in, and that a bad string shows
 * up only as the error from finish().
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quelmar {
namespace {

// Collapses a parse result to its error message, or to the marker "<parsed>" on success, so a case
// that wrongly parses fails the comparison instead of calling error() on a value.
std::string reader_error(std::string_view text) {
    const auto v = parse_json(text);
    return v.has_value() ? std::string("<parsed>") : v.error().message();
}

// Each message ends with a 1-based line and a column that counts the bytes read on that line. An
// error on a byte points at that byte; an error at EOF points at the last byte read, or at 0 on
// empty input.
TEST(JsonReader, ErrorTextsAndPositions) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view message;
    };
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"only blanks", " \n ", "EOF while parsing a value at line 2 column 1"},
        {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"ideographic space", "\xE3\x80\x80{}", "expected value at line 1 column 1"},
        {"unknown word", "@", "expected value at line 1 column 1"},
        {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"cut word", "tru", "EOF while parsing a value at line 1 column 3"},
        {"wrong word", "trux", "expected ident at line 1 column 4"},
        {"wrong null", "nul!", "expected ident at line 1 column 4"},
        {"two values", "1 2", "trailing characters at line 1 column 3"},
        {"open list", "[", "EOF while parsing a list at line 1 column 1"},
        {"open list after value", "[1", "EOF while parsing a list at line 1 column 2"},
        {"list after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"open object", "{", "EOF while parsing an object at line 1 column 1"},
        {"key without colon at end", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"key without value", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"number key", "{1:2}", "key must be a string at line 1 column 2"},
        {"number key after comma", "{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"raw control character", "\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"raw line break in string", "[\"a\nb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"bad hex digit", R"("\u12G4")", "invalid escape at line 1 column 6"},
        {"short hex escape", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {"trailing surrogate first", R"("\uDC00")",
         "lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate alone", R"("\uD800x")",
         "unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate and non-surrogate", R"("\uD800\u0041")",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"invalid utf-8 in string", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus letter", "-x", "invalid number at line 1 column 2"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"point letter", "1.x", "invalid number at line 1 column 3"},
        {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
        {"exponent letter", "1e+x", "invalid number at line 1 column 4"},
        {"plus sign", "+1", "expected value at line 1 column 1"},
        {"float overflow", "1e400", "number out of range at line 1 column 5"},
        {"float overflow in list", "[-1.5e309]", "number out of range at line 1 column 9"},
        {"second line", "[1,2,\n 3 x]", "expected `,` or `]` at line 2 column 4"},
    };
    for (const Case& c : cases) {
        // Names the failing case in the output, since the loop body is the same for every case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader_error(c.text), c.message);
    }
}

// Depth 127 parses and depth 128 fails for both arrays and objects. The siblings case shows depth
// is released when a container closes.
TEST(JsonReader, NestingLimitIs127) {
    const auto nested = [](int depth, char open, std::string_view inner, char close) {
        // Builds depth copies of open, then inner, then depth copies of close, e.g. (2,'[',"",']')
        // gives "[[]]".
        return std::string(static_cast<size_t>(depth), open) + std::string(inner) +
               std::string(static_cast<size_t>(depth), close);
    };
    EXPECT_TRUE(parse_json(nested(127, '[', "", ']')).has_value());
    // The error points at the 128th `[`, which is byte 128.
    EXPECT_EQ(reader_error(nested(128, '[', "", ']')),
              "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Each prefix is 5 bytes, so 127 of them end at byte 635 and the extra `{` that goes one level
    // too deep is byte 636.
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    EXPECT_TRUE(parse_json(objects + "1" + std::string(127, '}')).has_value());
    EXPECT_EQ(reader_error(objects + "{}" + std::string(127, '}')),
              "recursion limit exceeded at line 1 column 636");
    // Depth is given back on the way out: many siblings at depth 127 still pass.
    std::string siblings = "[";
    // One outer bracket plus 126 nested ones puts each sibling at depth 127, the limit, and the
    // second sibling must reuse depth the first one gave back.
    siblings.append(nested(126, '[', "", ']'));
    siblings.push_back(',');
    siblings.append(nested(126, '[', "", ']'));
    siblings.push_back(']');
    EXPECT_TRUE(parse_json(siblings).has_value());
}

// Integers that fit u64 are Unsigned, negatives that fit i64 are Signed, and larger integers
// become BigInteger and are written back digit for digit. Anything with a fraction or exponent,
// and "-0", is Float.
TEST(JsonReader, NumberClasses) {
    using Kind = JsonValue::Kind;
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view written;
    };
    // Floats are written with ".0" or an exponent so they read back as Float. Underflow such as
    // "1e-400" keeps its sign as a zero.
    const Case cases[] = {
        {"0", Kind::Unsigned, "0"},
        {"18446744073709551615", Kind::Unsigned, "18446744073709551615"},
        {"18446744073709551616", Kind::BigInteger, "18446744073709551616"},
        {"-1", Kind::Signed, "-1"},
        {"-9223372036854775808", Kind::Signed, "-9223372036854775808"},
        {"-9223372036854775809", Kind::BigInteger, "-9223372036854775809"},
        {"-0", Kind::Float, "-0.0"},
        {"1.0", Kind::Float, "1.0"},
        {"1E2", Kind::Float, "100.0"},
        {"0.000003", Kind::Float, "3e-6"},
        {"1e-400", Kind::Float, "0.0"},
        {"-1e-400", Kind::Float, "-0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_json(c.text);
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(v->kind(), c.kind);
        EXPECT_EQ(write_json_compact(*v).value(), c.written);
    }
    // The written text "-0.0" could come from a positive zero with a custom writer, so the sign
    // bit is checked directly.
    EXPECT_TRUE(std::signbit(parse_json("-0")->as_f64()));
    // A 401-digit integer is rejected as out of range rather than kept as BigInteger; the column
    // is its last digit.
    EXPECT_EQ(parse_json("1" + std::string(400, '0')).error().message(),
              "number out of range at line 1 column 401");
}

// Parsed objects are written with keys sorted by byte value, and a repeated key keeps its last
// value even when the type changes. Here the list under "a" is replaced by the object.
TEST(JsonReader, ObjectsKeepLastKeyInByteOrder) {
    // Leading and trailing whitespace, including "\r\n", and spaces around colons are accepted.
    const auto v = parse_json(
        " {\"b\" : 1, \"\xC3\xA9\":2, \"Z\":3, \"a\":[true, null, -5, 2.5, "
        "\"x\\u00e9\\ud83d\\ude00\"],"
        " \"a\" : {\"k\":\"first\",\"k\":\"last\"}} \r\n");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // "Z" sorts before "a" because uppercase ASCII bytes are lower, and the key whose first byte
    // is 0xC3 sorts after every ASCII key.
    EXPECT_EQ(write_json_compact(*v).value(),
              "{\"Z\":3,\"a\":{\"k\":\"last\"},\"b\":1,\"\xC3\xA9\":2}");
    const auto list = parse_json(R"([true,null,-5,2.5,"x\u00e9\ud83d\ude00\/\""])");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(write_json_compact(*list).value(),
              "[true,null,-5,2.5,\"x\xC3\xA9\xF0\x9F\x98\x80/\\\"\"]");
    // find returns a pointer that is null for a missing key, so it is checked before it is
    // dereferenced.
    ASSERT_NE(v->find("b"), nullptr);
    EXPECT_EQ(v->find("b")->as_u64(), 1u);
    EXPECT_EQ(v->find("missing"), nullptr);
    const auto nul = parse_json(R"("a\u0000b")");
    ASSERT_TRUE(nul.has_value());
    EXPECT_EQ(nul->as_string(), std::string("a\0b", 3));
}

// Writing a double uses the same forms the reader produces. NaN and infinities have no JSON form
// and are written as null.
TEST(JsonWriter, FloatsAndIntegers) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Fixed notation is used from 1e-5 up to just below 1e16; outside that range the shortest
    // exponent form is used, e.g. 3e-6 and 1e16.
    const Case cases[] = {
        {2.0, "2.0"},
        {3e-6, "3e-6"},
        {1e-5, "0.00001"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write_json_compact(JsonValue(c.value)).value(), c.text);
    }
    // The integer constructors keep the full u64 and i64 range without passing through double.
    EXPECT_EQ(write_json_compact(JsonValue(UINT64_MAX)).value(), "18446744073709551615");
    EXPECT_EQ(write_json_compact(JsonValue(INT64_MIN)).value(), "-9223372036854775808");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string_view name;
        std::string value;
        std::string_view text;
    };
    const Case cases[] = {
        {"delete raw", "\x7F", "\"\x7F\""},
        {"unit separator", "\x1F", R"("\u001f")"},
        {"named escapes", "\"\\\b\t\n\f\r/", R"("\"\\\b\t\n\f\r/")"},
        {"non-ascii raw", "\xC3\xA9\xE2\x80\xA8", "\"\xC3\xA9\xE2\x80\xA8\""},
        {"nul", std::string("\0", 1), R"("\u0000")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_json_compact(JsonValue(c.value)).value(), c.text);
    }
}

// Fields are written in the order they are added, not sorted. field with an empty optional writes
// null, while field_if_present drops the key entirely.
TEST(JsonWriter, RecordOrderOptionalsAndFailures) {
    JsonWriter w;
    w.begin_object().field("z", 1).field("a", std::optional<int>()).field("m", true);
    w.field_if_present("skip", std::optional<std::string>());
    w.field_if_present("keep", std::optional<std::string>("x"));
    // key() followed by a container places that container as the field's value, and containers can
    // be nested and left empty.
    w.key("list").begin_array().value(1.5).null().begin_object().end_object().end_array();
    w.end_object();
    // finish() is called on an rvalue, so the writer is not used after it returns its text.
    EXPECT_EQ(std::move(w).finish().value(),
              "{\"z\":1,\"a\":null,\"m\":true,\"keep\":\"x\",\"list\":[1.5,null,{}]}");

    JsonWriter bad;
    // The chain still returns the writer after a string that is not UTF-8 is added; the failure
    // only appears as the error from finish().
    bad.begin_object().field("k", "\xFF").end_object();
    const auto failed = std::move(bad).finish();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "string is not valid UTF-8");
}

}  // namespace
}  // namespace quelmar
