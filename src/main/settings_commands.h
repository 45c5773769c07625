// The settings commands: "settings-json" (the catalogue), "resolve-settings-json"
// (a profile with overrides resolved into effective settings) and
// "--self-check" (builds the catalogue as a check). The handlers declared in
// main/commands.h read standard input once and write one document; the
// functions here build that document from the input text so it can be tested
// without a process. None of these documents carries a job id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/catalogue.h"
#include "util/result.h"

namespace quelmar {

// A serialised document (or the writer's failure text) and the exit code that
// goes with it.
struct CommandResponse {
    Result<std::string, std::string> document = std::string();
    int32_t exit_code = 0;
};

// The "settings-json" answer to a request text: empty or white space only
// (Unicode) stands for {}; otherwise the text must be a JSON object without
// keys.
CommandResponse settings_json_response(std::string_view input, uint64_t available_processors);

// The "resolve-settings-json" answer to a request text.
CommandResponse resolve_settings_json_response(std::string_view input,
                                               uint64_t available_processors);

// The "--self-check" answer once the catalogue has been built (or failed).
CommandResponse self_check_response(const Result<SettingsCatalogue, SettingsError>& catalogue);

}  // namespace quelmar
