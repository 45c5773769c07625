/*
 * Checks the settings-json, resolve-settings-json and self-check commands in two ways. In process,
 * it calls the response builders with a fixed processor count (8, or 4 for the self-check) and
 * compares the whole JSON documents byte for byte. End to end, it runs the built executable pinned
 * to one CPU and reads its standard output. Expected successes are built from kHead and expected
 * failures from error_doc, so both must follow the exact key order and wording the commands emit.
 * Exit code 0 marks success and 2 marks every failure these tests reach.
 */
#include "main/settings_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "util/json.h"

namespace quelmar {
namespace {

using testing::run_program;

// The opening every success document shares, up to the comma before the command's own key. Each
// expected success appends one key and closes with '}'. Comparisons are whole-string, so the key
// order here must match the output exactly.
constexpr std::string_view kHead =
    R"({"schema_version":1,"status":"success","engine_version":"0.1.0","settings_schema_version":1,)";

// Builds the exact error document the commands emit: status error, then code, message and, only
// when field is non-empty, field. Message and field go through append_json_string, while code is
// pasted raw and so must hold nothing that needs escaping. Example: error_doc("invalid_json", "x")
// gives {"schema_version":1,"status":"error","error":{"code":"invalid_json","message":"x"}}.
std::string error_doc(std::string_view code, std::string_view message,
                      std::string_view field = {}) {
    std::string doc = R"({"schema_version":1,"status":"error","error":{"code":")";
    doc += code;
    doc += R"(","message":)";
    append_json_string(doc, message);
    if (!field.empty()) {
        doc += R"(,"field":)";
        append_json_string(doc, field);
    }
    // Two closing braces: one for the error object and one for the document.
    return doc + "}}";
}

// A missing document is recorded as a failure but still yields an empty string, so the caller's
// EXPECT_EQ reports the mismatch instead of value() throwing.
std::string document_of(const CommandResponse& response) {
    EXPECT_TRUE(response.document.has_value());
    return response.document.value_or("");
}

// Blank input and an empty object both get the capability catalogue for the given processor count.
// The expected text comes from serializing settings_catalogue(8) itself, so this checks the
// wrapping around the catalogue, not its content.
TEST(SettingsJsonCommand, AnswersEmptyInputsWithTheCatalogue) {
    JsonWriter w;
    settings_catalogue(8)->serialize(w);
    const std::string capabilities = std::move(w).finish().value();
    const std::string expected = std::string(kHead) + R"("capabilities":)" + capabilities + "}";
    // ASCII whitespace around or without {} is accepted, and so is input made only of Unicode
    // blanks (U+3000, U+2028, U+00A0). RejectsEverythingElse shows that U+3000 in front of {} is a
    // parse error, so Unicode blanks count as empty only when they are the whole input.
    for (std::string_view input :
         {"", "  \n", "{}", " { } ", "\t{}\r\n", "\u3000", "\u2028 \u00a0"}) {
        SCOPED_TRACE(input);
        const CommandResponse r = settings_json_response(input, 8);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(document_of(r), expected);
    }
}

// Every other input fails with exit 2 and invalid_json. A well-formed object such as
// {"schema_version":1} also fails, as "unknown fields", without naming the field. Parser positions
// are 1-based: in '{} x' the x is at column 4, after '{', '}' and the space.
TEST(SettingsJsonCommand, RejectsEverythingElse) {
    struct Case {
        std::string_view input;
        std::string document;
    };
    const Case cases[] = {
        {R"({"schema_version":1})",
         error_doc("invalid_json", "settings request contains unknown fields")},
        {R"({"x":null})", error_doc("invalid_json", "settings request contains unknown fields")},
        {"null", error_doc("invalid_json", "settings request must be a JSON object")},
        {"[]", error_doc("invalid_json", "settings request must be a JSON object")},
        {"5", error_doc("invalid_json", "settings request must be a JSON object")},
        {"\u3000{}", error_doc("invalid_json", "expected value at line 1 column 1")},
        {"{", error_doc("invalid_json", "EOF while parsing an object at line 1 column 1")},
        {"{} x", error_doc("invalid_json", "trailing characters at line 1 column 4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const CommandResponse r = settings_json_response(c.input, 8);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(document_of(r), c.document);
    }
}

// The profile name is matched after trimming and regardless of case, and " Normal " resolves to
// balanced. With 8 processors the workers resolve to run 4, batch 2, lkh 8, and 4 × 2 = 8 sits
// exactly at the processor limit tested below. max_seconds is null when the request gives none.
TEST(ResolveSettingsJsonCommand, AnswersWithTheEffectiveSettings) {
    const CommandResponse r =
        resolve_settings_json_response(R"({"schema_version":1,"profile":" Normal "})", 8);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        document_of(r),
        std::string(kHead) +
            R"("effective_settings":{"profile":"balanced","kolvane":{"runs":4,"iterations":128,)"
            R"("no_improvement_limit":24,"beam_width":4,"beam_elite_slots":1,)"
            R"("candidates_per_state":7,"moves_per_candidate":6,"reorder_period":1,)"
            R"("scout_budget":256,"intensify_budget":2000,"kick_strength":2,)"
            R"("acceptance_tolerance":0.025,"adaptive_acceptance_enabled":true,)"
            R"("learning_enabled":true,"recombination_candidate_limit":2},"adapter":)"
            R"({"guidance_width":32,"generated_move_limit":48,"relocate_segment_limit":2},)"
            R"("candidate_graph":{"narrow_width":5,"wide_width":32,"nearest_fill_width":16},)"
            R"("lkh_cooperation":{"seed_search_mode":"three_opt",)"
            R"("intensify_search_mode":"three_opt","intensify_period":16,)"
            R"("intensify_candidate_limit":4,"full_stagnation_period":12,"limits":)"
            R"({"seed_ms":50,"scout_ms":20,"intensify_ms":250,"kick_ms":100,)"
            R"("final_polish_ms":2000}},"runtime":{"seed":1,"seed_count":7,"max_seconds":null,)"
            R"("workers":{"run":4,"batch":2,"lkh":8}}}})");
}

// Each request reports only its first failing check, and the cases expose the order. Structural
// decoding (not an object, unknown or missing fields) comes first, as invalid_json with no field.
// Then come the schema version, the profile name, and the setting ranges and processor limit, the
// last two as invalid_settings with a dotted field path. Unlike settings-json, empty input here is
// a parse error at column 0.
TEST(ResolveSettingsJsonCommand, ReportsTheFirstFailure) {
    struct Case {
        std::string_view name;
        std::string_view input;
        int exit_code;
        std::string document;
    };
    // "schema before profile" carries both a bad schema and an unknown profile, and only the
    // schema is reported. The unknown profile keeps its leading blank in the message, so trimming
    // applies only to matching. For the workers case, run 3 × batch 3 = 9 is over the 8 processors
    // passed in.
    const Case cases[] = {
        {"empty input", "", 2,
         error_doc("invalid_json", "EOF while parsing a value at line 1 column 0")},
        {"blank input", " ", 2,
         error_doc("invalid_json", "EOF while parsing a value at line 1 column 1")},
        {"array", "[1]", 2, error_doc("invalid_json", "settings request must be a JSON object")},
        {"job id is unknown", R"({"schema_version":1,"profile":"fast","job_id":"a"})", 2,
         error_doc("invalid_json",
                   "unknown field `job_id`, expected one of `schema_version`, `profile`, "
                   "`overrides`, `runtime` at line 1 column 9")},
        {"missing profile", R"({"schema_version":1})", 2,
         error_doc("invalid_json", "missing field `profile` at line 1 column 20")},
        {"schema before profile", R"({"schema_version":2,"profile":"nope"})", 2,
         error_doc("invalid_input", "unsupported protocol schema 2; expected 1", "schema_version")},
        {"unknown profile quoted as sent", R"({"schema_version":1,"profile":" fast!"})", 2,
         error_doc("invalid_input", "unknown profile ' fast!'; expected fast, balanced, or heavy",
                   "profile")},
        {"override out of range",
         R"({"schema_version":1,"profile":"fast","overrides":{"lkh_cooperation":{"limits":{"kick_ms":0}}}})",
         2,
         error_doc("invalid_settings", "must be between 1 and 600000, got 0",
                   "overrides.lkh_cooperation.limits.kick_ms")},
        {"workers above the processors",
         R"({"schema_version":1,"profile":"fast","runtime":{"workers":{"run":3,"batch":3}}})", 2,
         error_doc("invalid_settings",
                   "run_workers * batch_workers must not exceed 8 available processors",
                   "runtime.workers")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResponse r = resolve_settings_json_response(c.input, 8);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(document_of(r), c.document);
    }
}

// A catalogue that was built gives the success head plus lkh_version and exit 0. A SettingsError
// is reported as invalid_settings, with its field and message copied verbatim and exit 2.
TEST(SelfCheckCommand, ReportsAFailedCatalogueAsInvalidSettings) {
    const CommandResponse ok = self_check_response(settings_catalogue(4));
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(document_of(ok), std::string(kHead) + R"("lkh_version":"3.0.10"})");

    // The failed catalogue is made directly with make_unexpected, so the error path runs without
    // any real settings fault.
    const Result<SettingsCatalogue, SettingsError> failed =
        make_unexpected(SettingsError{"runtime.workers", "broken"});
    const CommandResponse bad = self_check_response(failed);
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(document_of(bad), error_doc("invalid_settings", "broken", "runtime.workers"));
}

// ---- end to end --------------------------------------------------------------

struct CommandRun {
    // Only the exit status and standard output are kept; run_on_one_cpu checks standard error is
    // empty and then drops it.
    int exit_code;
    std::string out;
};

// Runs the executable pinned to one processor.
CommandRun run_on_one_cpu(const std::string& command, std::string_view input) {
    // taskset -c 0 confines the process to CPU 0, so the program sees one available processor and
    // every worker count it derives or checks is limited by that. The test needs taskset at
    // /usr/bin/taskset.
    const auto run = run_program("/usr/bin/taskset", {"-c", "0", QUELMAR_EXE, command}, input);
    EXPECT_EQ(run.err, "");
    return CommandRun{run.exit_code, run.out};
}

// On one processor, every profile's workers resolve to run 1, batch 1, lkh 0, and each output is
// one line ending in a newline. The raw text is checked as well as the parsed value: the prefix
// fixes the key order up to the first profile, and the two offsets fix that fast is written before
// heavy, which the parsed object alone would not show.
TEST(SettingsCommandsEndToEnd, OneProcessorResolvesEveryProfileSequentially) {
    const CommandRun settings = run_on_one_cpu("settings-json", "\n");
    ASSERT_EQ(settings.exit_code, 0) << settings.out;
    ASSERT_EQ(settings.out.back(), '\n');
    auto doc = parse_json(settings.out);
    ASSERT_TRUE(doc.has_value());
    const JsonValue* caps = doc->find("capabilities");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->find("available_processors")->as_u64(), 1u);
    const std::string prefix = std::string(kHead) +
                               R"("capabilities":{"schema_version":1,"available_processors":1,)"
                               R"("profiles":{"balanced":{"profile":"balanced",)";
    // rfind(prefix, 0) returns 0 only when the output begins with prefix.
    EXPECT_EQ(settings.out.rfind(prefix, 0), 0u) << settings.out.substr(0, 200);
    const size_t fast = settings.out.find(R"("fast":{"profile":"fast")");
    const size_t heavy = settings.out.find(R"("heavy":{"profile":"heavy")");
    EXPECT_TRUE(fast != std::string::npos && heavy != std::string::npos && fast < heavy);
    for (const char* name : {"balanced", "fast", "heavy"}) {
        const JsonValue* workers =
            caps->find("profiles")->find(name)->find("runtime")->find("workers");
        // Re-serialized from the parsed value, the keys come out sorted (batch, lkh, run) rather
        // than in the command's run, batch, lkh order, so this compares content, not layout.
        EXPECT_EQ(write_json_compact(*workers).value(), R"({"batch":1,"lkh":0,"run":1})");
    }

    // A runtime override replaces only what it names: seed becomes 9, seed_count keeps its default
    // of 7, and the workers still resolve to one processor's 1, 1, 0.
    const CommandRun resolved = run_on_one_cpu(
        "resolve-settings-json", R"({"schema_version":1,"profile":"heavy","runtime":{"seed":9}})");
    ASSERT_EQ(resolved.exit_code, 0) << resolved.out;
    EXPECT_NE(
        resolved.out.find(
            R"("runtime":{"seed":9,"seed_count":7,"max_seconds":null,"workers":{"run":1,"batch":1,"lkh":0}}}})"
            "\n"),
        std::string::npos)
        << resolved.out;

    // The self-check through the real program prints the same head and LKH version as the
    // in-process check, followed by one newline.
    const CommandRun self_check = run_on_one_cpu("--self-check", "");
    EXPECT_EQ(self_check.exit_code, 0);
    EXPECT_EQ(self_check.out, std::string(kHead) + R"("lkh_version":"3.0.10"})" + "\n");
}

// Through the real program, each failure is the same error document as in process, followed by one
// newline, with exit 2 and nothing on standard error. The last case shows the one-processor limit:
// asking for 2 LKH workers exceeds 1 available processor and names runtime.workers.lkh.
TEST(SettingsCommandsEndToEnd, FailuresAreOneErrorLineWithTheirExitCode) {
    struct Case {
        std::string command;
        std::string_view input;
        std::string out;
    };
    const Case cases[] = {
        {"settings-json", R"({"schema_version":1})",
         error_doc("invalid_json", "settings request contains unknown fields")},
        {"settings-json", "\u3000{}",
         error_doc("invalid_json", "expected value at line 1 column 1")},
        {"resolve-settings-json", "",
         error_doc("invalid_json", "EOF while parsing a value at line 1 column 0")},
        {"resolve-settings-json",
         R"({"schema_version":1,"profile":"fast","runtime":{"workers":{"lkh":2}}})",
         error_doc("invalid_settings", "must not exceed 1 available processors",
                   "runtime.workers.lkh")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " <<< " + std::string(c.input));
        const CommandRun run = run_on_one_cpu(c.command, c.input);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, c.out + "\n");
    }
}

}  // namespace
}  // namespace quelmar
