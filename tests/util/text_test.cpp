/*
 * Tests the UTF-8 text helpers. Whitespace is judged by decoded code point against the Unicode
 * set, and trimming and splitting use that same test over UTF-8 bytes, keeping invalid bytes as
 * non-space. Case helpers touch only ASCII letters. Validation rejects overlong forms, surrogates,
 * values above U+10FFFF and truncated sequences, and repair turns each invalid run into U+FFFD
 * replacement characters so the output always validates. Encoding and decoding round-trip at each
 * length boundary.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmar {
namespace {

TEST(Text, WhiteSpaceIsTheUnicodeSet) {
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                               0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<uint32_t>(c);
    // These sit just outside the accepted runs: 0x08 and 0x0E border 0x09 to 0x0D, 0x84 and 0x86
    // border 0x85, 0x200B and 0x2027 border the 0x2000 to 0x200A run and 0x2028, and 0xFEFF, the
    // byte order mark, is not space.
    const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,  0x180E,
                               0x1FFF, 0x200B, 0x2027, 0x202A, 0x205E, 0x3001, 0xFEFF};
    for (char32_t c : others) EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<uint32_t>(c);
}

TEST(Text, TrimAndSplitOverUtf8) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string trimmed;
        std::vector<std::string> pieces;
    };
    // Space is found only as a whole decoded character: the lone byte 0x85 after "a" is not
    // U+0085, while the two bytes C2 85 are, so only the latter is trimmed and split on.
    const Case cases[] = {
        {"empty", "", "", {}},
        {"only spaces", " \t\r\n\xE3\x80\x80", "", {}},
        {"ascii", "  Fast \t", "Fast", {"Fast"}},
        {"ideographic and nbsp",
         "\xE3\x80\x80"
         "a b\xC2\xA0"
         "c\xE2\x80\xA8",
         "a b\xC2\xA0"
         "c",
         {"a", "b", "c"}},
        {"byte order mark is not space",
         "\xEF\xBB\xBF"
         "x",
         "\xEF\xBB\xBF"
         "x",
         {"\xEF\xBB\xBF"
          "x"}},
        {"invalid bytes are kept", "\xFF \x80", "\xFF \x80", {"\xFF", "\x80"}},
        {"lone continuation before space", "a\x85", "a\x85", {"a\x85"}},
        {"next line U+0085",
         "\xC2\x85"
         "a\xC2\x85",
         "a",
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.input), c.trimmed);
        std::vector<std::string> got;
        // Each piece is copied into a string so the list compares with the expected vector.
        for (auto piece : split_whitespace(c.input)) got.emplace_back(piece);
        EXPECT_EQ(got, c.pieces);
    }
    // Each one-sided trim keeps the spaces on the other end.
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Text, AsciiCaseLeavesOtherBytes) {
    // The bytes of é and É stay as they are, even though they are a case pair outside ASCII.
    EXPECT_EQ(to_ascii_upper("Delaunay pure \xC3\xA9z"), "DELAUNAY PURE \xC3\xA9Z");
    EXPECT_EQ(to_ascii_lower("EXACT_2D \xC3\x89"), "exact_2d \xC3\x89");
    EXPECT_TRUE(eq_ignore_ascii_case("InFinity", "infinity"));
    // A prefix is not equal: the lengths must match as well as the letters.
    EXPECT_FALSE(eq_ignore_ascii_case("inf", "infinity"));
}

TEST(Text, Utf8ValidationIsStrict) {
    struct Case {
        std::string_view name;
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    // Repair counts differ by case: a lead byte whose next byte is out of range gives one U+FFFD
    // per byte (C0 AF gives two, E0 80 AF gives three), while a valid but cut-off prefix gives a
    // single one (F0 9F 98 before "z" gives one).
    const Case cases[] = {
        {"ascii and nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three byte", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at end", "a\xE2\x82", false, "a\xEF\xBF\xBD"},
        {"truncated before ascii", "\xF0\x9F\x98z", false, "\xEF\xBF\xBDz"},
        {"lone continuation", "\x80", false, "\xEF\xBF\xBD"},
        {"latin-1 byte", "caf\xE9", false, "caf\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_utf8(c.bytes), c.valid);
        EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired);
        // Whatever the input, the repaired text must pass validation.
        EXPECT_TRUE(validate_utf8(to_valid_utf8(c.bytes)));
    }
}

TEST(Text, AppendUtf8RoundTrips) {
    // These are the first and last code points of the one-, two-, three- and four-byte encodings,
    // so each length boundary is tried.
    for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                        char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append_utf8(s, cp);
        char32_t back = 0;
        // The decoder must consume exactly the bytes just appended, starting from offset 0.
        ASSERT_EQ(decode_utf8(s, 0, back), s.size());
        EXPECT_EQ(back, cp);
    }
    std::string s;
    // A surrogate is not encoded as itself; the replacement character EF BF BD is appended
    // instead.
    append_utf8(s, 0xD800);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quelmar
