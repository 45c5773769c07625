// Helpers shared by the run tests over the toy adapter.
#pragma once

#include <algorithm>
#include <tuple>
#include <vector>

#include "engine/support/toy_adapter.h"

namespace kolvane::testing {

// The local-search requests the adapter saw, sorted: thread timing changes only
// the order in which they arrive.
inline std::vector<LocalSearchRequest> sorted_requests(const ToyAdapter& adapter) {
    std::vector<LocalSearchRequest> out;
    for (const ToyCall& call : adapter.calls()) {
        if (call.hook == ToyHook::LocalSearch) out.push_back(call.request);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.key, a.iteration, a.kind, a.candidate_index, a.random) <
               std::tie(b.key, b.iteration, b.kind, b.candidate_index, b.random);
    });
    return out;
}

inline std::size_t step_calls(const ToyAdapter& adapter) {
    return adapter.count_calls(ToyHook::LocalSearch);
}

inline ToyOptions never_improving() {
    ToyOptions o;
    o.never_improve = true;
    return o;
}

}  // namespace kolvane::testing
