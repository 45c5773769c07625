// The settings catalogue: every settings path with its group, type, bounds,
// accepted words, unit and whether it is meant for ordinary use, plus the three
// profiles resolved with nothing overridden on this machine.
//
// The rows are read from the settings table (settings/setting_table.h), which
// also holds the ranges the resolution enforces; where the shown bounds differ
// from those (no_improvement_limit, beam_elite_slots, the seed maximum, the
// max_seconds minimum) the checks decide.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/effective_settings.h"
#include "settings/settings_report.h"
#include "util/result.h"

namespace quelmar {

class JsonWriter;

struct FieldDescriptor {
    std::string_view path;
    std::string_view group;       // "core", "adapter", "candidate_graph", ...
    std::string_view value_type;  // "integer", "number", "boolean", "enum", ...
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::span<const std::string_view> enum_values;
    std::optional<std::string_view> unit;  // "milliseconds", "seconds", "workers"
    bool basic = false;
};

// The 37 rows, in catalogue order.
std::span<const FieldDescriptor> settings_fields();

// The catalogue's own schema version.
inline constexpr uint32_t SETTINGS_SCHEMA_VERSION = 1;

struct SettingsCatalogue {
    uint64_t available_processors = 1;  // at least 1
    // Ordered by name: "balanced", "fast", "heavy".
    std::vector<std::pair<std::string, SettingsReport>> profiles;
    std::span<const FieldDescriptor> fields;
    uint32_t schema_version = SETTINGS_SCHEMA_VERSION;

    // Writes the "capabilities" object: "schema_version",
    // "available_processors", "profiles", "fields".
    void serialize(JsonWriter& writer) const;
};

// Resolves every profile with nothing overridden and the default runtime
// values; the first resolution failure is returned.
Result<SettingsCatalogue, SettingsError> settings_catalogue();
Result<SettingsCatalogue, SettingsError> settings_catalogue(uint64_t available_processors);

}  // namespace quelmar
