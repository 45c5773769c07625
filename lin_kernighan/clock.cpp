#include "lin_kernighan/clock.h"

#include <chrono>

namespace lk {
namespace {

// Taken during static initialisation, i.e. at process start for all practical purposes.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

double ProcessClock::seconds() const {
    auto elapsed = std::chrono::steady_clock::now() - kProcessStart;
    return std::chrono::duration<double>(elapsed).count();
}

const Clock& process_clock() {
    static const ProcessClock clock;
    return clock;
}

}  // namespace lk
