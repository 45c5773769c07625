// The program's JSON facility, part 2: the pull decoder for typed decoding.
//
// A JsonDecoder walks one JSON text with a byte cursor. Typed readers consume one
// value each and fail with the decoding texts of the protocol, positioned at the
// cursor (line from 1, column = bytes of the line read so far):
//   "invalid type: {found}, expected {expecting}"   wrong JSON type; after a scalar,
//                                                   before a '[' or '{'
//   "invalid value: {found}, expected {expecting}"  integer out of the width's range
//   "unknown field `{k}`, expected {list}"          after the key's closing quote
//   "duplicate field `{k}`"                         after the key
//   "missing field `{k}`"                           after the record's '}'
//   "invalid length {n}, expected {expecting}"      record array form too short
//   "unknown variant `{v}`, expected {list}"        after the variant string
// {found} texts: integer `5`, integer `-5`, floating point `1.5` (always with a
// fraction: `5.0`), string "x" (quoted and escaped), boolean `true`, null,
// sequence, map. {list}: "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
// Syntax errors inside a value get the reader's texts (util/json.h).
//
// Decoding a record (the caller owns the record and its defaults):
//
//     constexpr std::string_view kFields[] = {"seed", "seed_count", "max_seconds", "workers"};
//     constexpr JsonRecordSpec kSpec{"struct RuntimeSettings", kFields};
//     RuntimeSettings r = RuntimeSettings::default_value();
//     TRY(d.read_record(kSpec, [&](size_t field) -> Result<void, JsonError> {
//         switch (field) {
//             case 0: { TRY_ASSIGN(r.seed, d.read_u64()); break; }
//             case 1: { TRY_ASSIGN(r.seed_count, d.read_optional(&JsonDecoder::read_u64)); break; }
//             ...
//         }
//         return {};
//     }));
//
// Buffered decoding (an internally tagged or untagged value): read_value() takes the
// generic value; decode its parts with a second JsonDecoder over
// write_json_compact(part) and move the failures to this decoder's cursor with
// relocate(), or build a failure with error_here(). Nothing here is thread-shared:
// one decoder per text and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace quelmar {

// How a record is decoded: its expecting text ("struct KolvaneOverrides"), its keys
// in declaration order (also the order of its array form and of the missing-key
// checks), which of them are required (empty span: none), and the expecting text of
// its array form when a required value is missing ("struct SolveRequest with 9
// elements").
struct JsonRecordSpec {
    std::string_view expecting;
    std::span<const std::string_view> fields;
    std::span<const bool> required = {};
    std::string_view array_expecting = {};
    // A key of the object form whose value is consumed and ignored (a tag read
    // beforehand); empty for none.
    std::string_view skipped_key = {};
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no fields" when empty is
// never needed here).
[[nodiscard]] std::string json_one_of(std::span<const std::string_view> names);

// The {found} text of a value: integer `5`, floating point `2.0`, string "x", ...
[[nodiscard]] std::string json_found_text(const JsonValue& value);

class JsonDecoder {
 public:
    explicit JsonDecoder(std::string_view text) : text_(text) {}

    // The next byte after JSON white space, without consuming it; nullopt at the end.
    [[nodiscard]] std::optional<char> peek();

    // Scalars. Integers accept only integer texts within the width; read_f64 accepts
    // every number (a BigInteger rounded). Expecting texts: "u32", "u64", "i64",
    // "f64", "a boolean", "a string".
    [[nodiscard]] Result<uint64_t, JsonError> read_u64();
    [[nodiscard]] Result<uint32_t, JsonError> read_u32();
    [[nodiscard]] Result<int64_t, JsonError> read_i64();
    [[nodiscard]] Result<double, JsonError> read_f64();
    [[nodiscard]] Result<bool, JsonError> read_bool();
    [[nodiscard]] Result<std::string, JsonError> read_string();

    // null -> nullopt; anything else through `read` (a member such as
    // &JsonDecoder::read_u64, or a callable taking no argument).
    template <class T>
    [[nodiscard]] Result<std::optional<T>, JsonError> read_optional(
        Result<T, JsonError> (JsonDecoder::*read)()) {
        TRY_ASSIGN(const bool was_null, read_null_if_present());
        if (was_null) return std::optional<T>();
        TRY_ASSIGN(T v, (this->*read)());
        return std::optional<T>(std::move(v));
    }
    template <class F>
    [[nodiscard]] auto read_optional(F&& read)
        -> Result<std::optional<typename std::invoke_result_t<F>::value_type>, JsonError> {
        using T = typename std::invoke_result_t<F>::value_type;
        TRY_ASSIGN(const bool was_null, read_null_if_present());
        if (was_null) return std::optional<T>();
        TRY_ASSIGN(T v, std::forward<F>(read)());
        return std::optional<T>(std::move(v));
    }
    // Consumes a null when one is next; true when it did.
    [[nodiscard]] Result<bool, JsonError> read_null_if_present();

    // A record as an object (keys in text order: unknown key fails at once, a known
    // key calls read_field(index) with the cursor before its value; afterwards the
    // first missing required key in declaration order fails) or as an array of values
    // in declaration order (missing tail values keep the caller's defaults unless
    // required: "invalid length"). Any other value: invalid type with
    // spec.expecting. read_field must consume exactly one value or fail.
    [[nodiscard]] Result<void, JsonError> read_record(
        const JsonRecordSpec& spec,
        const std::function<Result<void, JsonError>(size_t field)>& read_field);

    // An array: read_element(index) per element, each consuming one value. Returns
    // the element count; the cursor is then after ']'. Not an array: invalid type
    // with `expecting`.
    [[nodiscard]] Result<size_t, JsonError> read_array(
        std::string_view expecting,
        const std::function<Result<void, JsonError>(size_t index)>& read_element);

    // A unit enumeration value: a string naming a variant, or an object with exactly
    // that one key and the value null. Returns the index into `variants`; an unknown
    // name fails with "unknown variant"; another JSON type with "expected value".
    [[nodiscard]] Result<size_t, JsonError> read_variant(
        std::span<const std::string_view> variants);

    // The next value as a generic value (the reader's rules and texts).
    [[nodiscard]] Result<JsonValue, JsonError> read_value();

    // The next value appended to `out` as write_json_compact(read_value()) would
    // write it (no white space, the keys of every object in ascending byte order,
    // the last of repeated keys), with read_value()'s failures, but without
    // building the value: memory in proportion to the text written.
    [[nodiscard]] Result<void, JsonError> write_canonical(std::string& out);

    // Consumes the next value with read_value()'s failures, building nothing.
    [[nodiscard]] Result<void, JsonError> skip_value();

    // After the top-level value: only white space may follow, else
    // "trailing characters".
    [[nodiscard]] Result<void, JsonError> finish();

    // A failure at the cursor (column = bytes consumed), for checks a caller makes
    // after reading a value, e.g. "invalid length 3, expected an array of length 2".
    [[nodiscard]] JsonError error_here(std::string reason) const;
    // The same failure moved to the cursor (for failures of a nested decoder).
    [[nodiscard]] JsonError relocate(JsonError error) const;

    [[nodiscard]] static std::string invalid_type(std::string_view found,
                                                  std::string_view expecting);
    [[nodiscard]] static std::string invalid_value(std::string_view found,
                                                   std::string_view expecting);
    [[nodiscard]] static std::string invalid_length(size_t length, std::string_view expecting);

    // An object's members in text order: read_member(key) is called with the
    // cursor before each value and must consume it. Not an object: invalid type
    // with `expecting`.
    [[nodiscard]] Result<void, JsonError> read_members(
        std::string_view expecting,
        const std::function<Result<void, JsonError>(const std::string& key)>& read_member);

    // Bytes consumed so far, and the whole text.
    [[nodiscard]] size_t offset() const { return index_; }
    [[nodiscard]] std::string_view text() const { return text_; }

 private:
    void skip_whitespace();
    [[nodiscard]] JsonError error_peek(std::string reason) const;
    [[nodiscard]] Result<void, JsonError> enter();  // nesting guard at '[' or '{'
    void leave() { ++remaining_depth_; }
    // Runs `body` (the inside of an array or object) one level deeper: the
    // guard is taken first and given back whether or not the body fails.
    template <class Body>
    auto nested(Body&& body) -> decltype(body()) {
        TRY(enter());
        auto done = body();
        leave();
        return done;
    }
    // The array at '[': `element()` reads each element, then the ']' goes.
    template <class Element>
    Result<void, JsonError> in_array(Element&& element) {
        return nested([&]() -> Result<void, JsonError> {
            bool first = true;
            while (true) {
                TRY_ASSIGN(const bool more, has_next_element(first));
                if (!more) break;
                TRY(element());
            }
            ++index_;  // ']'
            return {};
        });
    }
    // The object at '{': `member(key)` right after each key is read (the
    // colon is its to read), then the '}' goes.
    template <class Member>
    Result<void, JsonError> in_object(Member&& member) {
        return nested([&]() -> Result<void, JsonError> {
            bool first = true;
            while (true) {
                TRY_ASSIGN(const bool more, has_next_key(first));
                if (!more) break;
                ++index_;  // '"'
                TRY_ASSIGN(std::string key, parse_string());
                TRY(member(std::move(key)));
            }
            ++index_;  // '}'
            return {};
        });
    }
    [[nodiscard]] Result<void, JsonError> parse_ident(std::string_view rest);
    [[nodiscard]] Result<JsonValue, JsonError> parse_number();    // at '-' or a digit
    [[nodiscard]] Result<std::string, JsonError> parse_string();  // after the opening '"'
    [[nodiscard]] Result<uint32_t, JsonError> decode_hex_escape();
    [[nodiscard]] Result<void, JsonError> parse_escape(std::string& out);
    [[nodiscard]] Result<JsonValue, JsonError> parse_value();
    // parse_value's walk with a writer (out) or without one (nullptr).
    [[nodiscard]] Result<void, JsonError> walk_value(std::string* out);
    [[nodiscard]] Result<void, JsonError> walk_object(std::string* out);
    // Array and object member steps shared by the reader and the typed readers.
    [[nodiscard]] Result<bool, JsonError> has_next_element(bool& first);
    [[nodiscard]] Result<bool, JsonError> has_next_key(bool& first);
    [[nodiscard]] Result<void, JsonError> parse_colon();
    [[nodiscard]] Result<void, JsonError> end_array_after_fields();
    // The invalid-type failure for the value at the cursor (consuming a scalar).
    [[nodiscard]] JsonError peek_invalid_type(std::string_view expecting);
    [[nodiscard]] Result<uint64_t, JsonError> read_unsigned(uint64_t max, std::string_view name);

    std::string_view text_;
    size_t index_ = 0;
    int remaining_depth_ = 128;
};

}  // namespace quelmar
