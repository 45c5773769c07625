/*
 * Tests the streaming JSON decoder on a two-level record shaped like a request: read_record drives
 * a callback with each field's index in the spec, and the callback calls the typed readers on the
 * same decoder. The expected texts fix both the wording of each failure and its line and column.
 * Further tests cover nested arrays whose lengths the caller checks, an error moved from one
 * decoder's cursor to another's, and optional values read through callables. A seeded random test
 * checks canonical writing and skipping against parse_json and write_json_compact.
 */
#include "util/json_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/rng.h"

namespace quelmar {
namespace {

// A small two-level record in the shape of the request records.
struct Limits {
    std::optional<uint64_t> seed_ms;
    std::optional<uint64_t> kick_ms;
};
struct Request {
    uint32_t schema_version = 0;
    std::string job_id;
    std::optional<double> max_seconds;
    bool learning = true;
    Limits limits;
    size_t mode = 0;
    int64_t scale = 1;
};

// The callback gets a field's position in this array, so read_limits maps index 0 to seed_ms and
// any other index to kick_ms.
constexpr std::string_view kLimitFields[] = {"seed_ms", "kick_ms"};
constexpr JsonRecordSpec kLimitSpec{"struct LkhLimitOverrides", kLimitFields};
constexpr std::string_view kRequestFields[] = {
    "schema_version", "job_id", "max_seconds", "learning", "limits", "mode", "scale"};
// Parallel to kRequestFields: only schema_version and job_id are required. The rest keep Request's
// defaults when absent.
constexpr bool kRequestRequired[] = {true, true, false, false, false, false, false};
// The first text names the record in type errors; the last appears in the invalid-length message
// of a short array form.
constexpr JsonRecordSpec kRequestSpec{"struct Request", kRequestFields, kRequestRequired,
                                      "struct Request with 7 elements"};
// read_variant gives the position of the matched name, so three_opt decodes to 2.
constexpr std::string_view kModes[] = {"full", "two_opt", "three_opt"};

Result<Limits, JsonError> read_limits(JsonDecoder& d) {
    Limits l;
    TRY(d.read_record(kLimitSpec, [&](size_t field) -> Result<void, JsonError> {
        auto& slot = field == 0 ? l.seed_ms : l.kick_ms;
        // Through read_optional a null gives nullopt instead of a type error, as kick_ms shows
        // below.
        TRY_ASSIGN(slot, d.read_optional(&JsonDecoder::read_u64));
        return {};
    }));
    return l;
}

// finish runs after the record: it accepts trailing white space but reports anything else as
// trailing characters.
Result<Request, JsonError> decode(std::string_view text) {
    JsonDecoder d(text);
    Request r;
    TRY(d.read_record(kRequestSpec, [&](size_t field) -> Result<void, JsonError> {
        switch (field) {
            case 0: {
                TRY_ASSIGN(r.schema_version, d.read_u32());
                break;
            }
            case 1: {
                TRY_ASSIGN(r.job_id, d.read_string());
                break;
            }
            case 2: {
                TRY_ASSIGN(r.max_seconds, d.read_optional(&JsonDecoder::read_f64));
                break;
            }
            case 3: {
                TRY_ASSIGN(r.learning, d.read_bool());
                break;
            }
            case 4: {
                TRY_ASSIGN(r.limits, read_limits(d));
                break;
            }
            case 5: {
                TRY_ASSIGN(r.mode, d.read_variant(kModes));
                break;
            }
            // Index 6 (scale) is the only one past 5, because kRequestFields has seven names.
            default: {
                TRY_ASSIGN(r.scale, d.read_i64());
                break;
            }
        }
        return {};
    }));
    TRY(d.finish());
    return r;
}

// Flattens a decode to its failure message, or <decoded> on success, so the table below can
// compare plain strings.
std::string decode_error(std::string_view text) {
    const auto r = decode(text);
    return r.has_value() ? std::string("<decoded>") : r.error().message();
}

TEST(JsonDecoder, DecodesRecordsWithDefaults) {
    const auto r = decode(
        R"({"job_id":"j","learning":false,"limits":{"kick_ms":null,"seed_ms":7},)"
        R"("max_seconds":18446744073709551616,"mode":{"three_opt":null},"schema_version":1})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->schema_version, 1u);
    EXPECT_EQ(r->job_id, "j");
    // 18446744073709551616 is 2^64, too large for any integer width, yet it still reads as an f64.
    EXPECT_EQ(r->max_seconds, 18446744073709551616.0);
    EXPECT_FALSE(r->learning);
    EXPECT_EQ(r->limits.seed_ms, 7u);
    EXPECT_EQ(r->limits.kick_ms, std::nullopt);
    EXPECT_EQ(r->mode, 2u);
    EXPECT_EQ(r->scale, 1);

    // Array form: values in declaration order, missing tail values keep defaults.
    const auto a = decode(R"([1,"j",null,true,[5],"two_opt"])");
    // Six of seven elements suffice here because scale is not required; the short-array case shows
    // that stopping before job_id fails instead.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->limits.seed_ms, 5u);
    EXPECT_EQ(a->mode, 1u);
    EXPECT_EQ(a->scale, 1);
}

TEST(JsonDecoder, FailureTextsAndPositions) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view message;
    };
    // Columns count from 1 and mark the last character consumed. In {"zzz":1} the key's closing
    // quote is column 6. In the sequence case column 18 is the colon, since the bracket is not
    // consumed before the type check.
    const Case cases[] = {
        {"unknown field, one of", R"({"zzz":1})",
         "unknown field `zzz`, expected one of `schema_version`, `job_id`, `max_seconds`, "
         "`learning`, `limits`, `mode`, `scale` at line 1 column 6"},
        {"unknown field, two names", R"({"limits":{"x":1}})",
         "unknown field `x`, expected `seed_ms` or `kick_ms` at line 1 column 14"},
        {"unknown before missing", R"({"job_id":"j","zzz":1})",
         "unknown field `zzz`, expected one of `schema_version`, `job_id`, `max_seconds`, "
         "`learning`, `limits`, `mode`, `scale` at line 1 column 19"},
        {"missing field after the brace", R"({"job_id":"j"})",
         "missing field `schema_version` at line 1 column 14"},
        {"first missing in declaration order", "{}",
         "missing field `schema_version` at line 1 column 2"},
        {"string for integer", R"({"schema_version":"1"})",
         "invalid type: string \"1\", expected u32 at line 1 column 21"},
        {"sequence before its bracket", R"({"schema_version":[1]})",
         "invalid type: sequence, expected u32 at line 1 column 18"},
        {"map for string", R"({"job_id":{}})",
         "invalid type: map, expected a string at line 1 column 10"},
        {"null for required integer", R"({"schema_version":null})",
         "invalid type: null, expected u32 at line 1 column 22"},
        {"float for integer", R"({"schema_version":5.0})",
         "invalid type: floating point `5.0`, expected u32 at line 1 column 21"},
        {"exponent for integer", R"({"schema_version":1e3})",
         "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
        {"negative zero for integer", R"({"schema_version":-0})",
         "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
        {"u32 overflow", R"({"schema_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"negative for unsigned", R"({"limits":{"seed_ms":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {"too large for every width", R"({"limits":{"seed_ms":18446744073709551616}})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 41"},
        {"i64 overflow", R"({"scale":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
        {"boolean for string", R"({"job_id":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 14"},
        {"integer for boolean", R"({"learning":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {"null record", R"({"limits":null})",
         "invalid type: null, expected struct LkhLimitOverrides at line 1 column 14"},
        {"string with quote in found text", R"({"limits":"a\"b"})",
         R"(invalid type: string "a\"b", expected struct LkhLimitOverrides at line 1 column 16)"},
        {"unknown variant", R"({"mode":"bogus"})",
         "unknown variant `bogus`, expected one of `full`, `two_opt`, `three_opt` at line 1 "
         "column 15"},
        {"variant of another type", R"({"mode":5})", "expected value at line 1 column 9"},
        {"null variant", R"({"mode":null})", "expected value at line 1 column 9"},
        {"variant object with a value", R"({"mode":{"full":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 17"},
        {"short array form", R"([1])",
         "invalid length 1, expected struct Request with 7 elements at line 1 column 3"},
        {"long array form", R"([1,"j",null,true,[],"full",1,2])",
         "trailing characters at line 1 column 30"},
        {"not a record", R"("x")",
         "invalid type: string \"x\", expected struct Request at line 1 column 3"},
        {"syntax error inside", R"({"schema_version":1,"job_id":"j"x})",
         "expected `,` or `}` at line 1 column 33"},
        {"trailing characters", R"({"schema_version":1,"job_id":"j"} 1)",
         "trailing characters at line 1 column 35"},
    };
    for (const Case& c : cases) {
        // The trace names the case, so one wrong message does not hide which input produced it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.text), c.message);
    }
}

TEST(JsonDecoder, ArraysAndBufferedValues) {
    // A point list: the caller checks the length after the array, at the cursor.
    JsonDecoder d("[[0,1],[2,3,4]]");
    std::vector<std::vector<double>> points;
    // read_array gives the element count and passes each element's index to the callback; an error
    // from the callback ends it.
    const auto count = d.read_array("a sequence", [&](size_t) -> Result<void, JsonError> {
        std::vector<double> point;
        TRY_ASSIGN(const size_t n,
                   d.read_array("an array of length 2", [&](size_t) -> Result<void, JsonError> {
                       TRY_ASSIGN(const double v, d.read_f64());
                       point.push_back(v);
                       return {};
                   }));
        // The inner array [2,3,4] gives n = 3. error_here reports at the cursor after that array's
        // closing bracket, column 14.
        if (n != 2) {
            return make_unexpected(
                d.error_here(JsonDecoder::invalid_length(n, "an array of length 2")));
        }
        points.push_back(point);
        return {};
    });
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message(),
              "invalid length 3, expected an array of length 2 at line 1 column 14");

    JsonDecoder not_list(R"({"a":1})");
    // The type is rejected before anything is consumed, so the column is 0.
    EXPECT_EQ(not_list.read_array("a sequence", [](size_t) { return Result<void, JsonError>(); })
                  .error()
                  .message(),
              "invalid type: map, expected a sequence at line 1 column 0");

    // Buffered: take the generic value, decode a part with a nested decoder, report at
    // the outer cursor.
    JsonDecoder outer(R"({"p":{"metric":"X","zz":1},"q":2})");
    // peek shows the next significant byte without consuming it.
    ASSERT_EQ(outer.peek(), '{');
    JsonDecoder inner("{\"zz\":1}");
    // The inner decoder fails on zz with its own position; relocate below puts the failure at the
    // outer cursor instead.
    const auto failed =
        inner.read_record(kLimitSpec, [](size_t) { return Result<void, JsonError>(); });
    ASSERT_FALSE(failed.has_value());
    JsonDecoder at_end(R"({"p":1})");
    ASSERT_TRUE(at_end.read_value().has_value());
    // After {"p":1} the cursor stands on the closing brace, column 7, which replaces the inner
    // position.
    EXPECT_EQ(at_end.relocate(failed.error()).message(),
              "unknown field `zz`, expected `seed_ms` or `kick_ms` at line 1 column 7");
}

TEST(JsonDecoder, OptionalRecordsThroughCallables) {
    JsonDecoder present(R"({"seed_ms":3})");
    // read_optional also takes a callable, so a whole record can be optional; null gives an empty
    // inner optional.
    const auto got = present.read_optional([&] { return read_limits(present); });
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->seed_ms, 3u);
    JsonDecoder absent("null");
    const auto none = absent.read_optional([&] { return read_limits(absent); });
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    JsonDecoder bad("nul");
    // A cut-off null is a syntax error, not an absent value.
    EXPECT_EQ(bad.read_optional([&] { return read_limits(bad); }).error().message(),
              "EOF while parsing a value at line 1 column 3");
}

// One name stands alone, two are joined by "or", and three or more get "one of" and commas, the
// same forms the unknown-field and unknown-variant messages use.
TEST(JsonDecoder, OneOfLists) {
    constexpr std::string_view kOne[] = {"points"};
    constexpr std::string_view kTwo[] = {"kolvane", "hybrid_kolvane"};
    EXPECT_EQ(json_one_of(kOne), "`points`");
    EXPECT_EQ(json_one_of(kTwo), "`kolvane` or `hybrid_kolvane`");
    EXPECT_EQ(json_one_of(kModes), "one of `full`, `two_opt`, `three_opt`");
}

// Random JSON texts (white space, repeated and unsorted keys, escapes, every
// number form) and single-byte mutations of them: the canonical writer gives
// exactly the compact text of the generic value, or exactly its failure.
std::string random_json(XorShift64Star& rng, int depth) {
    // The scalars cover signed zero, exponents of both cases, values outside the double range,
    // integers too wide for 64 bits, escapes and a surrogate pair.
    static constexpr std::string_view kScalars[] = {"0",
                                                    "-0",
                                                    "7",
                                                    "-12",
                                                    "1.50",
                                                    "2e3",
                                                    "-1E-2",
                                                    "1e400",
                                                    "1e-400",
                                                    "0.1",
                                                    "true",
                                                    "false",
                                                    "null",
                                                    "\"\"",
                                                    "\"a\"",
                                                    R"("\u00e9")",
                                                    R"("\n\/")",
                                                    R"("\ud83d\ude00")",
                                                    "18446744073709551616",
                                                    "-9223372036854775809",
                                                    "123456789012345678901234567890",
                                                    "5.0",
                                                    "1e16"};
    // Keys repeat within an object and include escaped spellings, so duplicates and key order
    // reach the canonical writer.
    static constexpr std::string_view kKeys[] = {R"("b")",      R"("a")",  R"("")", R"("a\u0062")",
                                                 R"("\u00e9")", R"("ab")", R"("B")"};
    // Two of the four white-space choices are empty, so compact text is as common as spaced text.
    static constexpr std::string_view kSpace[] = {"", "", " ", "\n\t"};
    auto space = [&] { return std::string(kSpace[rng.next_below(4)]); };
    // 23 and 7 are the sizes of kScalars and kKeys, so a change to either list must change these
    // bounds. Depth 0 or a one-in-three draw gives a scalar; otherwise an object or array of 0 to
    // 4 members follows.
    if (depth == 0 || rng.next_below(3) == 0) return std::string(kScalars[rng.next_below(23)]);
    const bool object = rng.next_below(2) == 0;
    std::string out = object ? "{" : "[";
    const uint64_t count = rng.next_below(5);
    for (uint64_t i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        out += space();
        if (object) out += std::string(kKeys[rng.next_below(7)]) + space() + ":" + space();
        out += random_json(rng, depth - 1) + space();
    }
    return out + (object ? "}" : "]");
}

TEST(JsonDecoder, CanonicalTextEqualsTheGenericValueWrittenBack) {
    // Mutation bytes come from JSON punctuation, digits and escape letters, so most mutations
    // produce near-miss syntax.
    static constexpr std::string_view kBytes = "\"[]{},:-.0e1\\ xu";
    // A fixed seed makes every failing text reproducible; SCOPED_TRACE prints it.
    XorShift64Star rng(19);
    for (int round = 0; round < 3000; ++round) {
        std::string text = random_json(rng, 4);
        // Odd rounds mutate one byte at a random position: delete it, insert one, or cut the text
        // there.
        if (round % 2 == 1 && !text.empty()) {
            const uint64_t at = rng.next_below(text.size());
            switch (rng.next_below(3)) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, kBytes[rng.next_below(kBytes.size())]);
                    break;
                default:
                    text.resize(at);
            }
        }
        SCOPED_TRACE(text);
        const auto value = parse_json(text);
        JsonDecoder d(text);
        std::string canonical;
        auto written = d.write_canonical(canonical);
        // The canonical writer plus finish must succeed exactly when parse_json does, giving the
        // compact text on success and an identical error on failure.
        if (written.has_value()) written = d.finish();
        ASSERT_EQ(value.has_value(), written.has_value());
        if (value.has_value()) {
            EXPECT_EQ(canonical, *write_json_compact(*value));
        } else {
            EXPECT_EQ(written.error(), value.error());
        }
        JsonDecoder skipper(text);
        // skip_value must accept and reject the same texts, with the same error on failure.
        auto skipped = skipper.skip_value();
        if (skipped.has_value()) skipped = skipper.finish();
        ASSERT_EQ(value.has_value(), skipped.has_value());
        if (!value.has_value()) {
            EXPECT_EQ(skipped.error(), value.error());
        }
    }
}

}  // namespace
}  // namespace quelmar
