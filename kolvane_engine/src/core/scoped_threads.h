// Scoped threads for the engine: run threads and candidate-batch threads.
// Each thread gets the program's thread stack (kThreadStackBytes), the threads are
// joined in start order before the call returns, and a body that ends
// abnormally (an escaping exception such as bad_alloc) ends the process with the
// caller's fixed message. The engine takes no lock: every thread owns its slot of
// the results and the caller reads them only after the joins.
#pragma once

#include <cstddef>
#include <string_view>

namespace kolvane {

namespace detail {
// Starts `count` threads running fn(context, k) for k = 0..count-1 and joins them
// in start order. Failing to start a thread ends the process.
void run_scoped_threads_raw(std::size_t count, void (*fn)(void*, std::size_t), void* context,
                            std::string_view panic_message);
}  // namespace detail

// Runs body(k) for k = 0..count-1, one thread each, and returns after all joins.
// body must be callable concurrently for distinct k.
template <class Body>
void run_scoped_threads(std::size_t count, std::string_view panic_message, Body& body) {
    detail::run_scoped_threads_raw(
        count, [](void* ctx, std::size_t k) { (*static_cast<Body*>(ctx))(k); }, &body,
        panic_message);
}

}  // namespace kolvane
