// Reads the problem file a parameter file names into an lk::Problem through the
// program's own TSPLIB reader, so the library's costs are the program's costs.
#pragma once

#include <cstdint>
#include <string>

#include "lin_kernighan/problem.h"

namespace lkh_shim {

struct LoadedProblem {
    lk::Problem problem;
    uint64_t fingerprint = 0;  // problem.fingerprint()
};

// Throws lk::Error with the reader's display text on any failure.
LoadedProblem load_problem(const std::string& path);
// The same for `name` in the open directory `dir_fd` (a regular file of ours,
// no link followed); `shown` names it in messages.
LoadedProblem load_problem_at(int dir_fd, const std::string& name, const std::string& shown);
// The same for a problem read already. Throws lk::Error as lk::Problem does.
LoadedProblem loaded_problem(const quelmar::Metric& metric);

}  // namespace lkh_shim
