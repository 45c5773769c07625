// Every test of this program runs with a TMPDIR of its own that must be empty
// at its end: the workers and LKH directories it starts and makes leave
// nothing, and a test that leaks is the one that fails.
#include <gtest/gtest.h>

#include "support/private_tmpdir.h"
#include "util/process_edges.h"

namespace quelmar {
namespace {

// Appended before main runs; gtest owns the listener. The process has the
// edges the program sets for itself: a write to a worker that has died fails
// with EPIPE instead of ending the tests.
[[maybe_unused]] const bool kEveryTestInAPrivateTmpdir = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateTmpdirEachTest);
    return set_process_edges().has_value();
}();

}  // namespace
}  // namespace quelmar
