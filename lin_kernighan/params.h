// Parameters of one Lin-Kernighan instance, read from a parameter file of
// "KEY = value" lines (bridge.par). Keys are matched without regard to ASCII
// case; the value is the rest of the line after the first "=", trimmed, so
// paths may contain blanks. The reader is strict: an unknown key, a missing
// "=", or a malformed or out-of-range value throws lk::Error naming the line.
// Absent keys keep the defaults below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "candidate_graph/candidate_set_type.h"

namespace lk {

// The program's one candidate-set type, with its upper-case names as the
// parameter file writes them ("DELAUNAY PURE").
using quelmar::candidate_set_type_name;
using quelmar::CandidateSetType;

enum class RecombinationType { Ipt, Gpx2, Clarist };

struct Parameters {
    std::string problem_file;
    CandidateSetType candidate_set_type = CandidateSetType::Alpha;
    int move_type = 5;   // 2..5; larger values run as 5
    int patching_c = 1;  // non-sequential patching bounds (full mode)
    int patching_a = 1;
    int max_candidates = 5;                 // per node (DELAUNAY PURE keeps all)
    std::optional<int64_t> max_trials;      // absent: n
    std::optional<int64_t> initial_period;  // ascent's first period; absent: max(n/2, 100)
    int popmusic_solutions = 50;            // tours whose union makes POPMUSIC candidates
    std::optional<int64_t> max_breadth;     // alternatives per search level; absent: unlimited
    bool gain23 = true;
    bool restricted_search = true;  // the first removed edge is never a spanning-tree edge
    bool backtracking = false;
    std::optional<int64_t> max_swaps;  // absent: n
    int64_t precision = 100;           // cost multiplier of pi and alpha units
    int64_t runs = 1;
    uint64_t seed = 1;
    int trace_level = 0;  // read and ignored: the library never prints
    RecombinationType recombination = RecombinationType::Ipt;
};

// Parses parameter-file text; `origin` names the file in messages.
Parameters parse_parameters(std::string_view text, std::string_view origin = "parameter file");
// Reads and parses the file at `path`; an unreadable file throws lk::Error.
Parameters read_parameter_file(const std::string& path);
// The same for `name` in the open directory `dir_fd`: a regular file of ours,
// no link followed. `shown` names it in messages.
Parameters read_parameter_file_at(int dir_fd, const std::string& name, const std::string& shown);

}  // namespace lk
