// The private-TMPDIR listener checks itself: this program's one test leaves a
// file in its TMPDIR, and the ctest PrivateTmpdirListenerCatchesALeftover
// expects the listener to fail it for that.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quelmar {
namespace {

TEST(PrivateTmpdirListener, PlantsALeftover) {
    std::ofstream(std::filesystem::path(std::getenv("TMPDIR")) / "planted") << "x";
}

}  // namespace
}  // namespace quelmar
