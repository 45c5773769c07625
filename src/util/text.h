// Strict text helpers over UTF-8 byte strings: Unicode white space, trimming and
// splitting, ASCII case folding, UTF-8 validation and lossy repair.
// Every function takes arbitrary bytes: an invalid UTF-8 sequence is never white
// space and is kept as it stands (except by to_valid_utf8, which replaces it).
// Views returned point into the argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not U+FEFF.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space from both ends / the front / the back.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// The non-empty pieces between runs of Unicode white space, in order.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view text);

// ASCII case folding; every other byte is copied unchanged.
[[nodiscard]] std::string to_ascii_upper(std::string_view text);
[[nodiscard]] std::string to_ascii_lower(std::string_view text);
[[nodiscard]] bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// True when the bytes are strict UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
[[nodiscard]] bool validate_utf8(std::string_view text);

// Decodes the strict UTF-8 sequence that starts at text[pos]. Returns its length
// (1..4) and stores the code point, or returns 0 when the bytes there are not a
// valid sequence (pos must be < text.size()).
[[nodiscard]] size_t decode_utf8(std::string_view text, size_t pos, char32_t& code_point);

// Appends the UTF-8 form of a code point (a surrogate or a value above U+10FFFF
// is appended as U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// A valid UTF-8 copy: each maximal invalid subsequence becomes U+FFFD. Used where
// text from C code or the OS enters a document.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// True when the text holds a C0 or C1 control character (U+0000..U+001F,
// U+007F..U+009F, the latter as their UTF-8 forms C2 80..C2 9F).
[[nodiscard]] bool has_control_character(std::string_view text);

}  // namespace quelmar
