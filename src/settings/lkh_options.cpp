/*
 * Reads candidate-set type names and builds the LkhOptions record from a decoded "lkh" request
 * block. build_lkh_options range-checks every value in a fixed order and returns the first
 * failure. Only after all checks pass does it fill the record. Values the request does not carry
 * are set to fixed ones.
 */
#include "settings/lkh_options.h"

#include <string>

#include "util/json.h"
#include "util/text.h"

namespace quelmar {

std::optional<CandidateSetType> parse_candidate_set_type(std::string_view text) {
    const std::string folded = to_ascii_lower(trim(text));
    if (folded == "alpha") return CandidateSetType::Alpha;
    if (folded == "delaunay") return CandidateSetType::Delaunay;
    // The spaced form "delaunay pure" is also accepted; any other separator gives nullopt.
    if (folded == "delaunay-pure" || folded == "delaunay pure") {
        return CandidateSetType::DelaunayPure;
    }
    if (folded == "popmusic") return CandidateSetType::Popmusic;
    if (folded == "quadrant") return CandidateSetType::Quadrant;
    return std::nullopt;
}

void write_search_mode_entry(JsonWriter& writer, std::string_view key, LkhSearchMode mode) {
    // Only the mode's name is written, not its wire code.
    writer.field(key, search_mode_name(mode));
}

Result<LkhOptions, SettingsError> build_lkh_options(const LkhRequestSettings& request,
                                                    CandidateSetType candidate_set_type,
                                                    uint64_t seed) {
    struct Check {
        std::string_view key;
        uint64_t value;
        uint64_t min;
        uint64_t max;
    };
    // max_trials is checked before max_candidates, unlike the field order.
    const Check checks[] = {
        {"move_type", request.move_type, 3, 5},
        {"patching_c", request.patching_c, 0, 5},
        {"patching_a", request.patching_a, 0, 5},
        {"runs", request.runs, 1, 20},
        {"max_trials", request.max_trials, 1, 1000000},
        {"max_candidates", request.max_candidates, 1, 100},
        {"initial_period", request.initial_period, 1, 1000000},
        {"popmusic_solutions", request.popmusic_solutions, 1, 100},
    };
    for (const Check& c : checks) {
        // Bounds are inclusive: a move_type of 2 fails with field "lkh.move_type" and "must be
        // between 3 and 5", and the message leaves out the value.
        if (c.value < c.min || c.value > c.max) {
            return make_unexpected(SettingsError{
                "lkh." + std::string(c.key),
                "must be between " + std::to_string(c.min) + " and " + std::to_string(c.max)});
        }
    }
    // The record is built only after every check has passed, so a failure leaves no partial
    // options.
    LkhOptions options;
    options.candidate_set_type = candidate_set_type;
    options.move_type = request.move_type;
    options.patching_c = request.patching_c;
    options.patching_a = request.patching_a;
    options.runs = request.runs;
    options.max_candidates = request.max_candidates;
    // A plain count goes into the optional, so max_trials and initial_period are always present in
    // the result.
    options.max_trials = request.max_trials;
    options.initial_period = request.initial_period;
    options.popmusic_solutions = request.popmusic_solutions;
    // Reset explicitly, so max_breadth and precision are absent whatever the member defaults are.
    options.max_breadth.reset();
    options.gain23 = true;
    options.restricted_search = true;
    options.precision.reset();
    // The seed is passed through unchecked, and 0 is kept as 0.
    options.seed = seed;
    return options;
}

}  // namespace quelmar
