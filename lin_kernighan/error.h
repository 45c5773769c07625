// The one failure type of the Lin-Kernighan library. Everything inside the
// library reports a failure by throwing lk::Error; its message is the text the
// shim hands back to its caller. Only the shim catches it: no exception leaves
// the shim's entry points.
#pragma once

#include <stdexcept>
#include <string>

namespace lk {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace lk
