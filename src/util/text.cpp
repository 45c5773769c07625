/*
 * Implements UTF-8 decoding, encoding, validation and lossy repair, plus Unicode-aware trimming
 * and splitting, ASCII case folding and a control-character check. decode_utf8 is the core:
 * validate_utf8, to_valid_utf8 and the white-space helpers all step through text with it, so an
 * invalid sequence never counts as white space. to_valid_utf8 pairs it with invalid_sequence_len
 * to decide how many bytes one U+FFFD replaces. trim_end walks backwards to find the lead byte of
 * the last character before decoding it.
 */
#include "util/text.h"

namespace quelmar {

// Values up to 0x20 are settled by the first test and 0x21..0x84 by the second, so the switch only
// sees 0x85 and above, with U+2000..U+200A as its default case.
bool is_unicode_whitespace(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Reads text[pos] before any bounds check, so pos < text.size() is required; lead bytes 80..C1 and
// F5..FF fall to the final else and give 0. Example: E2 80 A8 takes len 3 with cp = 2, then
// (2<<6)|0 = 0x80, then (0x80<<6)|0x28 = 0x2028.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& code_point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    }
    size_t len;
    char32_t cp;
    // Allowed range of the second byte narrows for E0, ED, F0 and F4 so that
    // overlong forms, surrogates and values above U+10FFFF are rejected.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out: they could only encode values below 0x80, which are the overlong
    // two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Only the second byte is held to the narrowed lo..hi range; later bytes just need the
    // 10xxxxxx pattern.
    if (left < 2) return 0;
    const unsigned char b1 = byte(pos + 1);
    if (b1 < lo || b1 > hi) return 0;
    cp = (cp << 6) | (b1 & 0x3F);
    for (size_t i = 2; i < len; ++i) {
        // A sequence cut off by the end of the text is invalid rather than read past the end.
        if (i >= left) return 0;
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    code_point = cp;
    return len;
}

void append_utf8(std::string& out, char32_t cp) {
    // Out-of-range values are replaced before a length is chosen, so the four-byte branch never
    // sees a value above 0x10FFFF.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Empty text is valid; a single position that fails to decode makes the whole text invalid.
bool validate_utf8(std::string_view text) {
    size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        const size_t len = decode_utf8(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

namespace {

// Bytes taken by an invalid sequence at text[pos]: the lead byte plus the
// continuation bytes that still fit a valid sequence (the "maximal subpart"), so a
// truncated character becomes one replacement character.
size_t invalid_sequence_len(std::string_view text, size_t pos) {
    // Uses the same lead-byte table and second-byte ranges as decode_utf8; a byte that cannot
    // start a sequence counts as 1. Example: E2 82 then 'A' takes 2 bytes, so both become one
    // U+FFFD and 'A' is kept.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    size_t taken = 1;
    while (taken < len && pos + taken < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos + taken]);
        const bool ok = taken == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
        if (!ok) break;
        ++taken;
    }
    return taken;
}

}  // namespace

// The reserve covers valid input exactly; each replacement writes three bytes for as little as one
// input byte, so the string may still grow.
std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        const size_t len = decode_utf8(text, pos, cp);
        if (len > 0) {
            out.append(text.substr(pos, len));
            pos += len;
        } else {
            // These three bytes are the UTF-8 form of U+FFFD.
            out.append("\xEF\xBF\xBD");
            pos += invalid_sequence_len(text, pos);
        }
    }
    return out;
}

namespace {

// Length of the white-space character at the front, or 0.
size_t leading_space_len(std::string_view text, size_t pos) {
    char32_t cp;
    const size_t len = decode_utf8(text, pos, cp);
    return len > 0 && is_unicode_whitespace(cp) ? len : 0;
}

// Length of the white-space character that ends at `end`, or 0.
size_t trailing_space_len(std::string_view text, size_t end) {
    // Tries lengths 1 to 4 back from end, skipping start positions that hold continuation bytes;
    // the first other byte is taken as the lead, and at length 4 the byte is decoded whatever it
    // is.
    for (size_t len = 1; len <= 4 && len <= end; ++len) {
        const size_t start = end - len;
        const auto b = static_cast<unsigned char>(text[start]);
        if (len < 4 && (b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        char32_t cp;
        const size_t got = decode_utf8(text, start, cp);
        // A decoded length other than len means the bytes before end are not one whole character,
        // for example a stray continuation byte, so nothing is trimmed.
        return got == len && is_unicode_whitespace(cp) ? len : 0;
    }
    return 0;
}

}  // namespace

// Stops at the first character that is not white space or does not decode.
std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t len = leading_space_len(text, pos);
        if (len == 0) break;
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t len = trailing_space_len(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(0, end);
}

// trim_start runs first, so trim_end scans only what remains.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// start holds npos between pieces and the first byte of the current piece inside one; a byte that
// is not space advances by one, so multi-byte or invalid characters join a piece byte by byte.
// Example: a, C2 A0, b gives "a" and "b", since C2 A0 decodes as U+00A0.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const size_t space = leading_space_len(text, pos);
        if (space > 0) {
            if (start != std::string_view::npos) {
                pieces.push_back(text.substr(start, pos - start));
                start = std::string_view::npos;
            }
            pos += space;
        } else {
            if (start == std::string_view::npos) start = pos;
            ++pos;
        }
    }
    // A piece that runs to the end of the text has no following space to close it.
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

namespace {
// Only ASCII letters change; bytes of multi-byte UTF-8 sequences are all 0x80 or above and pass
// through unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string to_ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Folding keeps each byte in place, so texts of different byte lengths can never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Checks raw bytes, not decoded characters: C0 codes and DEL are single bytes, and a C1 code is
// found as C2 followed by 80..9F; a lone C2 at the very end is not reported.
bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace quelmar
