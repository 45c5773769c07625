// A broken internal invariant, or threads or processes that cannot be had: one
// line on standard error, the clean-up of registered files and children
// (abort_cleanup), then abort, in every build type.
#pragma once

#include <string_view>

namespace quelmar {

[[noreturn]] void fatal(std::string_view message);

}  // namespace quelmar

#define QUELMAR_ASSERT(cond)                                                       \
    do {                                                                           \
        if (!(cond)) ::quelmar::fatal("invariant broken: " #cond " at " __FILE__); \
    } while (false)
