/*
 * Builds the settings catalogue and writes it as JSON. The field rows are a compile-time table
 * taken from the setting records marked listed. The profile reports come from resolving each of
 * the three profiles with empty overrides and default runtime values. settings_catalogue resolves
 * all profiles before it attaches the rows, and the first failed resolution is returned in place
 * of a catalogue. The processor count is raised to at least 1 before resolution, so the reported
 * count is the one the profiles were resolved with.
 */
#include "settings/catalogue.h"

#include <algorithm>

#include "settings/setting_table.h"
#include "util/json.h"

namespace quelmar {
namespace {

// The catalogue rows, in table order.
constexpr std::array<FieldDescriptor, kListedSettings> kSettingsFields = [] {
    // Rows start default-built and are filled in record order; n counts only the listed records.
    std::array<FieldDescriptor, kListedSettings> rows{};
    size_t n = 0;
    for (const SettingRecord& r : kSettingRecords) {
        if (!r.listed()) continue;
        // The shown bounds go into the row, not the rule's checked bounds, and the record's words
        // become enum_values.
        rows[n++] = {r.path,          r.group, r.value_type, r.shown.minimum,
                     r.shown.maximum, r.words, r.unit,       r.basic};
    }
    return rows;
}();

// Pins the row count; listing another setting in the table means changing this count and
// kListedSettings together.
static_assert(kSettingsFields.size() == 37);

}  // namespace

// The span points at the static constexpr table, so a catalogue holding it never dangles.
std::span<const FieldDescriptor> settings_fields() { return kSettingsFields; }

// Keys come out in a fixed order, and each field row always has all eight keys, with enum_values
// an empty array when the row has no words.
void SettingsCatalogue::serialize(JsonWriter& w) const {
    w.begin_object();
    w.field("schema_version", schema_version);
    w.field("available_processors", available_processors);
    w.key("profiles").begin_object();
    // profiles is a vector, so the JSON keys follow its order, which settings_catalogue sorts by
    // name.
    for (const auto& [name, report] : profiles) {
        w.key(name);
        report.serialize(w);
    }
    w.end_object();
    w.key("fields").begin_array();
    for (const FieldDescriptor& f : fields) {
        w.begin_object();
        w.field("path", f.path);
        w.field("group", f.group);
        w.field("value_type", f.value_type);
        w.field("minimum", f.minimum);
        w.field("maximum", f.maximum);
        w.key("enum_values").begin_array();
        for (std::string_view word : f.enum_values) w.value(word);
        w.end_array();
        w.field("unit", f.unit);
        w.field("basic", f.basic);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

Result<SettingsCatalogue, SettingsError> settings_catalogue() {
    return settings_catalogue(settings_available_processors());
}

Result<SettingsCatalogue, SettingsError> settings_catalogue(uint64_t available_processors) {
    SettingsCatalogue catalogue;
    // A count of 0 is taken as 1 here, the same way resolve_settings clamps it.
    catalogue.available_processors = available_processors == 0 ? 1 : available_processors;
    std::vector<std::pair<std::string, SettingsReport>> reports;
    for (Profile profile : {Profile::Fast, Profile::Balanced, Profile::Heavy}) {
        // TRY_ASSIGN returns the first profile's resolution error and skips the rest.
        TRY_ASSIGN(const EffectiveSettings settings,
                   resolve_settings(profile, SolverOverrides{}, RuntimeSettings::defaults(),
                                    catalogue.available_processors));
        reports.emplace_back(std::string(profile_name(profile)),
                             SettingsReport::from_settings(settings));
    }
    // Ordered by name.
    std::sort(reports.begin(), reports.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    catalogue.profiles = std::move(reports);
    catalogue.fields = settings_fields();
    return catalogue;
}

}  // namespace quelmar
