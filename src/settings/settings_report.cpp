/*
 * Builds the effective settings report from the settings table and writes it as JSON.
 * from_settings copies the resolved value of each listed row into `values` in table order. value
 * and serialize walk the same listed rows with the same counter, so index n always names the same
 * row. serialize nests values by path: report_path gives each row's object prefix, and
 * move_to_object closes and opens objects as that prefix changes between consecutive rows.
 */
#include "settings/settings_report.h"

#include <type_traits>

#include "util/fatal.h"
#include "util/json.h"

namespace quelmar {
namespace {

// The report's objects: a row's path without "overrides." and its key.
std::string_view report_path(const SettingRecord& r) {
    constexpr std::string_view kOverrides = "overrides.";
    std::string_view path = r.path;
    if (path.starts_with(kOverrides)) path.remove_prefix(kOverrides.size());
    // A path with no dot gives "" (npos plus one is zero), the top level; "overrides.a.b.c" gives
    // "a.b.".
    return path.substr(0, path.rfind('.') + 1);
}

void write_value(JsonWriter& w, std::string_view key, const SettingValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A value that was not given is written as JSON null under its key.
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.key(key).null();
            } else if constexpr (std::is_same_v<T, LkhSearchMode>) {
                write_search_mode_entry(w, key, v);
            } else {
                w.field(key, v);
            }
        },
        value);
}

// Closes the objects of `open` that `next` does not share and opens the ones
// it adds ("kolvane." to "adapter.", "lkh_cooperation." to
// "lkh_cooperation.limits.").
void move_to_object(JsonWriter& w, std::string_view& open, std::string_view next) {
    // `open` is empty or ends in '.'; each pass drops its last segment by searching from size-2,
    // past the trailing dot: "a.b." becomes "a.", and "a." becomes "".
    while (!next.starts_with(open)) {
        w.end_object();
        open = open.substr(0, open.rfind('.', open.size() - 2) + 1);
    }
    // Each missing segment is then opened as a keyed object: from "" to "a.b." opens "a", then
    // "b".
    while (open.size() < next.size()) {
        const size_t end = next.find('.', open.size());
        w.key(next.substr(open.size(), end - open.size())).begin_object();
        open = next.substr(0, end + 1);
    }
}

}  // namespace

SettingsReport SettingsReport::from_settings(const EffectiveSettings& s) {
    SettingsReport r;
    r.profile = std::string(profile_name(s.profile));
    size_t n = 0;
    for (const SettingRecord& record : kSettingRecords) {
        // n counts listed rows only, the same count value and serialize use to index `values`.
        if (record.listed()) r.values[n++] = record.access.resolved(s);
    }
    return r;
}

const SettingValue& SettingsReport::value(std::string_view path) const {
    size_t n = 0;
    for (const SettingRecord& record : kSettingRecords) {
        if (!record.listed()) continue;
        if (record.path == path) return values[n];
        ++n;
    }
    fatal("settings report has no value " + std::string(path));
}

void SettingsReport::serialize(JsonWriter& w) const {
    w.begin_object();
    w.field("profile", profile);
    std::string_view open;
    size_t n = 0;
    for (const SettingRecord& record : kSettingRecords) {
        if (!record.listed()) continue;
        move_to_object(w, open, report_path(record));
        write_value(w, record.key(), values[n++]);
    }
    // The empty target closes every nested object still open before the top-level one ends.
    move_to_object(w, open, "");
    w.end_object();
}

std::string settings_report_json(const SettingsReport& report) {
    JsonWriter w;
    report.serialize(w);
    auto text = std::move(w).finish();
    // The report holds only numbers and fixed ASCII names.
    if (!text.has_value()) fatal("settings report did not serialise: " + text.error());
    return std::move(text).value();
}

}  // namespace quelmar
