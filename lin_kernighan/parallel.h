// Independent work items shared out over a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace lk {

// Calls body(index, slot) for every index in [0, count) on up to `threads`
// threads, each taking the next index not yet taken; slot 0 is the calling
// thread, slots 1.. the helpers. A helper that cannot be started leaves its
// share to the others. Returns when every index is done, rethrowing the
// failure of the smallest failing index: the one a loop in index order meets
// first. A failure never escapes a helper (that would end the process).
template <class Body>
void for_each_index(size_t count, int threads, Body&& body) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<size_t> next{0};
    const auto work = [&](int slot) {
        for (size_t i = next++; i < count; i = next++) {
            try {
                body(i, slot);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    const int64_t helpers =
        count == 0 ? 0 : std::clamp<int64_t>(threads, 1, static_cast<int64_t>(count)) - 1;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(helpers));
    for (int slot = 1; slot <= helpers; ++slot) {
        try {
            pool.emplace_back(work, slot);
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace lk
