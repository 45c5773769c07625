// The program's JSON facility, part 1: the generic value, the strict reader and the
// compact writer. (Typed decoding with unknown-field rejection: util/json_decoder.h.)
//
// Reader (parse_json): RFC 8259 text into a JsonValue. Only space, TAB, LF and CR
// are white space (no byte-order mark skipping); at most 127 arrays and objects
// nested in one another; an object keeps one entry per key, the last of repeated
// keys, in ascending byte order. Numbers keep their class: a plain non-negative
// integer that fits 64 bits is Unsigned, a plain negative one that fits is Signed,
// one that fits neither is BigInteger (its text kept), anything with a fraction or
// an exponent is Float, and so is "-0" (keeping its sign). A float beyond the
// 64-bit range is an error ("number out of range"); one below the subnormal range
// reads as 0. Failures carry fixed texts and a position (JsonError).
//
// Writer (JsonWriter, write_json_compact): compact text, keys in the order they are
// written (a JsonValue's object in ascending key order); strings escape only '"',
// '\\' and characters below U+0020 (\b \t \n \f \r or \u00xx in lower case); floats
// in the shortest round-trip form of util/numbers.h, non-finite floats as null.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace quelmar {

// A reader or decoder failure. `message()` is the text to report:
// "{reason} at line {line} column {column}", lines from 1, columns counting bytes
// of the line; without a position (line 0) the reason alone.
struct JsonError {
    std::string reason;
    size_t line = 0;
    size_t column = 0;

    [[nodiscard]] std::string message() const;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

class JsonValue {
 public:
    enum class Kind : uint8_t {
        Null,
        Bool,
        Unsigned,
        Signed,
        BigInteger,
        Float,
        String,
        Array,
        Object
    };
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;  // ascending byte order

    // An integer written in the text that fits neither u64 nor i64; `digits` holds
    // its text ("-" and digits).
    struct BigInteger {
        std::string digits;
        friend bool operator==(const BigInteger&, const BigInteger&) = default;
    };

    JsonValue() = default;  // null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : data_(b) {}
    JsonValue(double v) : data_(v) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonValue(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                data_ = static_cast<int64_t>(v);
                return;
            }
        }
        data_ = static_cast<uint64_t>(v);
    }
    JsonValue(BigInteger big) : data_(std::move(big)) {}
    JsonValue(std::string s) : data_(std::move(s)) {}
    JsonValue(std::string_view s) : data_(std::string(s)) {}
    JsonValue(const char* s) : data_(std::string(s)) {}
    JsonValue(Array a) : data_(std::move(a)) {}
    JsonValue(Object o) : data_(std::move(o)) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }

    // Typed access; reading the wrong kind is a broken invariant (fatal).
    [[nodiscard]] bool as_bool() const;
    [[nodiscard]] uint64_t as_u64() const;  // Kind::Unsigned
    [[nodiscard]] int64_t as_i64() const;   // Kind::Signed (always negative)
    [[nodiscard]] double as_f64() const;    // Kind::Float
    [[nodiscard]] const BigInteger& as_big_integer() const;
    [[nodiscard]] const std::string& as_string() const;
    [[nodiscard]] const Array& as_array() const;
    [[nodiscard]] Array& as_array();
    [[nodiscard]] const Object& as_object() const;
    [[nodiscard]] Object& as_object();

    // Any number as a 64-bit float (a BigInteger rounded); nullopt for other kinds.
    [[nodiscard]] std::optional<double> number_as_f64() const;

    // The member `key` of an object, or nullptr (also when this is not an object).
    [[nodiscard]] const JsonValue* find(std::string_view key) const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
    std::variant<std::monostate, bool, uint64_t, int64_t, BigInteger, double, std::string, Array,
                 Object>
        data_;
};

// Parses a whole text (surrounding JSON white space allowed, nothing else after the
// value). Error reasons: "EOF while parsing a list|an object|a string|a value",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "trailing comma",
// "expected ident", "expected value", "key must be a string", "invalid escape",
// "invalid unicode code point", "lone leading surrogate in hex escape",
// "unexpected end of hex escape",
// "control character (\u0000-\u001F) found while parsing a string",
// "invalid number", "number out of range", "trailing characters",
// "recursion limit exceeded". Empty text: "EOF while parsing a value" at column 0.
[[nodiscard]] Result<JsonValue, JsonError> parse_json(std::string_view text);

// Streaming compact writer. Structure errors (a value where a key is due, unbalanced
// ends) are programming faults and fatal; a string that is not valid UTF-8 makes
// finish() fail with "string is not valid UTF-8".
//
//     JsonWriter w;
//     w.begin_object().field("schema_version", 1).field("status", "error");
//     w.key("error").begin_object().field("code", "invalid_json").end_object();
//     w.end_object();
//     Result<std::string, std::string> text = std::move(w).finish();
class JsonWriter {
 public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& value(bool b);
    JsonWriter& value(double v);  // non-finite: null
    JsonWriter& value(std::string_view s);
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(const JsonValue& v);
    template <std::integral T>
    requires(!std::same_as<T, bool>) JsonWriter& value(T v) {
        if constexpr (std::is_signed_v<T>) {
            return signed_integer(static_cast<int64_t>(v));
        } else {
            return unsigned_integer(static_cast<uint64_t>(v));
        }
    }
    // An absent optional is written as null.
    template <class T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }

    // key(name).value(v)
    template <class T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    // Writes the key only when the value is present (for the few keys omitted when absent).
    template <class T>
    JsonWriter& field_if_present(std::string_view name, const std::optional<T>& v) {
        if (v) field(name, *v);
        return *this;
    }

    JsonWriter& unsigned_integer(uint64_t v);
    JsonWriter& signed_integer(int64_t v);

    // The text of one complete value, or the first failure's text.
    [[nodiscard]] Result<std::string, std::string> finish() &&;

 private:
    void before_value();
    std::string out_;
    std::vector<bool> first_;  // per open container: no member written yet
    std::vector<bool> is_object_;
    bool key_pending_ = false;
    bool complete_ = false;
    std::optional<std::string> error_;
};

// Appends s as a JSON string literal (quotes included). Returns false when s is not
// valid UTF-8 (the text is appended all the same).
bool append_json_string(std::string& out, std::string_view s);

// The value as compact text; objects in ascending key order. Fails only for a
// string that is not valid UTF-8.
[[nodiscard]] Result<std::string, std::string> write_json_compact(const JsonValue& value);

}  // namespace quelmar
