/*
 * JSON value access and compact writing over a std::variant. Each typed accessor checks the
 * variant's kind before reading and treats a mismatch as fatal. JsonWriter builds its text in one
 * pass. Two parallel stacks describe the open containers: first_ says whether a member has been
 * written yet, and is_object_ says whether the container is an object. key_pending_ records that
 * an object key is waiting for its value. Every value method goes through before_value first, and
 * a value written with no container open sets complete_. finish() then hands back the text, or the
 * first UTF-8 failure met along the way.
 */
#include "util/json.h"

#include <cmath>

#include "util/fatal.h"
#include "util/numbers.h"
#include "util/text.h"

namespace quelmar {

std::string JsonError::message() const {
    if (line == 0) return reason;
    return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {
// Reading the wrong kind is a caller's fault, not bad input, so it aborts through fatal instead of
// returning an error.
[[noreturn]] void wrong_kind(const char* wanted) {
    fatal(std::string("JsonValue read as ") + wanted + " but holds another kind");
}
}  // namespace

bool JsonValue::as_bool() const {
    if (kind() != Kind::Bool) wrong_kind("bool");
    return std::get<bool>(data_);
}
uint64_t JsonValue::as_u64() const {
    if (kind() != Kind::Unsigned) wrong_kind("unsigned");
    return std::get<uint64_t>(data_);
}
int64_t JsonValue::as_i64() const {
    if (kind() != Kind::Signed) wrong_kind("signed");
    return std::get<int64_t>(data_);
}
double JsonValue::as_f64() const {
    if (kind() != Kind::Float) wrong_kind("float");
    return std::get<double>(data_);
}
const JsonValue::BigInteger& JsonValue::as_big_integer() const {
    if (kind() != Kind::BigInteger) wrong_kind("big integer");
    return std::get<BigInteger>(data_);
}
const std::string& JsonValue::as_string() const {
    if (kind() != Kind::String) wrong_kind("string");
    return std::get<std::string>(data_);
}
const JsonValue::Array& JsonValue::as_array() const {
    if (kind() != Kind::Array) wrong_kind("array");
    return std::get<Array>(data_);
}
JsonValue::Array& JsonValue::as_array() {
    if (kind() != Kind::Array) wrong_kind("array");
    return std::get<Array>(data_);
}
const JsonValue::Object& JsonValue::as_object() const {
    if (kind() != Kind::Object) wrong_kind("object");
    return std::get<Object>(data_);
}
JsonValue::Object& JsonValue::as_object() {
    if (kind() != Kind::Object) wrong_kind("object");
    return std::get<Object>(data_);
}

std::optional<double> JsonValue::number_as_f64() const {
    switch (kind()) {
        case Kind::Unsigned:
            return static_cast<double>(as_u64());
        case Kind::Signed:
            return static_cast<double>(as_i64());
        case Kind::Float:
            return as_f64();
        case Kind::BigInteger:
            // A BigInteger keeps only its text, so it is converted by parsing its digits.
            return parse_f64(as_big_integer().digits);
        default:
            return std::nullopt;
    }
}

const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind() != Kind::Object) return nullptr;
    const auto& object = std::get<Object>(data_);
    // Object's comparator is std::less<>, so a string_view key is looked up without building a
    // std::string.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

bool append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    // Validation runs after the literal is appended, so invalid text is still written and only the
    // return value reports it.
    return validate_utf8(s);
}

// Inside an object, key() has already written the comma and the colon, so this only consumes the
// pending key. Inside an array, it writes the separating comma before every member but the first.
void JsonWriter::before_value() {
    if (complete_) fatal("JsonWriter: a second top-level value");
    if (first_.empty()) return;
    if (is_object_.back()) {
        if (!key_pending_) fatal("JsonWriter: object member written without a key");
        key_pending_ = false;
        return;
    }
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

// The comma for an object member is written here because the key comes first in each member; a
// second key before a value is rejected by key_pending_.
JsonWriter& JsonWriter::key(std::string_view name) {
    if (first_.empty() || !is_object_.back() || key_pending_) {
        fatal("JsonWriter: key outside an object");
    }
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    // Only the first UTF-8 failure is kept; later ones leave error_ unchanged.
    if (!append_json_string(out_, name) && !error_) error_ = "string is not valid UTF-8";
    out_.push_back(':');
    key_pending_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
    is_object_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    // The key_pending_ check rejects closing an object right after a key, as in {"a":}.
    if (first_.empty() || !is_object_.back() || key_pending_) fatal("JsonWriter: unbalanced }");
    out_.push_back('}');
    first_.pop_back();
    is_object_.pop_back();
    // Closing the outermost container completes the document, so any further value is fatal.
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
    is_object_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    if (first_.empty() || is_object_.back()) fatal("JsonWriter: unbalanced ]");
    out_.push_back(']');
    first_.pop_back();
    is_object_.pop_back();
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_.append("null");
    // With no container open, this scalar is the whole document; w.value(true) alone makes
    // finish() yield "true".
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(double v) {
    before_value();
    append_f64_json(out_, v);
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    before_value();
    if (!append_json_string(out_, s) && !error_) error_ = "string is not valid UTF-8";
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t v) {
    before_value();
    out_.append(std::to_string(v));
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::signed_integer(int64_t v) {
    before_value();
    out_.append(std::to_string(v));
    if (first_.empty()) complete_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Null:
            return null();
        case JsonValue::Kind::Bool:
            return value(v.as_bool());
        case JsonValue::Kind::Unsigned:
            return unsigned_integer(v.as_u64());
        case JsonValue::Kind::Signed:
            return signed_integer(v.as_i64());
        // The digits are copied verbatim, keeping integers beyond 64 bits exact instead of
        // rounding them through a double.
        case JsonValue::Kind::BigInteger:
            before_value();
            out_.append(v.as_big_integer().digits);
            if (first_.empty()) complete_ = true;
            return *this;
        case JsonValue::Kind::Float:
            return value(v.as_f64());
        case JsonValue::Kind::String:
            return value(std::string_view(v.as_string()));
        case JsonValue::Kind::Array:
            begin_array();
            // Recursion follows the value's own nesting depth.
            for (const JsonValue& element : v.as_array()) value(element);
            return end_array();
        case JsonValue::Kind::Object:
            begin_object();
            // std::map iterates in ascending key order, which becomes the output order.
            for (const auto& [name, member] : v.as_object()) {
                key(name);
                value(member);
            }
            return end_object();
    }
    return *this;
}

// Calling this on an rvalue moves the text out. A writer that never completed a value, including
// one that wrote nothing, is fatal rather than an error.
Result<std::string, std::string> JsonWriter::finish() && {
    if (!complete_) fatal("JsonWriter: document not complete");
    if (error_) return make_unexpected(*error_);
    return std::move(out_);
}

// A whole JsonValue is always one complete, balanced document, so the only failure possible here
// is a string that is not valid UTF-8.
Result<std::string, std::string> write_json_compact(const JsonValue& value) {
    JsonWriter w;
    w.value(value);
    return std::move(w).finish();
}

}  // namespace quelmar
