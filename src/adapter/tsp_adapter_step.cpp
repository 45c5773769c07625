// TspAdapter::lkh_search_step over the real LKH backend.
#include "adapter/lkh_step.h"
#include "adapter/problem_context.h"
#include "lkh_bridge/lkh_backend.h"
#include "util/fatal.h"

namespace quelmar {

kolvane::LocalSearchOutcome ProblemContext::lkh_search_step(
    const Tour& tour, const kolvane::LocalSearchRequest& request) const {
    // The check must come before the call below, because that call dereferences backend and a
    // context without one would hand it a null pointer.
    if (!backend) fatal("local-search step on a problem context without an LKH backend");
    // The search itself runs in run_lkh_search_step, which receives both this context and its
    // backend.
    return run_lkh_search_step(*this, *backend, tour, request);
}

}  // namespace quelmar
