#include "settings/setting_table.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "settings/catalogue.h"
#include "settings/effective_settings.h"
#include "settings/request.h"

namespace quelmar {
namespace {

constexpr uint64_t kProcessors = 8;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Values that keep every rule between two settings satisfied whatever single
// value a case then sets: the widest candidate graph, the longest search, the
// widest beam.
const std::map<std::string, std::string> kRoomyBase = {
    {"overrides.candidate_graph.narrow_width", "1"},
    {"overrides.candidate_graph.wide_width", "512"},
    {"overrides.candidate_graph.nearest_fill_width", "0"},
    {"overrides.kolvane.iterations", "200000"},
    {"overrides.kolvane.no_improvement_limit", "1"},
    {"overrides.kolvane.beam_width", "64"},
    {"overrides.kolvane.beam_elite_slots", "0"},
};

// The shortest text that reads back as v.
std::string number_text(double v) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// The request object holding every path's value (JSON text), nested by path.
std::string request_text(const std::map<std::string, std::string>& values) {
    std::string text = R"({"schema_version":1,"profile":"balanced")";
    auto member = [&](const std::string& key) {
        if (text.back() != '{') text += ',';
        text += '"' + key + "\":";
    };
    std::string open;  // path of the innermost open object, with its dot
    for (const auto& [path, value] : values) {
        const std::string object = path.substr(0, path.rfind('.') + 1);
        while (!object.starts_with(open)) {
            text += '}';
            open.erase(open.rfind('.', open.size() - 2) + 1);
        }
        while (open.size() < object.size()) {
            const size_t end = object.find('.', open.size());
            member(object.substr(open.size(), end - open.size()));
            text += '{';
            open = object.substr(0, end + 1);
        }
        member(path.substr(object.size()));
        text += value;
    }
    for (char c : open) {
        if (c == '.') text += '}';
    }
    return text + '}';
}

// Resolves the balanced profile with the roomy base and these values.
Result<EffectiveSettings, SettingsError> resolve_with(
    const std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> all = kRoomyBase;
    for (const auto& [path, value] : values) all[path] = value;
    auto request = SettingsResolveRequest::deserialize(request_text(all));
    EXPECT_TRUE(request.has_value()) << request_text(all);
    if (!request.has_value()) return make_unexpected(SettingsError{"", "undecodable"});
    return resolve_settings(Profile::Balanced, request->overrides, request->runtime, kProcessors);
}

struct Step {
    std::string value;                             // JSON text
    std::optional<SettingsError> error;            // none: accepted
    std::map<std::string, std::string> also = {};  // other values the step needs
};

std::string range_text(uint64_t min, uint64_t max, uint64_t got) {
    return "must be between " + std::to_string(min) + " and " + std::to_string(max) + ", got " +
           std::to_string(got);
}

uint64_t enforced_max(std::string_view path) { return find_setting(path)->rule.max; }

// Each bound of the record's enforced rule, and one step past it where one
// exists, with what the resolution answers.
std::vector<Step> steps_of(const SettingRecord& r) {
    const std::string path(r.path);
    const SettingRule& rule = r.rule;
    auto fails = [&](std::string message) {
        return std::optional<SettingsError>(SettingsError{path, std::move(message)});
    };
    std::vector<Step> steps;
    switch (rule.check) {
        case SettingCheck::None:
            break;
        case SettingCheck::Range:
        case SettingCheck::RangeToSetting: {
            // The roomy base sets the bounding setting to its own maximum.
            const uint64_t max =
                rule.check == SettingCheck::Range ? rule.max : enforced_max(rule.bound);
            steps.push_back({std::to_string(rule.min), std::nullopt});
            steps.push_back({std::to_string(max), std::nullopt});
            if (rule.min > 0) {
                steps.push_back(
                    {std::to_string(rule.min - 1), fails(range_text(rule.min, max, rule.min - 1))});
            }
            if (max < kMaxU64) {
                steps.push_back(
                    {std::to_string(max + 1), fails(range_text(rule.min, max, max + 1))});
            }
            break;
        }
        case SettingCheck::BelowSetting: {
            const SettingRecord& bound = *find_setting(rule.bound);
            const uint64_t limit = enforced_max(rule.bound);
            steps.push_back({"0", std::nullopt});
            steps.push_back({std::to_string(limit - 1), std::nullopt});
            steps.push_back(
                {std::to_string(limit), fails("must be smaller than " + std::string(bound.key()))});
            break;
        }
        case SettingCheck::FiniteRange: {
            const auto message = fails("must be a finite number between 0.0 and 0.5");
            const double inf = std::numeric_limits<double>::infinity();
            steps.push_back({number_text(rule.low), std::nullopt});
            steps.push_back({number_text(rule.high), std::nullopt});
            steps.push_back({number_text(std::nextafter(rule.low, -inf)), message});
            steps.push_back({number_text(std::nextafter(rule.high, inf)), message});
            break;
        }
        case SettingCheck::FinitePositive: {
            const auto message = fails("must be a finite number in (0, 86400]");
            const double inf = std::numeric_limits<double>::infinity();
            steps.push_back({number_text(std::numeric_limits<double>::denorm_min()), std::nullopt});
            steps.push_back({number_text(rule.high), std::nullopt});
            steps.push_back({"0", message});
            steps.push_back({number_text(std::nextafter(rule.high, inf)), message});
            break;
        }
        case SettingCheck::WorkerCount: {
            // The upper bound is the processor count; run and batch fail on
            // their product.
            const std::string over = std::to_string(kProcessors);
            steps.push_back({std::to_string(rule.min), std::nullopt});
            // A batch count at the processor count needs a single run worker.
            if (r.key() == "batch") {
                steps.push_back({over, std::nullopt, {{"runtime.workers.run", "1"}}});
            } else {
                steps.push_back({over, std::nullopt});
            }
            if (rule.min > 0) {
                steps.push_back(
                    {std::to_string(rule.min - 1), fails("must be positive or 'auto'")});
            }
            const bool lkh = r.key() == "lkh";
            steps.push_back({std::to_string(kProcessors + 1),
                             SettingsError{lkh ? path : "runtime.workers",
                                           lkh ? "must not exceed 8 available processors"
                                               : "run_workers * batch_workers must not exceed 8 "
                                                 "available processors"}});
            break;
        }
    }
    return steps;
}

TEST(SettingTable, EveryBoundPassesAndOneStepPastFailsWithItsMessage) {
    size_t walked = 0;
    for (const SettingRecord& r : kSettingRecords) {
        for (const Step& step : steps_of(r)) {
            SCOPED_TRACE(std::string(r.path) + " = " + step.value);
            std::map<std::string, std::string> values = step.also;
            values[std::string(r.path)] = step.value;
            const auto resolved = resolve_with(values);
            if (step.error.has_value()) {
                ASSERT_FALSE(resolved.has_value());
                EXPECT_EQ(resolved.error(), *step.error);
            } else {
                ASSERT_TRUE(resolved.has_value())
                    << resolved.error().field << ": " << resolved.error().message;
            }
            ++walked;
        }
    }
    EXPECT_GT(walked, 100u);
}

TEST(SettingTable, CatalogueShowsTheEnforcedRangesButWhereTheyAreDocumentedToDiffer) {
    const std::span<const FieldDescriptor> fields = settings_fields();
    size_t row = 0;
    for (const SettingRecord& r : kSettingRecords) {
        SCOPED_TRACE(r.path);
        if (!r.listed()) {
            EXPECT_EQ(r.path, "overrides.lkh_cooperation.anchor_time_limit_ms");
            continue;
        }
        ASSERT_LT(row, fields.size());
        const FieldDescriptor& f = fields[row++];
        EXPECT_EQ(f.path, r.path);
        const SettingRule& rule = r.rule;
        std::optional<double> min;
        std::optional<double> max;
        switch (rule.check) {
            case SettingCheck::None:
                break;
            case SettingCheck::Range:
                min = static_cast<double>(rule.min);
                max = static_cast<double>(rule.max);
                break;
            case SettingCheck::RangeToSetting:
                // Bounded by the resolved iterations: the row shows their maximum.
                EXPECT_EQ(r.path, "overrides.kolvane.no_improvement_limit");
                min = static_cast<double>(rule.min);
                max = static_cast<double>(enforced_max(rule.bound));
                break;
            case SettingCheck::BelowSetting:
                // Below the resolved beam width: the row shows its maximum less one.
                EXPECT_EQ(r.path, "overrides.kolvane.beam_elite_slots");
                min = 0.0;
                max = static_cast<double>(enforced_max(rule.bound) - 1);
                break;
            case SettingCheck::FiniteRange:
                min = rule.low;
                max = rule.high;
                break;
            case SettingCheck::FinitePositive:
                // Any value above zero passes; the row shows the smallest
                // positive normal float.
                EXPECT_EQ(r.path, "runtime.max_seconds");
                min = std::numeric_limits<double>::min();
                max = rule.high;
                break;
            case SettingCheck::WorkerCount:
                // At most the processors, which the row cannot know.
                min = static_cast<double>(rule.min);
                break;
        }
        EXPECT_EQ(f.minimum, min);
        EXPECT_EQ(f.maximum, max);
    }
    EXPECT_EQ(row, fields.size());
    // The seed takes every 64-bit value; the row shows 2^64 - 1 rounded to a
    // float, which is 2^64.
    const SettingRecord& seed = setting("runtime.seed");
    EXPECT_EQ(seed.rule.max, kMaxU64);
    EXPECT_EQ(*seed.shown.maximum, 18446744073709551616.0);
}

}  // namespace
}  // namespace quelmar
