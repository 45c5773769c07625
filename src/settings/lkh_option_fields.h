// The LKH option fields, written once: each LkhOptions member with the word
// that names it on the worker command line and its key in LKH's parameter
// file. The worker's arguments, the worker's option parsing and bridge.par are
// all read from this table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "settings/lkh_options.h"

namespace quelmar {

// A field's member. Its type is the field's kind: the candidate-set type, an
// integer, an optional integer ("none" on the command line, no line in the
// parameter file when absent) or a yes/no flag.
using LkhOptionMember = std::variant<CandidateSetType LkhOptions::*, uint64_t LkhOptions::*,
                                     std::optional<uint64_t> LkhOptions::*, bool LkhOptions::*>;

struct LkhOptionField {
    LkhOptionMember member;
    std::string_view worker_option;  // "--move-type"
    std::string_view lkh_key;        // "MOVE_TYPE"
};

// In the worker command-line order.
inline constexpr auto kLkhOptionFields = std::to_array<LkhOptionField>({
    {&LkhOptions::candidate_set_type, "--candidate-set-type", "CANDIDATE_SET_TYPE"},
    {&LkhOptions::move_type, "--move-type", "MOVE_TYPE"},
    {&LkhOptions::patching_c, "--patching-c", "PATCHING_C"},
    {&LkhOptions::patching_a, "--patching-a", "PATCHING_A"},
    {&LkhOptions::runs, "--runs", "RUNS"},
    {&LkhOptions::max_candidates, "--max-candidates", "MAX_CANDIDATES"},
    {&LkhOptions::max_trials, "--max-trials", "MAX_TRIALS"},
    {&LkhOptions::initial_period, "--initial-period", "INITIAL_PERIOD"},
    {&LkhOptions::popmusic_solutions, "--popmusic-solutions", "POPMUSIC_SOLUTIONS"},
    {&LkhOptions::max_breadth, "--max-breadth", "MAX_BREADTH"},
    {&LkhOptions::gain23, "--gain23", "GAIN23"},
    {&LkhOptions::restricted_search, "--restricted-search", "RESTRICTED_SEARCH"},
    {&LkhOptions::precision, "--precision", "PRECISION"},
    {&LkhOptions::seed, "--seed", "SEED"},
});

// The table's entry for `member`; nullptr for none.
constexpr const LkhOptionField* find_lkh_option_field(const LkhOptionMember& member) {
    for (const LkhOptionField& field : kLkhOptionFields) {
        if (field.member == member) return &field;
    }
    return nullptr;
}

// Calls `visit` with the field's member of `options` (a const reference when
// options is const) and returns what it returns.
template <class Options, class Visit>
constexpr decltype(auto) visit_lkh_option(const LkhOptionField& field, Options& options,
                                          Visit&& visit) {
    return std::visit([&](auto member) -> decltype(auto) { return visit(options.*member); },
                      field.member);
}

}  // namespace quelmar
