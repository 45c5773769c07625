/*
 * Tests the protocol error layer: the text and exit code of each ErrorCode, the key order and
 * omitted keys of ErrorResponse JSON, and the request steps of reading a descriptor, parsing,
 * requiring an object and decoding. read_bytes pushes bytes through a pipe so
 * read_request_text_from reads a real descriptor. Decoding hands a caller-supplied callback the
 * compact text with sorted keys, and the decoder errors it returns come back as InvalidJson.
 */
#include "protocol/protocol_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/json_decoder.h"

namespace quelmar {
namespace {

// Exit codes group by stage: the three input errors share 2, and later failures get 3 to 6 in
// turn.
TEST(ProtocolError, CodesAndExitCodes) {
    struct Case {
        ErrorCode code;
        std::string_view text;
        int32_t exit_code;
    };
    const Case cases[] = {
        {ErrorCode::InvalidJson, "invalid_json", 2},
        {ErrorCode::InvalidInput, "invalid_input", 2},
        {ErrorCode::InvalidSettings, "invalid_settings", 2},
        {ErrorCode::UnsupportedProblem, "unsupported_problem", 3},
        {ErrorCode::InitializationFailure, "initialization_failure", 4},
        {ErrorCode::LkhFailure, "lkh_failure", 5},
        {ErrorCode::SearchFailure, "search_failure", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_code_text(c.code), c.text);
        const ProtocolError e = ProtocolError::make(c.code, "m");
        EXPECT_EQ(e.exit_code, c.exit_code);
    }
}

TEST(ErrorResponse, DocumentsKeyOrderAndOmissions) {
    // With no job id the job_id key is left out, and with no field named the field key is left
    // out.
    const auto before_decode = ErrorResponse::from_error(
        ProtocolError::invalid_json("EOF while parsing a value at line 1 column 0"), std::nullopt);
    EXPECT_EQ(before_decode.to_json().value(),
              R"({"schema_version":1,"status":"error","error":{"code":"invalid_json",)"
              R"("message":"EOF while parsing a value at line 1 column 0"}})");

    // The job id sits between status and error with its newline escaped as \n, and field follows
    // message.
    const auto job_id = ErrorResponse::from_error(
        ProtocolError::invalid_input("must contain 1 to 128 bytes", "job_id"), std::string("j\n1"));
    EXPECT_EQ(job_id.to_json().value(),
              R"({"schema_version":1,"status":"error","job_id":"j\n1","error":{"code":)"
              R"("invalid_input","message":"must contain 1 to 128 bytes","field":"job_id"}})");

    // A reader message with backslashes stays one escaped line.
    const auto control = ErrorResponse::from_error(
        ProtocolError::invalid_json(
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
        std::nullopt);
    EXPECT_EQ(control.to_json().value(),
              R"({"schema_version":1,"status":"error","error":{"code":"invalid_json","message":)"
              R"("control character (\\u0000-\\u001F) found while parsing a string at line 1 )"
              R"(column 3"}})");
}

// All bytes are written before any are read, so the input must fit in the pipe buffer; closing the
// write end gives the reader end of file.
Result<std::string, ProtocolError> read_bytes(std::string_view bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return make_unexpected(ProtocolError::invalid_json("pipe"));
    (void)!::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
    auto text = read_request_text_from(fds[0]);
    ::close(fds[0]);
    return text;
}

TEST(RequestSteps, ReadParseRequireAndDecode) {
    EXPECT_EQ(read_bytes("{\"a\":1}").value(), "{\"a\":1}");
    // The byte 0xC3 opens a two-byte UTF-8 sequence but is followed by a quote, so the stream is
    // not valid UTF-8.
    const auto bad = read_bytes("{\"a\":\"\xC3\"}");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "unable to read stdin: stream did not contain valid UTF-8");
    EXPECT_EQ(bad.error().exit_code, 2);
    EXPECT_FALSE(bad.error().field.has_value());
    // A closed descriptor reads as empty input.
    EXPECT_EQ(read_request_text_from(-1).value(), "");

    EXPECT_EQ(parse_request_value("").error().message,
              "EOF while parsing a value at line 1 column 0");
    // "[1]" parses as valid JSON, and only require_object rejects it, using the caller's message
    // unchanged.
    const auto array = parse_request_value("[1]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(require_object(*array, "solve request must be a JSON object").error().message,
              "solve request must be a JSON object");

    // Decoding runs on the sorted compact text: positions are on its line 1, and a
    // repeated key keeps its last value.
    const auto value = parse_request_value("{\n \"b\": 1,\n \"a\": \"x\", \"a\": \"y\"\n}");
    ASSERT_TRUE(value.has_value());
    std::string seen;
    constexpr std::string_view kFields[] = {"a"};
    const auto decoded =
        decode_request(*value, [&](std::string_view compact) -> Result<std::string, JsonError> {
            seen = compact;
            JsonDecoder d(compact);
            std::string a;
            TRY(d.read_record(JsonRecordSpec{"struct A", kFields},
                              [&](size_t) -> Result<void, JsonError> {
                                  TRY_ASSIGN(a, d.read_string());
                                  return {};
                              }));
            return a;
        });
    // Keys come out sorted with "b" after "a", and the repeated "a" keeps "y".
    EXPECT_EQ(seen, R"({"a":"y","b":1})");
    ASSERT_FALSE(decoded.has_value());
    // Column 12 is the closing quote of the key "b" in the compact text {"a":"y","b":1}.
    EXPECT_EQ(decoded.error().message, "unknown field `b`, expected `a` at line 1 column 12");
    EXPECT_EQ(decoded.error().code, ErrorCode::InvalidJson);
}

}  // namespace
}  // namespace quelmar
