// The failure of a settings step: the dotted request path of the value and
// its message. The command layer maps it to its protocol error.
#pragma once

#include <string>

namespace quelmar {

struct SettingsError {
    std::string field;
    std::string message;

    friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

}  // namespace quelmar
