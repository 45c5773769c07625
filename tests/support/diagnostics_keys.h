// The keys of a solve's "diagnostics" object, written out once as the
// document shows them, and a reader of the keys of one object of a document
// text in the order they stand (a parsed JsonValue keeps them sorted).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::testing {

inline const std::vector<std::string> kDiagnosticsKeys = {
    "solver_mode",
    "stats_runs",
    "stats_iterations",
    "stats_stopped_early_runs",
    "stats_wall_time_budget_hits",
    "stats_candidate_states",
    "stats_local_search_calls",
    "stats_scout_evaluations",
    "stats_intensify_evaluations",
    "stats_final_polish_evaluations",
    "stats_accepted_moves",
    "stats_global_best_updates",
    "stats_parallel_candidate_batches",
    "stats_parallel_candidate_jobs",
    "timing_candidate_construction_seconds",
    "timing_scout_local_search_seconds",
    "timing_intensify_local_search_seconds",
    "timing_final_polish_seconds",
    "timing_parallel_overhead_seconds",
    "lower_bound_floor",
    "lower_bound_gap",
    "local_search_backend",
    "lkh_parallel_workers",
    "lkh_internal_precision",
    "lkh_parallel_requests",
    "lkh_max_parallel_requests",
    "lkh_seed_calls",
    "lkh_hybrid_seed_runs",
    "lkh_hybrid_seed_time_limit_ms",
    "lkh_anchor_cost",
    "lkh_search_calls",
    "lkh_2opt_calls",
    "lkh_3opt_calls",
    "lkh_full_calls",
    "lkh_skipped_requests",
    "lkh_bridge_failures",
    "lkh_bridge_last_error",
    "lkh_seed_candidate_type",
    "lkh_seed_race_alpha_max_dimension",
    "lkh_seed_race_attempts",
    "candidate_variant",
};

// The keys of the object whose value follows `"name":` in the compact
// document `text`, in document order, without the keys of nested objects.
// Empty when the name is not found. Keys are taken as written (no escapes).
inline std::vector<std::string> object_keys_in_order(std::string_view text, std::string_view name) {
    std::vector<std::string> keys;
    const size_t at = text.find("\"" + std::string(name) + "\":{");
    if (at == std::string_view::npos) return keys;
    int depth = 0;
    bool in_string = false;
    size_t string_start = 0;
    std::string_view last_string;
    for (size_t i = at + name.size() + 3; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
                last_string = text.substr(string_start, i - string_start);
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            string_start = i + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (c == ':' && depth == 1) {
            keys.emplace_back(last_string);
        }
    }
    return keys;
}

}  // namespace quelmar::testing
