/*
 * Parses JSON text, held as a string_view with an index_ cursor, into JsonValue trees, into
 * canonical compact text, or directly into caller-supplied fields through typed read methods. Each
 * reader first calls peek, which skips whitespace, and then dispatches on the next byte. The
 * low-level parsers advance index_ past what they consume and report failures as JsonError values
 * whose line and column are recomputed from index_. walk_value mirrors parse_value step for step,
 * so writing, skipping and building a value fail in the same way. The typed readers take their
 * messages from json_found_text, and parse_json pairs read_value with finish so that nothing may
 * follow the value.
 */
#include "util/json_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "util/numbers.h"
#include "util/text.h"

namespace quelmar {

namespace {

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Only the four whitespace bytes that JSON allows are skipped; form feed or vertical tab before a
// value reaches the value dispatch and fails as expected value.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives the value of one hex digit in either case, for example 'B' gives 11, or -1 for any other
// byte, which decode_hex_escape turns into invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A text quoted the way the {found} texts show strings: double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string quoted_debug(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case 0:
                out.append("\\0");
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\u{");
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Lists names in backticks for expected-clauses: none gives "there are no fields", one gives `a`,
// two give `a` or `b`, and three or more give one of `a`, `b`, `c`; out is used only for that last
// form.
std::string json_one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

// Describes a value for invalid-type and invalid-value messages. Integers show their digits, and
// big integers show the digits exactly as written in the text. Arrays and objects are named only
// by kind, without their content.
std::string json_found_text(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Bool:
            return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case JsonValue::Kind::Unsigned:
            return "integer `" + std::to_string(value.as_u64()) + "`";
        case JsonValue::Kind::Signed:
            return "integer `" + std::to_string(value.as_i64()) + "`";
        case JsonValue::Kind::BigInteger:
            return "integer `" + value.as_big_integer().digits + "`";
        case JsonValue::Kind::Float: {
            std::string digits = format_f64_plain(value.as_f64());
            // A finite float whose plain text has no decimal point gets ".0" so it still reads as
            // a float: "3" becomes "3.0". Non-finite values are left as format_f64_plain writes
            // them.
            if (std::isfinite(value.as_f64()) && digits.find('.') == std::string::npos) {
                digits.append(".0");
            }
            return "floating point `" + digits + "`";
        }
        case JsonValue::Kind::String:
            // Going through quoted_debug keeps quotes and control bytes visible and keeps the
            // message on one line.
            return "string " + quoted_debug(value.as_string());
        case JsonValue::Kind::Array:
            return "sequence";
        case JsonValue::Kind::Object:
            return "map";
    }
    return "value";
}

// For example, invalid_type("boolean `true`", "u64") gives: invalid type: boolean `true`, expected
// u64.
std::string JsonDecoder::invalid_type(std::string_view found, std::string_view expecting) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expecting);
}
std::string JsonDecoder::invalid_value(std::string_view found, std::string_view expecting) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expecting);
}
std::string JsonDecoder::invalid_length(size_t length, std::string_view expecting) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expecting);
}

// ---- positions -------------------------------------------------------------

JsonError JsonDecoder::error_here(std::string reason) const {
    JsonError e{std::move(reason), 1, 0};
    for (size_t i = 0; i < index_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++e.line;
            e.column = 0;
        } else {
            ++e.column;
        }
    }
    return e;
}

// Places the error just past the byte at index_, as if it had been read; at the end of the text
// the position stays at the end. A separate decoder is used only to reach error_here with another
// index without changing this one.
JsonError JsonDecoder::error_peek(std::string reason) const {
    // The unexpected byte counts as read, but never beyond the text.
    JsonDecoder probe(text_);
    probe.index_ = std::min(index_ + 1, text_.size());
    return probe.error_here(std::move(reason));
}

// Keeps only the reason of the given error and attaches this decoder's current position; the
// error's own line and column are dropped.
JsonError JsonDecoder::relocate(JsonError error) const {
    JsonError here = error_here(std::move(error.reason));
    return here;
}

// ---- low-level reading -----------------------------------------------------

void JsonDecoder::skip_whitespace() {
    while (index_ < text_.size() && is_json_space(text_[index_])) ++index_;
}

// As a side effect index_ ends up on the first non-whitespace byte. nullopt means only whitespace
// remained, and each caller turns that into its own EOF message.
std::optional<char> JsonDecoder::peek() {
    skip_whitespace();
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_];
}

// Called with index_ on an opening bracket. remaining_depth_ counts down once per enter, and
// reaching zero fails, so starting from 3 the third enter with no increment in between fails. The
// decrement is undone before failing, and the bracket is then left unconsumed.
Result<void, JsonError> JsonDecoder::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return make_unexpected(error_peek("recursion limit exceeded"));
    }
    ++index_;  // the '[' or '{'
    return {};
}

// Matches the rest of a keyword whose first letter the caller consumed. Each byte is consumed
// before it is compared, so for "nul!" the error sits just past the '!'.
Result<void, JsonError> JsonDecoder::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        if (index_ >= text_.size()) return make_unexpected(error_here("EOF while parsing a value"));
        const char got = text_[index_++];
        if (got != expected) return make_unexpected(error_here("expected ident"));
    }
    return {};
}

// Precondition: index_ is on '-' or a digit, which every caller checks first. Syntax is validated
// first, and the kind of the result is chosen afterwards.
Result<JsonValue, JsonError> JsonDecoder::parse_number() {
    const size_t start = index_;
    const bool negative = text_[index_] == '-';
    if (negative) ++index_;
    if (index_ >= text_.size()) return make_unexpected(error_here("EOF while parsing a value"));
    const char first = text_[index_++];
    // A leading zero may not be followed by another digit: "01" fails with the position just past
    // the '1'.
    if (first == '0') {
        if (index_ < text_.size() && is_digit(text_[index_])) {
            return make_unexpected(error_peek("invalid number"));
        }
    } else if (is_digit(first)) {
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    } else {
        return make_unexpected(error_here("invalid number"));
    }
    bool is_float = false;
    if (index_ < text_.size() && text_[index_] == '.') {
        is_float = true;
        ++index_;
        const size_t digits = index_;
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
        // A '.' needs at least one digit after it: "1." at the end of the text reports EOF, while
        // "1.x" reports invalid number.
        if (index_ == digits) {
            return make_unexpected(
                error_peek(index_ < text_.size() ? "invalid number" : "EOF while parsing a value"));
        }
    }
    // The exponent takes an optional sign and then at least one digit: "1e" at the end reports
    // EOF, and "1e+x" reports invalid number.
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        is_float = true;
        ++index_;
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
        if (index_ >= text_.size()) return make_unexpected(error_here("EOF while parsing a value"));
        if (!is_digit(text_[index_++])) return make_unexpected(error_here("invalid number"));
        while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    }
    const std::string_view token = text_.substr(start, index_ - start);
    // Integers without '.' or an exponent become Unsigned if non-negative and accepted by
    // parse_u64, or Signed if negative and accepted by parse_i64. "-0" stays a float so that its
    // sign survives.
    if (!is_float) {
        if (!negative) {
            if (const auto u = parse_u64(token)) return JsonValue(*u);
        } else if (token == "-0") {
            return JsonValue(-0.0);  // keeps its sign, as a float
        } else if (const auto i = parse_i64(token)) {
            return JsonValue(*i);
        }
    }
    // Floats and the integers that neither integer parser took arrive here, and the text must
    // still give a finite double, so 1e400 fails as out of range. Such an integer is kept as a
    // BigInteger holding its exact digits, not the rounded double.
    const std::optional<double> v = parse_f64(token);
    if (!v || !std::isfinite(*v)) return make_unexpected(error_here("number out of range"));
    if (!is_float) return JsonValue(JsonValue::BigInteger{std::string(token)});
    return JsonValue(*v);
}

Result<uint32_t, JsonError> JsonDecoder::decode_hex_escape() {
    // Needs four bytes; if fewer remain the cursor jumps to the end so the EOF error points there.
    // Digits accumulate most significant first: "00e9" gives 0xE9.
    if (index_ + 4 > text_.size()) {
        index_ = text_.size();
        return make_unexpected(error_here("EOF while parsing a string"));
    }
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(text_[index_++]);
        if (v < 0) return make_unexpected(error_here("invalid escape"));
        n = (n << 4) | static_cast<uint32_t>(v);
    }
    return n;
}

// Called with index_ just past the backslash. Simple escapes append their byte, and only 'u' goes
// on to the hex handling below.
Result<void, JsonError> JsonDecoder::parse_escape(std::string& out) {
    if (index_ >= text_.size()) return make_unexpected(error_here("EOF while parsing a string"));
    const char c = text_[index_++];
    switch (c) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return make_unexpected(error_here("invalid escape"));
    }
    TRY_ASSIGN(const uint32_t n1, decode_hex_escape());
    // A trailing surrogate (DC00-DFFF) may not come first. Any code point outside D800-DBFF is
    // appended directly as UTF-8.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
        return make_unexpected(error_here("lone leading surrogate in hex escape"));
    }
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
        if (index_ >= text_.size()) {
            return make_unexpected(error_here("EOF while parsing a string"));
        }
        if (text_[index_++] != expected) {
            return make_unexpected(error_here("unexpected end of hex escape"));
        }
    }
    TRY_ASSIGN(const uint32_t n2, decode_hex_escape());
    // The second escape must be a trailing surrogate; otherwise the pair is rejected with the same
    // message as a lone one.
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
        return make_unexpected(error_here("lone leading surrogate in hex escape"));
    }
    append_utf8(out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
    return {};
}

// Called with the opening quote already consumed. Each pass copies a run of plain bytes in one
// append, then handles the byte that ended the run: a quote returns the string, a backslash goes
// to parse_escape, and anything else is a raw control byte.
Result<std::string, JsonError> JsonDecoder::parse_string() {
    std::string out;
    while (true) {
        const size_t run = index_;
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            // ASCII bytes step one at a time. Higher bytes must start a sequence that decode_utf8
            // accepts, and the whole sequence is skipped at once. A length of 0 is a rejection,
            // and the cursor moves past the first bad byte so the error points after it.
            if (c < 0x80) {
                ++index_;
                continue;
            }
            char32_t cp;
            const size_t len = decode_utf8(text_, index_, cp);
            if (len == 0) {
                ++index_;
                return make_unexpected(error_here("invalid unicode code point"));
            }
            index_ += len;
        }
        out.append(text_.substr(run, index_ - run));
        if (index_ >= text_.size())
            return make_unexpected(error_here("EOF while parsing a string"));
        const char c = text_[index_++];
        if (c == '"') return out;
        if (c == '\\') {
            TRY(parse_escape(out));
            continue;
        }
        return make_unexpected(error_here(std::string(kControlInString)));
    }
}

// first is owned by the caller and starts true. On ']' this returns false without consuming it.
// Later elements need a ',' followed by something other than ']', so "[1,]" fails as trailing
// comma and "[1 2]" as expected `,` or `]`. A leading comma, as in "[,1]", passes here and fails
// later as expected value.
Result<bool, JsonError> JsonDecoder::has_next_element(bool& first) {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a list"));
    if (*next == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*next != ',') return make_unexpected(error_peek("expected `,` or `]`"));
    ++index_;
    const auto after = peek();
    if (!after) return make_unexpected(error_peek("EOF while parsing a value"));
    if (*after == ']') return make_unexpected(error_peek("trailing comma"));
    return true;
}

// Works like has_next_element but also requires a key's opening quote next, which is left
// unconsumed; "{1:2}" fails as key must be a string.
Result<bool, JsonError> JsonDecoder::has_next_key(bool& first) {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing an object"));
    if (*next == '}') return false;
    if (first) {
        first = false;
        if (*next != '"') return make_unexpected(error_peek("key must be a string"));
        return true;
    }
    if (*next != ',') return make_unexpected(error_peek("expected `,` or `}`"));
    ++index_;
    const auto after = peek();
    if (!after) return make_unexpected(error_peek("EOF while parsing a value"));
    if (*after == '}') return make_unexpected(error_peek("trailing comma"));
    if (*after != '"') return make_unexpected(error_peek("key must be a string"));
    return true;
}

// Consumes the ':' between a key and its value, after skipping whitespace.
Result<void, JsonError> JsonDecoder::parse_colon() {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing an object"));
    if (*next != ':') return make_unexpected(error_peek("expected `:`"));
    ++index_;
    return {};
}

// Keywords, strings and numbers are chosen by their first byte. Arrays and objects recurse through
// in_array and in_object, whose callbacks parse one element or one member each.
Result<JsonValue, JsonError> JsonDecoder::parse_value() {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a value"));
    switch (*next) {
        case 'n':
            ++index_;
            TRY(parse_ident("ull"));
            return JsonValue();
        case 't':
            ++index_;
            TRY(parse_ident("rue"));
            return JsonValue(true);
        case 'f':
            ++index_;
            TRY(parse_ident("alse"));
            return JsonValue(false);
        case '"': {
            ++index_;
            TRY_ASSIGN(std::string s, parse_string());
            return JsonValue(std::move(s));
        }
        case '[': {
            JsonValue::Array items;
            TRY(in_array([&]() -> Result<void, JsonError> {
                TRY_ASSIGN(JsonValue item, parse_value());
                items.push_back(std::move(item));
                return {};
            }));
            return JsonValue(std::move(items));
        }
        case '{': {
            JsonValue::Object members;
            TRY(in_object([&](std::string key) -> Result<void, JsonError> {
                TRY(parse_colon());
                TRY_ASSIGN(JsonValue v, parse_value());
                members.insert_or_assign(std::move(key), std::move(v));  // last one wins
                return {};
            }));
            return JsonValue(std::move(members));
        }
        default:
            if (*next == '-' || is_digit(*next)) return parse_number();
            return make_unexpected(error_peek("expected value"));
    }
}

Result<JsonValue, JsonError> JsonDecoder::read_value() { return parse_value(); }

// ---- canonical writing -----------------------------------------------------

// parse_value's steps in the same order (so the same failures at the same
// places), writing what write_json_compact would write instead of building.
Result<void, JsonError> JsonDecoder::walk_value(std::string* out) {
    // With a null out nothing is written and the value is only validated and stepped over;
    // skip_value works this way.
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a value"));
    switch (*next) {
        case 'n':
            ++index_;
            TRY(parse_ident("ull"));
            if (out != nullptr) out->append("null");
            return {};
        case 't':
            ++index_;
            TRY(parse_ident("rue"));
            if (out != nullptr) out->append("true");
            return {};
        case 'f':
            ++index_;
            TRY(parse_ident("alse"));
            if (out != nullptr) out->append("false");
            return {};
        case '"': {
            ++index_;
            TRY_ASSIGN(const std::string s, parse_string());
            if (out != nullptr) append_json_string(*out, s);
            return {};
        }
        case '[': {
            if (out != nullptr) out->push_back('[');
            bool wrote = false;
            // wrote records whether an element was already emitted, so commas go only between
            // elements.
            TRY(in_array([&]() -> Result<void, JsonError> {
                if (out != nullptr && wrote) out->push_back(',');
                wrote = true;
                return walk_value(out);
            }));
            if (out != nullptr) out->push_back(']');
            return {};
        }
        case '{':
            return walk_object(out);
        default:
            if (*next == '-' || is_digit(*next)) {
                // Numbers are rewritten from their parsed form, not copied from the text. Integers
                // print their value and big integers their digits as written, while every float,
                // including "-0" and "1E2", goes through append_f64_json.
                TRY_ASSIGN(const JsonValue n, parse_number());
                if (out == nullptr) return {};
                switch (n.kind()) {
                    case JsonValue::Kind::Unsigned:
                        out->append(std::to_string(n.as_u64()));
                        break;
                    case JsonValue::Kind::Signed:
                        out->append(std::to_string(n.as_i64()));
                        break;
                    case JsonValue::Kind::BigInteger:
                        out->append(n.as_big_integer().digits);
                        break;
                    default:
                        append_f64_json(*out, n.as_f64());
                        break;
                }
                return {};
            }
            return make_unexpected(error_peek("expected value"));
    }
}

// Members are written in text order as they come, each '"key":value', then
// put in key order, keeping the last of repeated keys. Only an object that
// needs reordering is copied once.
Result<void, JsonError> JsonDecoder::walk_object(std::string* out) {
    // Records a key with the byte range of its '"key":value' text in *out, excluding the comma in
    // front of it.
    struct Member {
        std::string key;
        size_t begin;  // of '"key":value' in *out
        size_t end;
    };
    std::vector<Member> members;
    // content is the offset just after '{', where member text begins. Member offsets count from
    // the start of *out, so they are shifted by content when copied back.
    size_t content = 0;
    if (out != nullptr) {
        out->push_back('{');
        content = out->size();
    }
    TRY(in_object([&](std::string key) -> Result<void, JsonError> {
        TRY(parse_colon());
        // When only skipping, members are not recorded and the key is dropped.
        if (out == nullptr) return walk_value(nullptr);
        if (!members.empty()) out->push_back(',');
        const size_t begin = out->size();
        append_json_string(*out, key);
        out->push_back(':');
        // The value is walked before end is taken, so any object inside it is already in order and
        // the range covers its final text.
        TRY(walk_value(out));
        members.push_back(Member{std::move(key), begin, out->size()});
        return {};
    }));
    if (out == nullptr) return {};
    // Indices are sorted rather than members so the written text need not move. stable_sort keeps
    // equal keys in text order, and keys compare as std::string.
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].key < members[b].key; });
    std::vector<size_t> kept;
    kept.reserve(order.size());
    // For {"b":1,"a":2,"b":3} the order is 1,0,2 and kept becomes 1,2, so the result is
    // {"a":2,"b":3}.
    for (const size_t i : order) {
        // Of equal keys the stable sort leaves the last one last: it replaces.
        if (!kept.empty() && members[kept.back()].key == members[i].key) {
            kept.back() = i;
        } else {
            kept.push_back(i);
        }
    }
    // If kept is exactly 0, 1, ..., n-1, the members were already sorted with no repeats and the
    // text stays as written. Otherwise the member text is copied once and rebuilt from the kept
    // ranges, with new commas.
    bool in_place = kept.size() == members.size();
    for (size_t i = 0; in_place && i < kept.size(); ++i) in_place = kept[i] == i;
    if (!in_place) {
        const std::string written = out->substr(content);
        out->resize(content);
        for (size_t k = 0; k < kept.size(); ++k) {
            if (k > 0) out->push_back(',');
            const Member& m = members[kept[k]];
            out->append(written, m.begin - content, m.end - m.begin);
        }
    }
    out->push_back('}');
    return {};
}

// Appends the canonical form to whatever out already holds; walk_object only truncates back to its
// own '{'.
Result<void, JsonError> JsonDecoder::write_canonical(std::string& out) { return walk_value(&out); }

Result<void, JsonError> JsonDecoder::skip_value() { return walk_value(nullptr); }

// Only whitespace may follow the value; anything else fails just past its first byte.
Result<void, JsonError> JsonDecoder::finish() {
    if (peek()) return make_unexpected(error_peek("trailing characters"));
    return {};
}

// An empty or whitespace-only text fails as EOF while parsing a value.
Result<JsonValue, JsonError> parse_json(std::string_view text) {
    JsonDecoder d(text);
    TRY_ASSIGN(JsonValue v, d.read_value());
    TRY(d.finish());
    return v;
}

// ---- typed reading ---------------------------------------------------------

JsonError JsonDecoder::peek_invalid_type(std::string_view expecting) {
    // Builds an invalid-type error describing what is actually there. Scalars are parsed and
    // consumed so they can be shown exactly: a parse error in them wins, and the position ends
    // after the value. Arrays and objects are only named, with the position before their bracket,
    // and any other byte fails as expected value.
    const auto next = peek();
    if (!next) return error_peek("EOF while parsing a value");
    std::string found;
    switch (*next) {
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        case 'n':
        case 't':
        case 'f':
        case '"':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            auto scalar = parse_value();
            if (!scalar.has_value()) return std::move(scalar).error();
            found = json_found_text(*scalar);
            break;
        }
        default:
            return error_peek("expected value");
    }
    return error_here(invalid_type(found, expecting));
}

// A non-null value, or the end of the text, returns false and leaves the cursor in place for the
// caller's read. Once an 'n' is seen, the whole keyword must follow.
Result<bool, JsonError> JsonDecoder::read_null_if_present() {
    const auto next = peek();
    if (!next || *next != 'n') return false;
    ++index_;
    TRY(parse_ident("ull"));
    return true;
}

// Only Unsigned results no greater than max are accepted. For read_u32, 4294967296 fails as
// invalid value: integer `4294967296`, expected u32. Negative integers and big integers are also
// invalid values, while floats such as 1.5 are invalid types.
Result<uint64_t, JsonError> JsonDecoder::read_unsigned(uint64_t max, std::string_view name) {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a value"));
    if (*next != '-' && !is_digit(*next)) return make_unexpected(peek_invalid_type(name));
    TRY_ASSIGN(const JsonValue n, parse_number());
    switch (n.kind()) {
        case JsonValue::Kind::Unsigned:
            if (n.as_u64() <= max) return n.as_u64();
            [[fallthrough]];
        case JsonValue::Kind::Signed:
        case JsonValue::Kind::BigInteger:
            return make_unexpected(error_here(invalid_value(json_found_text(n), name)));
        default:
            return make_unexpected(error_here(invalid_type(json_found_text(n), name)));
    }
}

Result<uint64_t, JsonError> JsonDecoder::read_u64() {
    return read_unsigned(std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint32_t, JsonError> JsonDecoder::read_u32() {
    // The cast cannot truncate, because read_unsigned already limited the value to the uint32_t
    // range.
    TRY_ASSIGN(const uint64_t v, read_unsigned(std::numeric_limits<uint32_t>::max(), "u32"));
    return static_cast<uint32_t>(v);
}

// Unsigned values up to INT64_MAX are accepted too. 9223372036854775808 and big integers are
// invalid values, and floats are invalid types.
Result<int64_t, JsonError> JsonDecoder::read_i64() {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a value"));
    if (*next != '-' && !is_digit(*next)) return make_unexpected(peek_invalid_type("i64"));
    TRY_ASSIGN(const JsonValue n, parse_number());
    switch (n.kind()) {
        case JsonValue::Kind::Signed:
            return n.as_i64();
        case JsonValue::Kind::Unsigned:
            if (n.as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return static_cast<int64_t>(n.as_u64());
            }
            [[fallthrough]];
        case JsonValue::Kind::BigInteger:
            return make_unexpected(error_here(invalid_value(json_found_text(n), "i64")));
        default:
            return make_unexpected(error_here(invalid_type(json_found_text(n), "i64")));
    }
}

// Every numeric kind, integers included, is converted with number_as_f64; non-numbers go to
// peek_invalid_type.
Result<double, JsonError> JsonDecoder::read_f64() {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a value"));
    if (*next != '-' && !is_digit(*next)) return make_unexpected(peek_invalid_type("f64"));
    TRY_ASSIGN(const JsonValue n, parse_number());
    return *n.number_as_f64();
}

Result<bool, JsonError> JsonDecoder::read_bool() {
    const auto next = peek();
    // An empty optional compares unequal to any char, so the end of the text falls through to
    // peek_invalid_type, which reports EOF.
    if (next == 't' || next == 'f') {
        TRY_ASSIGN(const JsonValue v, parse_value());
        return v.as_bool();
    }
    return make_unexpected(peek_invalid_type("a boolean"));
}

Result<std::string, JsonError> JsonDecoder::read_string() {
    const auto next = peek();
    if (next == '"') {
        ++index_;
        return parse_string();
    }
    return make_unexpected(peek_invalid_type("a string"));
}

// Called after the last expected array field. Only ']' ends the array cleanly: a comma followed by
// ']' is a trailing comma, and a further element, like the 4 in a three-field "[1,2,3,4]", is
// trailing characters.
Result<void, JsonError> JsonDecoder::end_array_after_fields() {
    const auto next = peek();
    if (!next) return make_unexpected(error_peek("EOF while parsing a list"));
    if (*next == ']') {
        ++index_;
        return {};
    }
    if (*next == ',') {
        ++index_;
        if (peek() == ']') return make_unexpected(error_peek("trailing comma"));
    }
    return make_unexpected(error_peek("trailing characters"));
}

// Reads a record given either as an object keyed by field names or as an array in field order.
// read_field receives the field index once the cursor is at that field's value.
Result<void, JsonError> JsonDecoder::read_record(
    const JsonRecordSpec& spec,
    const std::function<Result<void, JsonError>(size_t field)>& read_field) {
    const auto next = peek();
    // spec.required may be shorter than spec.fields, and fields past its end count as optional.
    const auto is_required = [&](size_t i) { return i < spec.required.size() && spec.required[i]; };
    if (next == '{') {
        std::vector<bool> seen(spec.fields.size(), false);
        TRY(in_object([&](const std::string& key) -> Result<void, JsonError> {
            // A key equal to a non-empty spec.skipped_key is accepted, and its value is skipped
            // without marking any field.
            if (!spec.skipped_key.empty() && key == spec.skipped_key) {
                TRY(parse_colon());
                return skip_value();
            }
            // The search keeps the last matching name, so field stays at spec.fields.size() only
            // when no name matches.
            size_t field = spec.fields.size();
            for (size_t i = 0; i < spec.fields.size(); ++i) {
                if (spec.fields[i] == key) field = i;
            }
            if (field == spec.fields.size()) {
                return make_unexpected(error_here("unknown field `" + key + "`, expected " +
                                                  json_one_of(spec.fields)));
            }
            // A repeated field is rejected rather than overwritten, unlike parse_value, where the
            // later member wins.
            if (seen[field]) {
                return make_unexpected(error_here("duplicate field `" + key + "`"));
            }
            seen[field] = true;
            TRY(parse_colon());
            return read_field(field);
        }));
        // Checked only after the whole object has been read, so required fields may appear in any
        // order.
        for (size_t i = 0; i < spec.fields.size(); ++i) {
            if (is_required(i) && !seen[i]) {
                return make_unexpected(
                    error_here("missing field `" + std::string(spec.fields[i]) + "`"));
            }
        }
        return {};
    }
    if (next == '[') {
        bool first = true;
        auto body = [&]() -> Result<void, JsonError> {
            // Fields are filled by position, and an early ']' is allowed only if no remaining
            // field is required. With fields a, b and c where a and b are required, "[1]" stops at
            // i = 1 and fails as invalid length 1, expected spec.array_expecting.
            for (size_t i = 0; i < spec.fields.size(); ++i) {
                TRY_ASSIGN(const bool more, has_next_element(first));
                if (!more) {
                    // The ']' is consumed here because has_next_element leaves it in place.
                    ++index_;  // ']'
                    for (size_t j = i; j < spec.fields.size(); ++j) {
                        if (is_required(j)) {
                            return make_unexpected(
                                error_here(invalid_length(i, spec.array_expecting)));
                        }
                    }
                    return {};
                }
                TRY(read_field(i));
            }
            return end_array_after_fields();
        };
        return nested(body);
    }
    return make_unexpected(peek_invalid_type(spec.expecting));
}

// Returns how many elements were read; each read_element call gets the index it fills, counting
// from 0.
Result<size_t, JsonError> JsonDecoder::read_array(
    std::string_view expecting,
    const std::function<Result<void, JsonError>(size_t index)>& read_element) {
    if (peek() != '[') return make_unexpected(peek_invalid_type(expecting));
    size_t count = 0;
    TRY(in_array([&]() -> Result<void, JsonError> {
        TRY(read_element(count));
        ++count;
        return {};
    }));
    return count;
}

// read_member is called after the colon with the decoded key, repeats included, and has to leave
// the cursor past the value.
Result<void, JsonError> JsonDecoder::read_members(
    std::string_view expecting,
    const std::function<Result<void, JsonError>(const std::string& key)>& read_member) {
    if (peek() != '{') return make_unexpected(peek_invalid_type(expecting));
    return in_object([&](const std::string& key) -> Result<void, JsonError> {
        TRY(parse_colon());
        return read_member(key);
    });
}

// Accepts an enum as "Name" or as {"Name": null}, so only unit variants fit; any other member
// value fails as an invalid type, expected unit. The result is the index of the first matching
// name in variants.
Result<size_t, JsonError> JsonDecoder::read_variant(std::span<const std::string_view> variants) {
    const auto next = peek();
    const auto name_to_index = [&](const std::string& name) -> Result<size_t, JsonError> {
        for (size_t i = 0; i < variants.size(); ++i) {
            if (variants[i] == name) return i;
        }
        return make_unexpected(
            error_here("unknown variant `" + name + "`, expected " + json_one_of(variants)));
    };
    if (next == '"') {
        ++index_;
        TRY_ASSIGN(const std::string name, parse_string());
        return name_to_index(name);
    }
    if (next == '{') {
        auto body = [&]() -> Result<size_t, JsonError> {
            if (peek() != '"') return make_unexpected(peek_invalid_type("variant identifier"));
            ++index_;
            TRY_ASSIGN(const std::string name, parse_string());
            TRY_ASSIGN(const size_t variant, name_to_index(name));
            TRY(parse_colon());
            if (peek() != 'n') return make_unexpected(peek_invalid_type("unit"));
            ++index_;
            TRY(parse_ident("ull"));
            const auto close = peek();
            // After the null only the closing brace may follow, so {"A":null,"B":null} fails here
            // as expected value.
            if (!close) return make_unexpected(error_here("EOF while parsing an object"));
            if (*close != '}') return make_unexpected(error_here("expected value"));
            ++index_;
            return variant;
        };
        return nested(body);
    }
    // Reached for anything other than a string or an object.
    if (!next) return make_unexpected(error_peek("EOF while parsing a value"));
    return make_unexpected(error_peek("expected value"));
}

}  // namespace quelmar
