/*
 * Runs the built executable as a child process and checks command dispatch, the exact self-check
 * document, the one-line JSON form of every JSON command's output, and how a closed standard
 * output is reported. Each case compares the exit code with the captured standard output and
 * error, and JSON output is parsed with the program's own parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "util/json.h"

namespace quelmar {
namespace {

using testing::run_program;

constexpr std::string_view kSelfCheck =
    "{\"schema_version\":1,\"status\":\"success\",\"engine_version\":\"0.1.0\","
    "\"settings_schema_version\":1,\"lkh_version\":\"3.0.10\"}\n";

// Only the first argument selects a command and it must match the whole word exactly; the version
// and self-check cases show that further arguments do not change the result.
TEST(Cli, DispatchMatchesWholeWordsOnly) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        int exit_code;
        std::string_view out;
        std::string_view err;
    };
    const Case cases[] = {
        {"no argument", {}, 2, "", "unsupported command\n"},
        {"capital letters", {"--VERSION"}, 2, "", "unsupported command\n"},
        {"without hyphens", {"version"}, 2, "", "unsupported command\n"},
        {"trailing blank", {"--version "}, 2, "", "unsupported command\n"},
        {"empty word", {""}, 2, "", "unsupported command\n"},
        {"prefix of a word", {"solve"}, 2, "", "unsupported command\n"},
        {"version", {"--version"}, 0, "0.1.0\n", ""},
        {"version with more arguments", {"--version", "x", "solve-json"}, 0, "0.1.0\n", ""},
        {"self-check with more arguments", {"--self-check", "extra"}, 0, kSelfCheck, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_program(QUELMAR_EXE, c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// Input is offered but the output must still be the exact self-check line with exit code 0.
TEST(Cli, SelfCheckDoesNotReadWaitingInput) {
    const auto run = run_program(QUELMAR_EXE, {"--self-check"}, R"({"not":"read"})");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kSelfCheck);
    EXPECT_EQ(run.err, "");
}

// Inputs include empty text, a non-object, a leading byte-order mark and an escaped newline in a
// string; whatever the outcome, the output is one JSON object, and "success" must go with exit
// code 0 and nothing else.
TEST(Cli, EveryJsonCommandPrintsExactlyOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"--self-check"}, ""},
        {{"settings-json"}, ""},
        {{"settings-json"}, "{\"schema_version\":1}"},
        {{"resolve-settings-json"}, ""},
        {{"resolve-settings-json"}, R"({"schema_version":1,"profile":"fast"})"},
        {{"solve-json"}, ""},
        {{"solve-json"}, "[1,2]"},
        {{"solve-json", "extra"}, "\xEF\xBB\xBF{}"},
        {{"solve-json"}, R"({"job_id":"a\nb"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " <<< " + c.input);
        const auto run = run_program(QUELMAR_EXE, c.args, c.input);
        ASSERT_FALSE(run.out.empty());
        // find gives the first newline, so equality with size minus one means the only newline is
        // the last byte.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
        const auto doc = parse_json(run.out);
        ASSERT_TRUE(doc.has_value()) << run.out;
        ASSERT_TRUE(doc->is_object());
        ASSERT_NE(doc->find("status"), nullptr);
        const bool success = doc->find("status")->as_string() == "success";
        EXPECT_EQ(success, run.exit_code == 0) << run.out;
        // The program's exit codes stay within 0..6.
        EXPECT_TRUE(run.exit_code >= 0 && run.exit_code <= 6) << run.exit_code;
    }
}

// Writing the version to a closed stdout must end in exit code 1 with the error message, not in a
// signal.
TEST(Cli, ClosedStdoutIsAWriteFailure) {
    const auto run =
        run_program(QUELMAR_EXE, {"--version"}, "", testing::RunOptions{.close_stdout = true});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace quelmar
