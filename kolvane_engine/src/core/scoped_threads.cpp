/*
 * Runs `count` POSIX threads, each with the engine's stack size, that call one plain function
 * pointer on a shared context with their own index, then joins them in start order. A failed
 * attribute setup, start or join ends the process through quelmar::fatal. So does any exception
 * that escapes a body.
 */
#include "core/scoped_threads.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/fatal.h"
#include "util/process_edges.h"

namespace kolvane::detail {
namespace {

struct ThreadSlot {
    void (*fn)(void*, std::size_t);
    void* context;
    std::size_t index;
    std::string_view panic_message;
};

// Each thread gets its own slot, so the threads share nothing here beyond `context`.
void* thread_main(void* arg) {
    auto* slot = static_cast<ThreadSlot*>(arg);
    try {
        slot->fn(slot->context, slot->index);
    } catch (...) {
        quelmar::fatal(slot->panic_message);
    }
    return nullptr;
}

}  // namespace

void run_scoped_threads_raw(std::size_t count, void (*fn)(void*, std::size_t), void* context,
                            std::string_view panic_message) {
    // Both vectors are sized before any thread starts and never resized, so each &slots[k] given
    // to pthread_create stays valid until the joins finish.
    std::vector<ThreadSlot> slots(count);
    std::vector<pthread_t> threads(count);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) quelmar::fatal("cannot initialise thread attributes");
    if (pthread_attr_setstacksize(&attr, quelmar::kThreadStackBytes) != 0) {
        quelmar::fatal("cannot set the engine thread stack size");
    }
    for (std::size_t k = 0; k < count; ++k) {
        slots[k] = ThreadSlot{fn, context, k, panic_message};
        int rc = pthread_create(&threads[k], &attr, thread_main, &slots[k]);
        if (rc != 0) {
            quelmar::fatal(std::string("cannot start an engine thread: ") + std::strerror(rc));
        }
    }
    pthread_attr_destroy(&attr);
    for (std::size_t k = 0; k < count; ++k) {
        if (pthread_join(threads[k], nullptr) != 0) quelmar::fatal(panic_message);
    }
}

}  // namespace kolvane::detail
