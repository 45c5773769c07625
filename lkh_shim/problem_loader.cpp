#include "lkh_shim/problem_loader.h"

#include "lin_kernighan/error.h"

namespace lkh_shim {

lk::Problem load_problem(const std::string& path) {
    throw lk::Error("cannot read problem file " + path + ": TSPLIB reader not available yet");
}

}  // namespace lkh_shim
