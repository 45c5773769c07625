// The effective settings report: the user's view of what a request resolved
// to, written under "effective_settings" of the solve and resolve responses and
// once per profile in the settings catalogue. It holds resolved values only,
// never the raw overrides, and leaves out the fixed engine constants, the
// signature-edge count, the LKH options and the candidate-graph constants.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "settings/effective_settings.h"
#include "settings/setting_table.h"

namespace quelmar {

class JsonWriter;

struct SettingsReport {
    std::string profile;  // canonical name, never the request's alias
    // The resolved value of every catalogue row, in catalogue order; none for a
    // max_seconds not given.
    std::array<SettingValue, kListedSettings> values;

    // A copy of the resolved values.
    static SettingsReport from_settings(const EffectiveSettings& settings);

    // The value of the catalogue row `path` (a broken invariant when there is
    // no such row).
    [[nodiscard]] const SettingValue& value(std::string_view path) const;

    // Writes the report as one JSON object into an open writer (compact, keys
    // in the fixed report order).
    void serialize(JsonWriter& writer) const;

    friend bool operator==(const SettingsReport&, const SettingsReport&) = default;
};

// The report as compact JSON text.
std::string settings_report_json(const SettingsReport& report);

}  // namespace quelmar
