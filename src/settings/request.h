// The request model: the records the "solve-json" and "resolve-settings-json"
// requests decode into, with their defaults. Decoding checks JSON types and
// keys only (unknown keys are rejected, required keys must be present); value
// ranges are checked later by the settings resolution, the LKH options, the
// request problem writer and the command handlers.
//
// Decoding reads the compact re-serialised request text (keys in ascending byte
// order at every level), so the first bad key in that order is the one
// reported. Every message ends with " at line 1 column {c}".
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/lkh_options.h"
#include "util/json.h"
#include "util/result.h"

namespace quelmar {

// Rows of numbers stored back to back in one array: a cost matrix as the request
// gives it (rows may differ in length; the problem writer checks them).
class NumberRows {
 public:
    NumberRows() = default;
    NumberRows(std::initializer_list<std::vector<double>> rows);
    NumberRows(const std::vector<std::vector<double>>& rows);  // NOLINT: tests build from rows

    [[nodiscard]] size_t size() const { return ends_.size(); }
    [[nodiscard]] std::span<const double> operator[](size_t row) const {
        const size_t begin = row == 0 ? 0 : ends_[row - 1];
        return {values_.data() + begin, ends_[row] - begin};
    }
    // Room for this many more numbers; a hint that costs nothing until written.
    void reserve_more(size_t count) { values_.reserve(values_.size() + count); }
    void push(double v) { values_.push_back(v); }
    void end_row() { ends_.push_back(values_.size()); }

    friend bool operator==(const NumberRows&, const NumberRows&) = default;

 private:
    std::vector<double> values_;  // all rows, row-major
    std::vector<size_t> ends_;    // end of each row in values_
};

// The inline problem of a solve request, tagged by "metric".
struct ProblemRequest {
    struct Exact2d {
        std::vector<std::array<double, 2>> points;
        friend bool operator==(const Exact2d&, const Exact2d&) = default;
    };
    struct Exact3d {
        std::vector<std::array<double, 3>> points;
        friend bool operator==(const Exact3d&, const Exact3d&) = default;
    };
    struct Explicit {
        int64_t scale = 1;
        NumberRows costs;  // rows, unscaled
        friend bool operator==(const Explicit&, const Explicit&) = default;
    };

    std::variant<Exact2d, Exact3d, Explicit> value;

    friend bool operator==(const ProblemRequest&, const ProblemRequest&) = default;
};

enum class SolverMode : uint8_t { Kolvane, HybridKolvane };

// "kolvane", "hybrid_kolvane".
std::string_view solver_mode_name(SolverMode mode);

// Every leaf optional: absent or null means "not overridden".
struct KolvaneOverrides {
    std::optional<uint64_t> runs;
    std::optional<uint64_t> iterations;
    std::optional<uint64_t> no_improvement_limit;
    std::optional<uint64_t> beam_width;
    std::optional<uint64_t> beam_elite_slots;
    std::optional<uint64_t> candidates_per_state;
    std::optional<uint64_t> moves_per_candidate;
    std::optional<uint64_t> reorder_period;
    std::optional<uint64_t> scout_budget;
    std::optional<uint64_t> intensify_budget;
    std::optional<uint64_t> kick_strength;
    std::optional<double> acceptance_tolerance;
    std::optional<bool> adaptive_acceptance_enabled;
    std::optional<bool> learning_enabled;
    std::optional<uint64_t> recombination_candidate_limit;

    friend bool operator==(const KolvaneOverrides&, const KolvaneOverrides&) = default;
};

struct AdapterOverrides {
    std::optional<uint64_t> guidance_width;
    std::optional<uint64_t> generated_move_limit;
    std::optional<uint64_t> relocate_segment_limit;

    friend bool operator==(const AdapterOverrides&, const AdapterOverrides&) = default;
};

struct CandidateGraphOverrides {
    std::optional<uint64_t> narrow_width;
    std::optional<uint64_t> wide_width;
    std::optional<uint64_t> nearest_fill_width;

    friend bool operator==(const CandidateGraphOverrides&,
                           const CandidateGraphOverrides&) = default;
};

struct LkhLimitOverrides {
    std::optional<uint64_t> seed_ms;
    std::optional<uint64_t> scout_ms;
    std::optional<uint64_t> intensify_ms;
    std::optional<uint64_t> kick_ms;
    std::optional<uint64_t> final_polish_ms;

    friend bool operator==(const LkhLimitOverrides&, const LkhLimitOverrides&) = default;
};

struct LkhCooperationOverrides {
    std::optional<uint64_t> anchor_time_limit_ms;  // decoded, read by nothing
    std::optional<LkhSearchMode> seed_search_mode;
    std::optional<LkhSearchMode> intensify_search_mode;
    std::optional<uint64_t> intensify_period;
    std::optional<uint64_t> intensify_candidate_limit;
    std::optional<uint64_t> full_stagnation_period;
    LkhLimitOverrides limits;

    friend bool operator==(const LkhCooperationOverrides&,
                           const LkhCooperationOverrides&) = default;
};

struct SolverOverrides {
    KolvaneOverrides kolvane;
    AdapterOverrides adapter;
    CandidateGraphOverrides candidate_graph;
    LkhCooperationOverrides lkh_cooperation;

    friend bool operator==(const SolverOverrides&, const SolverOverrides&) = default;
};

// A worker count as given: a text (only "auto" in any ASCII case is accepted
// later) or an unsigned count.
struct WorkerSetting {
    std::variant<std::string, uint64_t> value = std::string("auto");

    static WorkerSetting keyword(std::string text) { return WorkerSetting{std::move(text)}; }
    static WorkerSetting count(uint64_t n) { return WorkerSetting{n}; }
    bool is_keyword() const { return value.index() == 0; }

    friend bool operator==(const WorkerSetting&, const WorkerSetting&) = default;
};

struct WorkerSettings {
    WorkerSetting run;
    WorkerSetting batch;
    WorkerSetting lkh;

    friend bool operator==(const WorkerSettings&, const WorkerSettings&) = default;
};

struct RuntimeSettings {
    uint64_t seed = 1;
    std::optional<uint64_t> seed_count;  // not given: 1 for fast, 7 otherwise
    std::optional<double> max_seconds;   // not given: no time limit
    WorkerSettings workers;              // all "auto"

    // seed 1, nothing else given, every worker count "auto".
    static RuntimeSettings defaults() { return RuntimeSettings{}; }

    friend bool operator==(const RuntimeSettings&, const RuntimeSettings&) = default;
};

// "DELAUNAY": the candidate-set type of a request that names none.
std::string default_candidate_set_type();

struct SolveRequest {
    uint32_t schema_version = 0;
    std::string job_id;
    ProblemRequest problem;
    SolverMode solver_mode = SolverMode::Kolvane;
    std::string candidate_set_type = default_candidate_set_type();
    LkhRequestSettings lkh;
    std::string profile;
    SolverOverrides overrides;
    RuntimeSettings runtime;

    // Decodes the compact, key-sorted request text; the error's message() is the
    // decoder's text with its position suffix.
    static Result<SolveRequest, JsonError> deserialize(std::string_view compact_text);
};

struct SettingsResolveRequest {
    uint32_t schema_version = 0;
    std::string profile;
    SolverOverrides overrides;
    RuntimeSettings runtime;

    static Result<SettingsResolveRequest, JsonError> deserialize(std::string_view compact_text);
};

}  // namespace quelmar
