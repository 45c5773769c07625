// Every test of this program runs with a TMPDIR of its own that must be empty
// at its end: the workers and LKH directories it starts and makes leave
// nothing, and a test that leaks is the one that fails.
#include <gtest/gtest.h>

#include "support/private_tmpdir.h"

namespace quelmar {
namespace {

// Appended before main runs; gtest owns the listener.
[[maybe_unused]] const bool kEveryTestInAPrivateTmpdir = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateTmpdirEachTest);
    return true;
}();

}  // namespace
}  // namespace quelmar
